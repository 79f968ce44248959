-- NFS exports bound to one account.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS nfs_exports (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  api_token_id INTEGER REFERENCES api_tokens(id) ON DELETE CASCADE,
  label TEXT NOT NULL DEFAULT '',
  token_hash TEXT NOT NULL UNIQUE,
  storage_name TEXT NOT NULL DEFAULT '',
  prefix TEXT NOT NULL DEFAULT '',
  read_only INTEGER NOT NULL DEFAULT 0,
  allow_cidrs TEXT NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_used_at DATETIME,
  expires_at DATETIME,
  disabled_at DATETIME
);
CREATE INDEX IF NOT EXISTS nfs_exports_user_idx ON nfs_exports (user_id);
CREATE INDEX IF NOT EXISTS nfs_exports_token_idx ON nfs_exports (api_token_id);

-- +tavmo Down
DROP INDEX IF EXISTS nfs_exports_token_idx;
DROP INDEX IF EXISTS nfs_exports_user_idx;
DROP TABLE IF EXISTS nfs_exports;
