-- The root an app page's jobs are held to.

-- +tavmo Up
ALTER TABLE shares ADD COLUMN app_root TEXT;

-- +tavmo Down
ALTER TABLE shares DROP COLUMN app_root;
