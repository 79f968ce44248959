-- The file version each office editing session opened on.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS office_sessions (
  id BIGSERIAL PRIMARY KEY,
  doc_key TEXT NOT NULL,
  node_id BIGINT NOT NULL,
  file_size BIGINT NOT NULL DEFAULT 0,
  file_mtime_ns BIGINT NOT NULL DEFAULT 0,
  file_etag TEXT NOT NULL DEFAULT '',
  version_unknown INTEGER NOT NULL DEFAULT 0,
  dropped INTEGER NOT NULL DEFAULT 0,
  expires_unix BIGINT NOT NULL DEFAULT 0,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_office_sessions_key ON office_sessions (doc_key);
CREATE INDEX IF NOT EXISTS idx_office_sessions_expires ON office_sessions (expires_unix);

-- +tavmo Down
DROP INDEX IF EXISTS idx_office_sessions_expires;
DROP INDEX IF EXISTS idx_office_sessions_key;
DROP TABLE IF EXISTS office_sessions;
