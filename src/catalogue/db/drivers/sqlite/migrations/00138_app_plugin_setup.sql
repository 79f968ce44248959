-- Setup records of apps, and short links of uploaders.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS app_plugin_setup (
  app TEXT NOT NULL PRIMARY KEY,
  record_json TEXT NOT NULL DEFAULT '{}',
  updated_at INTEGER NOT NULL DEFAULT 0
);
ALTER TABLE uploaders ADD COLUMN short_link INTEGER NOT NULL DEFAULT 0;

-- +tavmo Down
ALTER TABLE uploaders DROP COLUMN short_link;
DROP TABLE IF EXISTS app_plugin_setup;
