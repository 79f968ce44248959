-- SSH public keys for SFTP sign-in.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS ssh_public_keys (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  user_id BIGINT NOT NULL,
  name MEDIUMTEXT NOT NULL DEFAULT (''),
  fingerprint VARCHAR(255) NOT NULL UNIQUE,
  public_key MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  last_used_at DATETIME(6),
  disabled_at DATETIME(6),
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS ssh_public_keys_user_idx ON ssh_public_keys (user_id);

-- +tavmo Down
DROP INDEX IF EXISTS ssh_public_keys_user_idx ON ssh_public_keys;
DROP TABLE IF EXISTS ssh_public_keys;
