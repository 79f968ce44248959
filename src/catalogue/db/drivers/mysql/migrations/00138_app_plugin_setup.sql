-- Setup records of apps, and short links of uploaders.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS app_plugin_setup (
  app VARCHAR(255) NOT NULL PRIMARY KEY,
  record_json MEDIUMTEXT NOT NULL DEFAULT ('{}'),
  updated_at BIGINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
ALTER TABLE uploaders ADD COLUMN IF NOT EXISTS short_link BIGINT NOT NULL DEFAULT 0;

-- +tavmo Down
ALTER TABLE uploaders DROP COLUMN IF EXISTS short_link;
DROP TABLE IF EXISTS app_plugin_setup;
