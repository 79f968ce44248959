-- Names are compared case-sensitively; nothing changes in this dialect.

-- +tavmo Up
SELECT 1;

-- +tavmo Down
SELECT 1;
