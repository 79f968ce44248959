-- Tenant self-service: sign-in instances, their tenant bindings and tenant domains.

-- +tavmo Up
ALTER TABLE providers ADD COLUMN IF NOT EXISTS allow_insecure_auth BIGINT NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS auth_instances (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  slug VARCHAR(255) NOT NULL,
  driver MEDIUMTEXT NOT NULL,
  label MEDIUMTEXT NOT NULL DEFAULT (''),
  origin MEDIUMTEXT NOT NULL DEFAULT ('page'),
  owner_provider_id BIGINT,
  enabled BIGINT NOT NULL DEFAULT 0,
  legacy BIGINT NOT NULL DEFAULT 0,
  config_json MEDIUMTEXT NOT NULL DEFAULT ('{}'),
  promoted_json MEDIUMTEXT NOT NULL DEFAULT ('[]'),
  created_by BIGINT,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (owner_provider_id) REFERENCES providers(id) ON DELETE CASCADE,
  FOREIGN KEY (created_by) REFERENCES users(id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE UNIQUE INDEX IF NOT EXISTS idx_auth_instances_slug ON auth_instances (slug);
CREATE INDEX IF NOT EXISTS idx_auth_instances_owner ON auth_instances (owner_provider_id);
CREATE TABLE IF NOT EXISTS provider_auth_instances (
  provider_id BIGINT NOT NULL,
  instance_id BIGINT NOT NULL,
  source MEDIUMTEXT NOT NULL DEFAULT ('explicit'),
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  PRIMARY KEY (provider_id, instance_id),
  FOREIGN KEY (provider_id) REFERENCES providers(id) ON DELETE CASCADE,
  FOREIGN KEY (instance_id) REFERENCES auth_instances(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_provider_auth_instances_instance ON provider_auth_instances (instance_id);
CREATE TABLE IF NOT EXISTS provider_domains (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  provider_id BIGINT NOT NULL,
  domain VARCHAR(255) NOT NULL,
  status MEDIUMTEXT NOT NULL DEFAULT ('pending'),
  last_error MEDIUMTEXT NOT NULL DEFAULT (''),
  last_error_code MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  last_error_params MEDIUMTEXT NOT NULL DEFAULT ('{}'),
  checked_at DATETIME(6),
  active_since DATETIME(6),
  tls_cert_pem MEDIUMTEXT NOT NULL DEFAULT (''),
  tls_key_sealed MEDIUMTEXT NOT NULL DEFAULT (''),
  tls_not_after DATETIME(6),
  created_by BIGINT,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (provider_id) REFERENCES providers(id) ON DELETE CASCADE,
  FOREIGN KEY (created_by) REFERENCES users(id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE UNIQUE INDEX IF NOT EXISTS idx_provider_domains_domain ON provider_domains (domain);
CREATE INDEX IF NOT EXISTS idx_provider_domains_provider ON provider_domains (provider_id);

-- +tavmo Down
DROP INDEX IF EXISTS idx_provider_domains_provider ON provider_domains;
DROP INDEX IF EXISTS idx_provider_domains_domain ON provider_domains;
DROP TABLE IF EXISTS provider_domains;
DROP INDEX IF EXISTS idx_provider_auth_instances_instance ON provider_auth_instances;
DROP TABLE IF EXISTS provider_auth_instances;
DROP INDEX IF EXISTS idx_auth_instances_owner ON auth_instances;
DROP INDEX IF EXISTS idx_auth_instances_slug ON auth_instances;
DROP TABLE IF EXISTS auth_instances;
ALTER TABLE providers DROP COLUMN IF EXISTS allow_insecure_auth;
