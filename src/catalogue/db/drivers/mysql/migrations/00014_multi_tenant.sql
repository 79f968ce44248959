-- Tenants, the storages each tenant sees, and the tenant of every account.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS providers (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  slug VARCHAR(255) NOT NULL UNIQUE,
  name MEDIUMTEXT NOT NULL DEFAULT (''),
  host VARCHAR(255),
  auth_type MEDIUMTEXT NOT NULL DEFAULT ('oidc'),
  oidc_issuer MEDIUMTEXT,
  oidc_client_id MEDIUMTEXT COLLATE utf8mb4_bin,
  oidc_client_secret MEDIUMTEXT COLLATE utf8mb4_bin,
  oidc_redirect_url MEDIUMTEXT,
  role_claim MEDIUMTEXT,
  admin_group MEDIUMTEXT,
  is_supertenant BIGINT NOT NULL DEFAULT 0,
  enabled BIGINT NOT NULL DEFAULT 1,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_providers_host ON providers (host);
CREATE TABLE IF NOT EXISTS provider_storages (
  provider_id BIGINT NOT NULL,
  storage_id BIGINT NOT NULL,
  PRIMARY KEY (provider_id, storage_id),
  FOREIGN KEY (provider_id) REFERENCES providers(id) ON DELETE CASCADE,
  FOREIGN KEY (storage_id) REFERENCES storages(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
ALTER TABLE users ADD COLUMN IF NOT EXISTS provider_id BIGINT;
ALTER TABLE users ADD COLUMN IF NOT EXISTS oidc_subject VARCHAR(255);
CREATE INDEX IF NOT EXISTS idx_users_provider ON users (provider_id);
INSERT IGNORE INTO providers (slug, name, is_supertenant) VALUES ('default', 'Default', 1);
UPDATE users SET provider_id = (SELECT id FROM providers WHERE slug = 'default') WHERE provider_id IS NULL;

-- +tavmo Down
DROP INDEX IF EXISTS idx_users_provider ON users;
ALTER TABLE users DROP COLUMN IF EXISTS oidc_subject;
ALTER TABLE users DROP COLUMN IF EXISTS provider_id;
DROP TABLE IF EXISTS provider_storages;
DROP INDEX IF EXISTS idx_providers_host ON providers;
DROP TABLE IF EXISTS providers;
