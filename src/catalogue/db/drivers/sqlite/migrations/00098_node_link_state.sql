-- Why the driver will not follow a link.

-- +tavmo Up
ALTER TABLE nodes ADD COLUMN link_state TEXT;

-- +tavmo Down
ALTER TABLE nodes DROP COLUMN link_state;
