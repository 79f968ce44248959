-- The file version each office editing session opened on.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS office_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  doc_key TEXT NOT NULL,
  node_id INTEGER NOT NULL,
  file_size INTEGER NOT NULL DEFAULT 0,
  file_mtime_ns INTEGER NOT NULL DEFAULT 0,
  file_etag TEXT NOT NULL DEFAULT '',
  version_unknown INTEGER NOT NULL DEFAULT 0,
  dropped INTEGER NOT NULL DEFAULT 0,
  expires_unix INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_office_sessions_key ON office_sessions (doc_key);
CREATE INDEX IF NOT EXISTS idx_office_sessions_expires ON office_sessions (expires_unix);

-- +tavmo Down
DROP INDEX IF EXISTS idx_office_sessions_expires;
DROP INDEX IF EXISTS idx_office_sessions_key;
DROP TABLE IF EXISTS office_sessions;
