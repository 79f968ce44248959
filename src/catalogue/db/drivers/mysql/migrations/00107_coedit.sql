-- Co-editing relay: sessions, members, the sealed log and blobs.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS coedit_sessions (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  sid VARCHAR(255) NOT NULL,
  doc_key VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  storage_id BIGINT NOT NULL DEFAULT 0,
  path MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  app MEDIUMTEXT NOT NULL DEFAULT (''),
  build MEDIUMTEXT NOT NULL DEFAULT (''),
  base_sig MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  saved_sig MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  key_mode MEDIUMTEXT NOT NULL DEFAULT (''),
  sealed_key MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  user_salt MEDIUMTEXT NOT NULL DEFAULT (''),
  rev BIGINT NOT NULL DEFAULT 0,
  head BIGINT NOT NULL DEFAULT 0,
  changes_head BIGINT NOT NULL DEFAULT 0,
  saved_through BIGINT NOT NULL DEFAULT 0,
  log_bytes BIGINT NOT NULL DEFAULT 0,
  blob_bytes BIGINT NOT NULL DEFAULT 0,
  has_base BIGINT NOT NULL DEFAULT 0,
  members BIGINT NOT NULL DEFAULT 0,
  next_client BIGINT NOT NULL DEFAULT 0,
  next_index BIGINT NOT NULL DEFAULT 0,
  lease_holder MEDIUMTEXT NOT NULL DEFAULT (''),
  lease_until_ms BIGINT NOT NULL DEFAULT 0,
  created_ms BIGINT NOT NULL DEFAULT 0,
  active_ms BIGINT NOT NULL DEFAULT 0,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE UNIQUE INDEX IF NOT EXISTS idx_coedit_sessions_sid ON coedit_sessions (sid);
CREATE UNIQUE INDEX IF NOT EXISTS idx_coedit_sessions_doc ON coedit_sessions (doc_key);
CREATE INDEX IF NOT EXISTS idx_coedit_sessions_active ON coedit_sessions (members, active_ms);
CREATE TABLE IF NOT EXISTS coedit_members (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  sid VARCHAR(255) NOT NULL,
  client VARCHAR(255) NOT NULL,
  token_hash MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  user_id BIGINT NOT NULL DEFAULT 0,
  user_ref MEDIUMTEXT NOT NULL DEFAULT (''),
  name MEDIUMTEXT NOT NULL DEFAULT (''),
  index_user BIGINT NOT NULL DEFAULT 0,
  can_edit BIGINT NOT NULL DEFAULT 0,
  join_seq BIGINT NOT NULL DEFAULT 0,
  last_ctr BIGINT NOT NULL DEFAULT 0,
  seen_ms BIGINT NOT NULL DEFAULT 0,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE UNIQUE INDEX IF NOT EXISTS idx_coedit_members_client ON coedit_members (sid, client);
CREATE INDEX IF NOT EXISTS idx_coedit_members_seen ON coedit_members (seen_ms);
CREATE TABLE IF NOT EXISTS coedit_entries (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  sid VARCHAR(255) NOT NULL,
  seq BIGINT NOT NULL,
  kind MEDIUMTEXT NOT NULL DEFAULT (''),
  client MEDIUMTEXT NOT NULL DEFAULT (''),
  at_ms BIGINT NOT NULL DEFAULT 0,
  ctr BIGINT NOT NULL DEFAULT 0,
  ct LONGBLOB,
  member MEDIUMTEXT NOT NULL DEFAULT (''),
  through BIGINT NOT NULL DEFAULT 0,
  sig MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE UNIQUE INDEX IF NOT EXISTS idx_coedit_entries_seq ON coedit_entries (sid, seq);
CREATE TABLE IF NOT EXISTS coedit_blobs (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  sid VARCHAR(255) NOT NULL,
  name VARCHAR(255) NOT NULL,
  size BIGINT NOT NULL DEFAULT 0,
  sha256 MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  created_ms BIGINT NOT NULL DEFAULT 0,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE UNIQUE INDEX IF NOT EXISTS idx_coedit_blobs_name ON coedit_blobs (sid, name);

-- +tavmo Down
DROP INDEX IF EXISTS idx_coedit_blobs_name ON coedit_blobs;
DROP TABLE IF EXISTS coedit_blobs;
DROP INDEX IF EXISTS idx_coedit_entries_seq ON coedit_entries;
DROP TABLE IF EXISTS coedit_entries;
DROP INDEX IF EXISTS idx_coedit_members_seen ON coedit_members;
DROP INDEX IF EXISTS idx_coedit_members_client ON coedit_members;
DROP TABLE IF EXISTS coedit_members;
DROP INDEX IF EXISTS idx_coedit_sessions_active ON coedit_sessions;
DROP INDEX IF EXISTS idx_coedit_sessions_doc ON coedit_sessions;
DROP INDEX IF EXISTS idx_coedit_sessions_sid ON coedit_sessions;
DROP TABLE IF EXISTS coedit_sessions;
