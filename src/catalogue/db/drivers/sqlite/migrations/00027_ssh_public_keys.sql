-- SSH public keys for SFTP sign-in.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS ssh_public_keys (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL DEFAULT '',
  fingerprint TEXT NOT NULL UNIQUE,
  public_key TEXT NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  last_used_at DATETIME,
  disabled_at DATETIME
);
CREATE INDEX IF NOT EXISTS ssh_public_keys_user_idx ON ssh_public_keys (user_id);

-- +tavmo Down
DROP INDEX IF EXISTS ssh_public_keys_user_idx;
DROP TABLE IF EXISTS ssh_public_keys;
