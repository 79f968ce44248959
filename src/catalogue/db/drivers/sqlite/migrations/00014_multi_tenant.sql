-- Tenants, the storages each tenant sees, and the tenant of every account.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS providers (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  slug TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL DEFAULT '',
  host TEXT,
  auth_type TEXT NOT NULL DEFAULT 'oidc',
  oidc_issuer TEXT,
  oidc_client_id TEXT,
  oidc_client_secret TEXT,
  oidc_redirect_url TEXT,
  role_claim TEXT,
  admin_group TEXT,
  is_supertenant INTEGER NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_providers_host ON providers (host);
CREATE TABLE IF NOT EXISTS provider_storages (
  provider_id INTEGER NOT NULL REFERENCES providers(id) ON DELETE CASCADE,
  storage_id INTEGER NOT NULL REFERENCES storages(id) ON DELETE CASCADE,
  PRIMARY KEY (provider_id, storage_id)
);
ALTER TABLE users ADD COLUMN provider_id INTEGER;
ALTER TABLE users ADD COLUMN oidc_subject TEXT;
CREATE INDEX IF NOT EXISTS idx_users_provider ON users (provider_id);
INSERT OR IGNORE INTO providers (slug, name, is_supertenant) VALUES ('default', 'Default', 1);
UPDATE users SET provider_id = (SELECT id FROM providers WHERE slug = 'default') WHERE provider_id IS NULL;

-- +tavmo Down
DROP INDEX IF EXISTS idx_users_provider;
ALTER TABLE users DROP COLUMN oidc_subject;
ALTER TABLE users DROP COLUMN provider_id;
DROP TABLE IF EXISTS provider_storages;
DROP INDEX IF EXISTS idx_providers_host;
DROP TABLE IF EXISTS providers;
