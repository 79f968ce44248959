-- Replication: path rules, failures, the status report, global policy and the storage role columns.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS replica_rules (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  path_pattern MEDIUMTEXT NOT NULL,
  mode MEDIUMTEXT NOT NULL,
  priority BIGINT NOT NULL DEFAULT 100,
  enabled BIGINT NOT NULL DEFAULT 1,
  description MEDIUMTEXT NOT NULL DEFAULT (''),
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_replica_rules_priority ON replica_rules (priority, enabled);
CREATE TABLE IF NOT EXISTS replica_failures (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  path VARCHAR(700) COLLATE utf8mb4_bin NOT NULL,
  op VARCHAR(64) NOT NULL,
  error_code MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  error_msg MEDIUMTEXT NOT NULL DEFAULT (''),
  attempts BIGINT NOT NULL DEFAULT 1,
  last_attempt_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  resolved_at DATETIME(6),
  UNIQUE (path, op)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_replica_failures_unresolved ON replica_failures (resolved_at, last_attempt_at DESC);
CREATE TABLE IF NOT EXISTS replica_status_reports (
  id BIGINT PRIMARY KEY DEFAULT 1 CHECK (id = 1),
  generated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  total_files BIGINT NOT NULL DEFAULT 0,
  failed_count BIGINT NOT NULL DEFAULT 0,
  repaired_count BIGINT NOT NULL DEFAULT 0,
  summary_json MEDIUMTEXT NOT NULL DEFAULT ('{}')
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE TABLE IF NOT EXISTS replica_settings (
  id BIGINT PRIMARY KEY DEFAULT 1 CHECK (id = 1),
  report_cron MEDIUMTEXT NOT NULL DEFAULT (''),
  report_enabled BIGINT NOT NULL DEFAULT 0,
  default_mode MEDIUMTEXT NOT NULL DEFAULT ('mirror'),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
ALTER TABLE storages ADD COLUMN IF NOT EXISTS role MEDIUMTEXT NOT NULL DEFAULT ('primary');
ALTER TABLE storages ADD COLUMN IF NOT EXISTS replica_of_id BIGINT;
ALTER TABLE storages ADD COLUMN IF NOT EXISTS replica_mode MEDIUMTEXT NOT NULL DEFAULT ('async');

-- +tavmo Down
DROP TABLE IF EXISTS replica_settings;
DROP TABLE IF EXISTS replica_status_reports;
DROP INDEX IF EXISTS idx_replica_failures_unresolved ON replica_failures;
DROP TABLE IF EXISTS replica_failures;
DROP INDEX IF EXISTS idx_replica_rules_priority ON replica_rules;
DROP TABLE IF EXISTS replica_rules;
