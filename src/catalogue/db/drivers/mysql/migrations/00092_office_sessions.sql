-- The file version each office editing session opened on.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS office_sessions (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  doc_key VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  node_id BIGINT NOT NULL,
  file_size BIGINT NOT NULL DEFAULT 0,
  file_mtime_ns BIGINT NOT NULL DEFAULT 0,
  file_etag MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  version_unknown BIGINT NOT NULL DEFAULT 0,
  dropped BIGINT NOT NULL DEFAULT 0,
  expires_unix BIGINT NOT NULL DEFAULT 0,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE UNIQUE INDEX IF NOT EXISTS idx_office_sessions_key ON office_sessions (doc_key);
CREATE INDEX IF NOT EXISTS idx_office_sessions_expires ON office_sessions (expires_unix);

-- +tavmo Down
DROP INDEX IF EXISTS idx_office_sessions_expires ON office_sessions;
DROP INDEX IF EXISTS idx_office_sessions_key ON office_sessions;
DROP TABLE IF EXISTS office_sessions;
