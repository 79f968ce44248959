-- Tenant self-service: sign-in instances, their tenant bindings and tenant domains.

-- +tavmo Up
ALTER TABLE providers ADD COLUMN allow_insecure_auth INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS auth_instances (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  slug TEXT NOT NULL,
  driver TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  origin TEXT NOT NULL DEFAULT 'page',
  owner_provider_id INTEGER REFERENCES providers(id) ON DELETE CASCADE,
  enabled INTEGER NOT NULL DEFAULT 0,
  legacy INTEGER NOT NULL DEFAULT 0,
  config_json TEXT NOT NULL DEFAULT '{}',
  promoted_json TEXT NOT NULL DEFAULT '[]',
  created_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_auth_instances_slug ON auth_instances (slug);
CREATE INDEX IF NOT EXISTS idx_auth_instances_owner ON auth_instances (owner_provider_id);
CREATE TABLE IF NOT EXISTS provider_auth_instances (
  provider_id INTEGER NOT NULL REFERENCES providers(id) ON DELETE CASCADE,
  instance_id INTEGER NOT NULL REFERENCES auth_instances(id) ON DELETE CASCADE,
  source TEXT NOT NULL DEFAULT 'explicit',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (provider_id, instance_id)
);
CREATE INDEX IF NOT EXISTS idx_provider_auth_instances_instance ON provider_auth_instances (instance_id);
CREATE TABLE IF NOT EXISTS provider_domains (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  provider_id INTEGER NOT NULL REFERENCES providers(id) ON DELETE CASCADE,
  domain TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'pending',
  last_error TEXT NOT NULL DEFAULT '',
  last_error_code TEXT NOT NULL DEFAULT '',
  last_error_params TEXT NOT NULL DEFAULT '{}',
  checked_at DATETIME,
  active_since DATETIME,
  tls_cert_pem TEXT NOT NULL DEFAULT '',
  tls_key_sealed TEXT NOT NULL DEFAULT '',
  tls_not_after DATETIME,
  created_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_provider_domains_domain ON provider_domains (domain);
CREATE INDEX IF NOT EXISTS idx_provider_domains_provider ON provider_domains (provider_id);

-- +tavmo Down
DROP INDEX IF EXISTS idx_provider_domains_provider;
DROP INDEX IF EXISTS idx_provider_domains_domain;
DROP TABLE IF EXISTS provider_domains;
DROP INDEX IF EXISTS idx_provider_auth_instances_instance;
DROP TABLE IF EXISTS provider_auth_instances;
DROP INDEX IF EXISTS idx_auth_instances_owner;
DROP INDEX IF EXISTS idx_auth_instances_slug;
DROP TABLE IF EXISTS auth_instances;
ALTER TABLE providers DROP COLUMN allow_insecure_auth;
