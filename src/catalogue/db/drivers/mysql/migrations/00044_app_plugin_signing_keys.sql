-- Signing keys held for apps that sign documents.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS app_plugin_signing_keys (
  id VARCHAR(255) COLLATE utf8mb4_bin NOT NULL PRIMARY KEY,
  tenant_id BIGINT NOT NULL DEFAULT 0,
  plugin_id BIGINT NOT NULL DEFAULT 0,
  purpose VARCHAR(255) NOT NULL DEFAULT 'leaf',
  subject MEDIUMTEXT NOT NULL DEFAULT (''),
  cert_pem MEDIUMTEXT NOT NULL DEFAULT (''),
  key_sealed MEDIUMTEXT NOT NULL DEFAULT (''),
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  expires_at DATETIME(6),
  destroyed_at DATETIME(6),
  retired_at DATETIME(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_app_plugin_signing_keys_ca ON app_plugin_signing_keys (tenant_id, purpose, retired_at);

-- +tavmo Down
DROP INDEX IF EXISTS idx_app_plugin_signing_keys_ca ON app_plugin_signing_keys;
DROP TABLE IF EXISTS app_plugin_signing_keys;
