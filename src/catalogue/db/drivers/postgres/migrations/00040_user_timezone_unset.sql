-- An empty time zone means the viewing device's clock; accounts left at the old UTC default get it.

-- +tavmo Up
UPDATE users SET timezone = '' WHERE timezone = 'UTC';

-- +tavmo Down
SELECT 1;
