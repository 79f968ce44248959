-- SSH public keys for SFTP sign-in.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS ssh_public_keys (
  id BIGSERIAL PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL DEFAULT '',
  fingerprint TEXT NOT NULL UNIQUE,
  public_key TEXT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  last_used_at TIMESTAMPTZ,
  disabled_at TIMESTAMPTZ
);
CREATE INDEX IF NOT EXISTS ssh_public_keys_user_idx ON ssh_public_keys (user_id);

-- +tavmo Down
DROP INDEX IF EXISTS ssh_public_keys_user_idx;
DROP TABLE IF EXISTS ssh_public_keys;
