-- Per-user metadata on nodes (stars, last opened).

-- +tavmo Up
CREATE TABLE IF NOT EXISTS user_node_meta (
  user_id BIGINT NOT NULL,
  node_id BIGINT NOT NULL,
  `key` VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  value MEDIUMTEXT,
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  PRIMARY KEY (user_id, node_id, `key`),
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE,
  FOREIGN KEY (node_id) REFERENCES nodes(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_user_node_meta_userkey ON user_node_meta (user_id, `key`, updated_at);
CREATE INDEX IF NOT EXISTS idx_user_node_meta_node ON user_node_meta (node_id);

-- +tavmo Down
DROP INDEX IF EXISTS idx_user_node_meta_node ON user_node_meta;
DROP INDEX IF EXISTS idx_user_node_meta_userkey ON user_node_meta;
DROP TABLE IF EXISTS user_node_meta;
