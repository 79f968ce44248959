-- Files locked by an app.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS app_plugin_locks (
  storage_id BIGINT NOT NULL,
  path_hash VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  rel MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  plugin_id BIGINT NOT NULL,
  plugin_name MEDIUMTEXT NOT NULL DEFAULT (''),
  reason MEDIUMTEXT NOT NULL DEFAULT (''),
  until DATETIME(6),
  created_by BIGINT,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  PRIMARY KEY (storage_id, path_hash)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;

-- +tavmo Down
DROP TABLE IF EXISTS app_plugin_locks;
