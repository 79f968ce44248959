-- The version an approved upgrade replaced, and the signature an app was installed with.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS app_plugin_versions (
  id BIGSERIAL PRIMARY KEY,
  plugin_id BIGINT NOT NULL REFERENCES app_plugins(id) ON DELETE CASCADE,
  version TEXT NOT NULL,
  manifest_json TEXT NOT NULL,
  wasm_path TEXT NOT NULL DEFAULT '',
  sha256 TEXT NOT NULL,
  ui_sha256 TEXT NOT NULL DEFAULT '',
  permissions_json TEXT NOT NULL DEFAULT '[]',
  source TEXT NOT NULL DEFAULT '',
  source_url TEXT NOT NULL DEFAULT '',
  manifest_url TEXT NOT NULL DEFAULT '',
  signed BOOLEAN NOT NULL DEFAULT FALSE,
  signature TEXT NOT NULL DEFAULT '',
  dir TEXT NOT NULL,
  replaced_by BIGINT,
  replaced_at TIMESTAMPTZ NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_app_plugin_versions_plugin ON app_plugin_versions (plugin_id, id);
ALTER TABLE app_plugins ADD COLUMN IF NOT EXISTS signature TEXT NOT NULL DEFAULT '';

-- +tavmo Down
ALTER TABLE app_plugins DROP COLUMN IF EXISTS signature;
DROP INDEX IF EXISTS idx_app_plugin_versions_plugin;
DROP TABLE IF EXISTS app_plugin_versions;
