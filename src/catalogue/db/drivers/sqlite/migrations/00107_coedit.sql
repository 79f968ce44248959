-- Co-editing relay: sessions, members, the sealed log and blobs.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS coedit_sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  sid TEXT NOT NULL,
  doc_key TEXT NOT NULL,
  storage_id INTEGER NOT NULL DEFAULT 0,
  path TEXT NOT NULL DEFAULT '',
  app TEXT NOT NULL DEFAULT '',
  build TEXT NOT NULL DEFAULT '',
  base_sig TEXT NOT NULL DEFAULT '',
  saved_sig TEXT NOT NULL DEFAULT '',
  key_mode TEXT NOT NULL DEFAULT '',
  sealed_key TEXT NOT NULL DEFAULT '',
  user_salt TEXT NOT NULL DEFAULT '',
  rev INTEGER NOT NULL DEFAULT 0,
  head INTEGER NOT NULL DEFAULT 0,
  changes_head INTEGER NOT NULL DEFAULT 0,
  saved_through INTEGER NOT NULL DEFAULT 0,
  log_bytes INTEGER NOT NULL DEFAULT 0,
  blob_bytes INTEGER NOT NULL DEFAULT 0,
  has_base INTEGER NOT NULL DEFAULT 0,
  members INTEGER NOT NULL DEFAULT 0,
  next_client INTEGER NOT NULL DEFAULT 0,
  next_index INTEGER NOT NULL DEFAULT 0,
  lease_holder TEXT NOT NULL DEFAULT '',
  lease_until_ms INTEGER NOT NULL DEFAULT 0,
  created_ms INTEGER NOT NULL DEFAULT 0,
  active_ms INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_coedit_sessions_sid ON coedit_sessions (sid);
CREATE UNIQUE INDEX IF NOT EXISTS idx_coedit_sessions_doc ON coedit_sessions (doc_key);
CREATE INDEX IF NOT EXISTS idx_coedit_sessions_active ON coedit_sessions (members, active_ms);
CREATE TABLE IF NOT EXISTS coedit_members (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  sid TEXT NOT NULL,
  client TEXT NOT NULL,
  token_hash TEXT NOT NULL DEFAULT '',
  user_id INTEGER NOT NULL DEFAULT 0,
  user_ref TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  index_user INTEGER NOT NULL DEFAULT 0,
  can_edit INTEGER NOT NULL DEFAULT 0,
  join_seq INTEGER NOT NULL DEFAULT 0,
  last_ctr INTEGER NOT NULL DEFAULT 0,
  seen_ms INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_coedit_members_client ON coedit_members (sid, client);
CREATE INDEX IF NOT EXISTS idx_coedit_members_seen ON coedit_members (seen_ms);
CREATE TABLE IF NOT EXISTS coedit_entries (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  sid TEXT NOT NULL,
  seq INTEGER NOT NULL,
  kind TEXT NOT NULL DEFAULT '',
  client TEXT NOT NULL DEFAULT '',
  at_ms INTEGER NOT NULL DEFAULT 0,
  ctr INTEGER NOT NULL DEFAULT 0,
  ct BLOB,
  member TEXT NOT NULL DEFAULT '',
  through INTEGER NOT NULL DEFAULT 0,
  sig TEXT NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_coedit_entries_seq ON coedit_entries (sid, seq);
CREATE TABLE IF NOT EXISTS coedit_blobs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  sid TEXT NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL DEFAULT 0,
  sha256 TEXT NOT NULL DEFAULT '',
  created_ms INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_coedit_blobs_name ON coedit_blobs (sid, name);

-- +tavmo Down
DROP INDEX IF EXISTS idx_coedit_blobs_name;
DROP TABLE IF EXISTS coedit_blobs;
DROP INDEX IF EXISTS idx_coedit_entries_seq;
DROP TABLE IF EXISTS coedit_entries;
DROP INDEX IF EXISTS idx_coedit_members_seen;
DROP INDEX IF EXISTS idx_coedit_members_client;
DROP TABLE IF EXISTS coedit_members;
DROP INDEX IF EXISTS idx_coedit_sessions_active;
DROP INDEX IF EXISTS idx_coedit_sessions_doc;
DROP INDEX IF EXISTS idx_coedit_sessions_sid;
DROP TABLE IF EXISTS coedit_sessions;
