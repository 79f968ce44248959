-- Hourly wake-up of apps and the work they schedule.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS app_plugin_schedule (
  plugin_id BIGINT NOT NULL,
  `key` VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  due_at DATETIME(6) NOT NULL,
  action_id MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  storage_id BIGINT NOT NULL DEFAULT 0,
  paths_json MEDIUMTEXT NOT NULL DEFAULT ('[]'),
  params_json MEDIUMTEXT NOT NULL DEFAULT ('{}'),
  status VARCHAR(255) NOT NULL DEFAULT 'due',
  attempts BIGINT NOT NULL DEFAULT 0,
  claimed_by MEDIUMTEXT NOT NULL DEFAULT (''),
  claimed_at DATETIME(6),
  job_id MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  error MEDIUMTEXT NOT NULL DEFAULT (''),
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  PRIMARY KEY (plugin_id, `key`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_app_plugin_schedule_due ON app_plugin_schedule (status, due_at);

-- +tavmo Down
DROP INDEX IF EXISTS idx_app_plugin_schedule_due ON app_plugin_schedule;
DROP TABLE IF EXISTS app_plugin_schedule;
