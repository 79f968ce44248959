-- Web Push subscriptions and the instance's VAPID keys.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS push_subscriptions (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  user_id BIGINT NOT NULL,
  endpoint MEDIUMTEXT NOT NULL,
  endpoint_hash VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  p256dh MEDIUMTEXT NOT NULL,
  auth_secret MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL,
  label MEDIUMTEXT NOT NULL DEFAULT (''),
  through_id BIGINT NOT NULL DEFAULT 0,
  failures BIGINT NOT NULL DEFAULT 0,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  last_ok_at DATETIME(6),
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE UNIQUE INDEX IF NOT EXISTS idx_push_subscriptions_endpoint ON push_subscriptions (endpoint_hash);
CREATE INDEX IF NOT EXISTS idx_push_subscriptions_user ON push_subscriptions (user_id);
CREATE TABLE IF NOT EXISTS push_vapid_keys (
  id BIGINT PRIMARY KEY,
  public_key MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL,
  private_key MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;

-- +tavmo Down
DROP TABLE IF EXISTS push_vapid_keys;
DROP INDEX IF EXISTS idx_push_subscriptions_user ON push_subscriptions;
DROP INDEX IF EXISTS idx_push_subscriptions_endpoint ON push_subscriptions;
DROP TABLE IF EXISTS push_subscriptions;
