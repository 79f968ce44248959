-- App plug-in updates.

-- +tavmo Up
ALTER TABLE app_plugins ADD COLUMN IF NOT EXISTS auto_update BOOLEAN NOT NULL DEFAULT TRUE;
ALTER TABLE app_plugins ADD COLUMN IF NOT EXISTS manifest_url TEXT NOT NULL DEFAULT '';
ALTER TABLE app_plugins ADD COLUMN IF NOT EXISTS update_json TEXT NOT NULL DEFAULT '';

-- +tavmo Down
ALTER TABLE app_plugins DROP COLUMN IF EXISTS update_json;
ALTER TABLE app_plugins DROP COLUMN IF EXISTS manifest_url;
ALTER TABLE app_plugins DROP COLUMN IF EXISTS auto_update;
