-- Plug-in install and upgrade requests awaiting an administrator.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS plugin_requests (
  id BIGSERIAL PRIMARY KEY,
  request_key TEXT NOT NULL,
  kind TEXT NOT NULL,
  op TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  plugin_id BIGINT,
  source_kind TEXT NOT NULL,
  source_json TEXT NOT NULL DEFAULT '{}',
  source_key TEXT NOT NULL,
  version TEXT NOT NULL DEFAULT '',
  from_version TEXT NOT NULL DEFAULT '',
  manifest_json TEXT NOT NULL DEFAULT '',
  review_json TEXT NOT NULL DEFAULT '',
  sha256 TEXT NOT NULL DEFAULT '',
  manifest_sha256 TEXT NOT NULL DEFAULT '',
  permissions_json TEXT NOT NULL DEFAULT '[]',
  requested_by BIGINT REFERENCES users(id) ON DELETE SET NULL,
  requester TEXT NOT NULL DEFAULT '',
  token_id BIGINT,
  token_label TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL DEFAULT 'pending',
  decided_by BIGINT REFERENCES users(id) ON DELETE SET NULL,
  decider TEXT NOT NULL DEFAULT '',
  decided_at TIMESTAMPTZ,
  decision_note TEXT NOT NULL DEFAULT '',
  result_json TEXT NOT NULL DEFAULT '',
  expires_at TIMESTAMPTZ NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_plugin_requests_key ON plugin_requests (request_key);
CREATE INDEX IF NOT EXISTS idx_plugin_requests_status ON plugin_requests (status);
CREATE INDEX IF NOT EXISTS idx_plugin_requests_source ON plugin_requests (source_key, status);

-- +tavmo Down
DROP INDEX IF EXISTS idx_plugin_requests_source;
DROP INDEX IF EXISTS idx_plugin_requests_status;
DROP INDEX IF EXISTS idx_plugin_requests_key;
DROP TABLE IF EXISTS plugin_requests;
