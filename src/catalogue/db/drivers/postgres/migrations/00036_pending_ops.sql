-- Queue of long-running copy, move and delete operations (earlier releases made it at start-up).

-- +tavmo Up
CREATE TABLE IF NOT EXISTS pending_ops (
  id BIGSERIAL PRIMARY KEY,
  kind TEXT NOT NULL,
  storage_id BIGINT NOT NULL,
  sources_json TEXT NOT NULL,
  dest TEXT,
  total BIGINT NOT NULL DEFAULT 0,
  done BIGINT NOT NULL DEFAULT 0,
  failed BIGINT NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  error TEXT,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  started_at TIMESTAMPTZ,
  finished_at TIMESTAMPTZ,
  dest_storage_id BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_pending_ops_status ON pending_ops (status, created_at);

-- +tavmo Down
DROP INDEX IF EXISTS idx_pending_ops_status;
DROP TABLE IF EXISTS pending_ops;
