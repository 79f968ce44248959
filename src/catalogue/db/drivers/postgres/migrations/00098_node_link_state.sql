-- Why the driver will not follow a link.

-- +tavmo Up
ALTER TABLE nodes ADD COLUMN IF NOT EXISTS link_state TEXT;

-- +tavmo Down
ALTER TABLE nodes DROP COLUMN IF EXISTS link_state;
