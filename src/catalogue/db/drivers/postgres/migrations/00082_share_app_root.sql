-- The root an app page's jobs are held to.

-- +tavmo Up
ALTER TABLE shares ADD COLUMN IF NOT EXISTS app_root TEXT;

-- +tavmo Down
ALTER TABLE shares DROP COLUMN IF EXISTS app_root;
