-- Tenants, the storages each tenant sees, and the tenant of every account.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS providers (
  id BIGSERIAL PRIMARY KEY,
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
  is_supertenant BOOLEAN NOT NULL DEFAULT FALSE,
  enabled BOOLEAN NOT NULL DEFAULT TRUE,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_providers_host ON providers (host);
CREATE TABLE IF NOT EXISTS provider_storages (
  provider_id BIGINT NOT NULL REFERENCES providers(id) ON DELETE CASCADE,
  storage_id BIGINT NOT NULL REFERENCES storages(id) ON DELETE CASCADE,
  PRIMARY KEY (provider_id, storage_id)
);
ALTER TABLE users ADD COLUMN IF NOT EXISTS provider_id BIGINT;
ALTER TABLE users ADD COLUMN IF NOT EXISTS oidc_subject TEXT;
CREATE INDEX IF NOT EXISTS idx_users_provider ON users (provider_id);
INSERT INTO providers (slug, name, is_supertenant) VALUES ('default', 'Default', TRUE) ON CONFLICT DO NOTHING;
UPDATE users SET provider_id = (SELECT id FROM providers WHERE slug = 'default') WHERE provider_id IS NULL;

-- +tavmo Down
DROP INDEX IF EXISTS idx_users_provider;
ALTER TABLE users DROP COLUMN IF EXISTS oidc_subject;
ALTER TABLE users DROP COLUMN IF EXISTS provider_id;
DROP TABLE IF EXISTS provider_storages;
DROP INDEX IF EXISTS idx_providers_host;
DROP TABLE IF EXISTS providers;
