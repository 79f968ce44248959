-- App plug-ins with their settings, action overrides, per-file state and jobs.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS app_plugins (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) NOT NULL UNIQUE,
  version MEDIUMTEXT NOT NULL DEFAULT (''),
  label_json MEDIUMTEXT NOT NULL DEFAULT ('{}'),
  manifest_json MEDIUMTEXT NOT NULL DEFAULT ('{}'),
  wasm_path MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  sha256 MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  source MEDIUMTEXT NOT NULL DEFAULT ('upload'),
  source_url MEDIUMTEXT NOT NULL DEFAULT (''),
  signed BIGINT NOT NULL DEFAULT 0,
  permissions_json MEDIUMTEXT NOT NULL DEFAULT ('[]'),
  enabled BIGINT NOT NULL DEFAULT 1,
  last_error MEDIUMTEXT NOT NULL DEFAULT (''),
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE TABLE IF NOT EXISTS app_plugin_settings (
  plugin_id BIGINT NOT NULL,
  `key` VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  value MEDIUMTEXT NOT NULL DEFAULT (''),
  PRIMARY KEY (plugin_id, `key`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE TABLE IF NOT EXISTS app_plugin_overrides (
  plugin_id BIGINT NOT NULL,
  action_id VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  enabled BIGINT NOT NULL DEFAULT 1,
  admin_only BIGINT NOT NULL DEFAULT 0,
  applies_json MEDIUMTEXT NOT NULL DEFAULT (''),
  PRIMARY KEY (plugin_id, action_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE TABLE IF NOT EXISTS app_plugin_state (
  plugin_id BIGINT NOT NULL,
  storage_id BIGINT NOT NULL,
  path_hash VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  `key` VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  value MEDIUMTEXT NOT NULL DEFAULT (''),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  PRIMARY KEY (plugin_id, storage_id, path_hash, `key`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE TABLE IF NOT EXISTS app_plugin_jobs (
  id VARCHAR(255) COLLATE utf8mb4_bin NOT NULL PRIMARY KEY,
  op_id BIGINT,
  plugin_id BIGINT NOT NULL,
  plugin_name MEDIUMTEXT NOT NULL DEFAULT (''),
  action_id MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  storage_id BIGINT NOT NULL,
  paths_json MEDIUMTEXT NOT NULL DEFAULT ('[]'),
  params_json MEDIUMTEXT NOT NULL DEFAULT ('{}'),
  actor_id BIGINT,
  locale MEDIUMTEXT NOT NULL DEFAULT (''),
  label MEDIUMTEXT NOT NULL DEFAULT (''),
  status MEDIUMTEXT NOT NULL DEFAULT ('pending'),
  message MEDIUMTEXT NOT NULL DEFAULT (''),
  outputs_json MEDIUMTEXT NOT NULL DEFAULT ('[]'),
  error MEDIUMTEXT NOT NULL DEFAULT (''),
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  finished_at DATETIME(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_app_plugin_jobs_op ON app_plugin_jobs (op_id);
CREATE INDEX IF NOT EXISTS idx_app_plugin_jobs_plugin ON app_plugin_jobs (plugin_id, created_at);

-- +tavmo Down
DROP INDEX IF EXISTS idx_app_plugin_jobs_plugin ON app_plugin_jobs;
DROP INDEX IF EXISTS idx_app_plugin_jobs_op ON app_plugin_jobs;
DROP TABLE IF EXISTS app_plugin_jobs;
DROP TABLE IF EXISTS app_plugin_state;
DROP TABLE IF EXISTS app_plugin_overrides;
DROP TABLE IF EXISTS app_plugin_settings;
DROP TABLE IF EXISTS app_plugins;
