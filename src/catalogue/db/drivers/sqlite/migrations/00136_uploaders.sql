-- Uploader keys and the deletion links of their uploads.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS uploaders (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL DEFAULT '',
  storage_id INTEGER NOT NULL,
  folder TEXT NOT NULL DEFAULT '',
  visibility TEXT NOT NULL DEFAULT 'public',
  link_days INTEGER NOT NULL DEFAULT 0,
  tenant_id INTEGER NOT NULL DEFAULT 0,
  key_hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  key_set_at INTEGER NOT NULL,
  last_used_at INTEGER
);
CREATE INDEX IF NOT EXISTS uploaders_user_idx ON uploaders (user_id);
CREATE TABLE IF NOT EXISTS upload_deletions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  token_hash TEXT NOT NULL UNIQUE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  uploader_id INTEGER NOT NULL DEFAULT 0,
  storage_id INTEGER NOT NULL,
  node_id INTEGER NOT NULL,
  share_id INTEGER NOT NULL DEFAULT 0,
  tenant_id INTEGER NOT NULL DEFAULT 0,
  name TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS upload_deletions_user_idx ON upload_deletions (user_id);

-- +tavmo Down
DROP INDEX IF EXISTS upload_deletions_user_idx;
DROP TABLE IF EXISTS upload_deletions;
DROP INDEX IF EXISTS uploaders_user_idx;
DROP TABLE IF EXISTS uploaders;
