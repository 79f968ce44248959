-- Signing keys held for apps that sign documents.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS app_plugin_signing_keys (
  id TEXT NOT NULL PRIMARY KEY,
  tenant_id INTEGER NOT NULL DEFAULT 0,
  plugin_id INTEGER NOT NULL DEFAULT 0,
  purpose TEXT NOT NULL DEFAULT 'leaf',
  subject TEXT NOT NULL DEFAULT '',
  cert_pem TEXT NOT NULL DEFAULT '',
  key_sealed TEXT NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  expires_at DATETIME,
  destroyed_at DATETIME,
  retired_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_app_plugin_signing_keys_ca ON app_plugin_signing_keys (tenant_id, purpose, retired_at);

-- +tavmo Down
DROP INDEX IF EXISTS idx_app_plugin_signing_keys_ca;
DROP TABLE IF EXISTS app_plugin_signing_keys;
