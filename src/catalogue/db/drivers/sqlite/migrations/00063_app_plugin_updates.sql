-- App plug-in updates.

-- +tavmo Up
ALTER TABLE app_plugins ADD COLUMN auto_update INTEGER NOT NULL DEFAULT 1;
ALTER TABLE app_plugins ADD COLUMN manifest_url TEXT NOT NULL DEFAULT '';
ALTER TABLE app_plugins ADD COLUMN update_json TEXT NOT NULL DEFAULT '';

-- +tavmo Down
ALTER TABLE app_plugins DROP COLUMN update_json;
ALTER TABLE app_plugins DROP COLUMN manifest_url;
ALTER TABLE app_plugins DROP COLUMN auto_update;
