-- End-to-end encryption ceiling and policy per tenant, and requests to encrypt.

-- +tavmo Up
ALTER TABLE providers ADD COLUMN IF NOT EXISTS e2e_allowed BOOLEAN NOT NULL DEFAULT TRUE;
ALTER TABLE providers ADD COLUMN IF NOT EXISTS e2e_policy TEXT NOT NULL DEFAULT 'permitted';
CREATE TABLE IF NOT EXISTS e2e_requests (
  id BIGSERIAL PRIMARY KEY,
  request_key TEXT NOT NULL,
  provider_id BIGINT REFERENCES providers(id) ON DELETE CASCADE,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  requester TEXT NOT NULL DEFAULT '',
  storage_id BIGINT NOT NULL REFERENCES storages(id) ON DELETE CASCADE,
  path TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  decided_by BIGINT REFERENCES users(id) ON DELETE SET NULL,
  decider TEXT NOT NULL DEFAULT '',
  decided_at TIMESTAMPTZ,
  decision_note TEXT NOT NULL DEFAULT '',
  expires_at TIMESTAMPTZ NOT NULL,
  used_at TIMESTAMPTZ,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_e2e_requests_key ON e2e_requests (request_key);
CREATE INDEX IF NOT EXISTS idx_e2e_requests_status ON e2e_requests (status);
CREATE INDEX IF NOT EXISTS idx_e2e_requests_provider ON e2e_requests (provider_id, status);
CREATE INDEX IF NOT EXISTS idx_e2e_requests_target ON e2e_requests (user_id, storage_id, path, status);

-- +tavmo Down
DROP INDEX IF EXISTS idx_e2e_requests_target;
DROP INDEX IF EXISTS idx_e2e_requests_provider;
DROP INDEX IF EXISTS idx_e2e_requests_status;
DROP INDEX IF EXISTS idx_e2e_requests_key;
DROP TABLE IF EXISTS e2e_requests;
ALTER TABLE providers DROP COLUMN IF EXISTS e2e_policy;
ALTER TABLE providers DROP COLUMN IF EXISTS e2e_allowed;
