-- Setup records of apps, and short links of uploaders.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS app_plugin_setup (
  app TEXT PRIMARY KEY,
  record_json TEXT NOT NULL DEFAULT '{}',
  updated_at BIGINT NOT NULL DEFAULT 0
);
ALTER TABLE uploaders ADD COLUMN IF NOT EXISTS short_link BOOLEAN NOT NULL DEFAULT FALSE;

-- +tavmo Down
ALTER TABLE uploaders DROP COLUMN IF EXISTS short_link;
DROP TABLE IF EXISTS app_plugin_setup;
