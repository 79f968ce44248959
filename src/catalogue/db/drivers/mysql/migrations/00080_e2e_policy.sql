-- End-to-end encryption ceiling and policy per tenant, and requests to encrypt.

-- +tavmo Up
ALTER TABLE providers ADD COLUMN IF NOT EXISTS e2e_allowed BIGINT NOT NULL DEFAULT 1;
ALTER TABLE providers ADD COLUMN IF NOT EXISTS e2e_policy MEDIUMTEXT NOT NULL DEFAULT ('permitted');
CREATE TABLE IF NOT EXISTS e2e_requests (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  request_key VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  provider_id BIGINT,
  user_id BIGINT NOT NULL,
  requester MEDIUMTEXT NOT NULL DEFAULT (''),
  storage_id BIGINT NOT NULL,
  path VARCHAR(3072) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  kind MEDIUMTEXT NOT NULL,
  reason MEDIUMTEXT NOT NULL DEFAULT (''),
  status VARCHAR(255) NOT NULL DEFAULT 'pending',
  decided_by BIGINT,
  decider MEDIUMTEXT NOT NULL DEFAULT (''),
  decided_at DATETIME(6),
  decision_note MEDIUMTEXT NOT NULL DEFAULT (''),
  expires_at DATETIME(6) NOT NULL,
  used_at DATETIME(6),
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (provider_id) REFERENCES providers(id) ON DELETE CASCADE,
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE,
  FOREIGN KEY (storage_id) REFERENCES storages(id) ON DELETE CASCADE,
  FOREIGN KEY (decided_by) REFERENCES users(id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE UNIQUE INDEX IF NOT EXISTS idx_e2e_requests_key ON e2e_requests (request_key);
CREATE INDEX IF NOT EXISTS idx_e2e_requests_status ON e2e_requests (status);
CREATE INDEX IF NOT EXISTS idx_e2e_requests_provider ON e2e_requests (provider_id, status);
CREATE INDEX IF NOT EXISTS idx_e2e_requests_target ON e2e_requests (user_id, storage_id, path(255), status);

-- +tavmo Down
DROP INDEX IF EXISTS idx_e2e_requests_target ON e2e_requests;
DROP INDEX IF EXISTS idx_e2e_requests_provider ON e2e_requests;
DROP INDEX IF EXISTS idx_e2e_requests_status ON e2e_requests;
DROP INDEX IF EXISTS idx_e2e_requests_key ON e2e_requests;
DROP TABLE IF EXISTS e2e_requests;
ALTER TABLE providers DROP COLUMN IF EXISTS e2e_policy;
ALTER TABLE providers DROP COLUMN IF EXISTS e2e_allowed;
