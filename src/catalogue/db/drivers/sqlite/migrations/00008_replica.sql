-- Replication: path rules, failures, the status report, global policy and the storage role columns.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS replica_rules (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path_pattern TEXT NOT NULL,
  mode TEXT NOT NULL,
  priority INTEGER NOT NULL DEFAULT 100,
  enabled INTEGER NOT NULL DEFAULT 1,
  description TEXT NOT NULL DEFAULT '',
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_replica_rules_priority ON replica_rules (priority, enabled);
CREATE TABLE IF NOT EXISTS replica_failures (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  path TEXT NOT NULL,
  op TEXT NOT NULL,
  error_code TEXT NOT NULL DEFAULT '',
  error_msg TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 1,
  last_attempt_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  resolved_at DATETIME,
  UNIQUE (path, op)
);
CREATE INDEX IF NOT EXISTS idx_replica_failures_unresolved ON replica_failures (resolved_at, last_attempt_at DESC);
CREATE TABLE IF NOT EXISTS replica_status_reports (
  id INTEGER PRIMARY KEY DEFAULT 1 CHECK (id = 1),
  generated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  total_files INTEGER NOT NULL DEFAULT 0,
  failed_count INTEGER NOT NULL DEFAULT 0,
  repaired_count INTEGER NOT NULL DEFAULT 0,
  summary_json TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS replica_settings (
  id INTEGER PRIMARY KEY DEFAULT 1 CHECK (id = 1),
  report_cron TEXT NOT NULL DEFAULT '',
  report_enabled INTEGER NOT NULL DEFAULT 0,
  default_mode TEXT NOT NULL DEFAULT 'mirror',
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
ALTER TABLE storages ADD COLUMN role TEXT NOT NULL DEFAULT 'primary';
ALTER TABLE storages ADD COLUMN replica_of_id INTEGER;
ALTER TABLE storages ADD COLUMN replica_mode TEXT NOT NULL DEFAULT 'async';

-- +tavmo Down
DROP TABLE IF EXISTS replica_settings;
DROP TABLE IF EXISTS replica_status_reports;
DROP INDEX IF EXISTS idx_replica_failures_unresolved;
DROP TABLE IF EXISTS replica_failures;
DROP INDEX IF EXISTS idx_replica_rules_priority;
DROP TABLE IF EXISTS replica_rules;
