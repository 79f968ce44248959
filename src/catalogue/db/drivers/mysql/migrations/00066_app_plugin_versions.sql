-- The version an approved upgrade replaced, and the signature an app was installed with.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS app_plugin_versions (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  plugin_id BIGINT NOT NULL,
  version MEDIUMTEXT NOT NULL,
  manifest_json MEDIUMTEXT NOT NULL,
  wasm_path MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  sha256 MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL,
  ui_sha256 MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  permissions_json MEDIUMTEXT NOT NULL DEFAULT ('[]'),
  source MEDIUMTEXT NOT NULL DEFAULT (''),
  source_url MEDIUMTEXT NOT NULL DEFAULT (''),
  manifest_url MEDIUMTEXT NOT NULL DEFAULT (''),
  signed BIGINT NOT NULL DEFAULT 0,
  signature MEDIUMTEXT NOT NULL DEFAULT (''),
  dir MEDIUMTEXT NOT NULL,
  replaced_by BIGINT,
  replaced_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (plugin_id) REFERENCES app_plugins(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_app_plugin_versions_plugin ON app_plugin_versions (plugin_id, id);
ALTER TABLE app_plugins ADD COLUMN IF NOT EXISTS signature MEDIUMTEXT NOT NULL DEFAULT ('');

-- +tavmo Down
ALTER TABLE app_plugins DROP COLUMN IF EXISTS signature;
DROP INDEX IF EXISTS idx_app_plugin_versions_plugin ON app_plugin_versions;
DROP TABLE IF EXISTS app_plugin_versions;
