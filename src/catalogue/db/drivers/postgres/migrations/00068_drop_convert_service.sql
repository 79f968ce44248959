-- The conversion service is gone.

-- +tavmo Up
DELETE FROM external_services WHERE name = 'convert';

-- +tavmo Down
SELECT 1;
