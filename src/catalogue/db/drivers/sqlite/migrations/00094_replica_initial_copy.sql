-- Replica failures are kept per storage (SQLite cannot change a unique key in place, so the table is rebuilt),
-- and the initial copy of a newly linked storage is tracked.

-- +tavmo Up
CREATE TABLE replica_failures_new (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  storage_id INTEGER NOT NULL DEFAULT 0,
  path TEXT NOT NULL,
  op TEXT NOT NULL,
  error_code TEXT NOT NULL DEFAULT '',
  error_msg TEXT NOT NULL DEFAULT '',
  attempts INTEGER NOT NULL DEFAULT 1,
  last_attempt_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  resolved_at DATETIME,
  UNIQUE (storage_id, path, op)
);
-- +tavmo StatementBegin
INSERT INTO replica_failures_new (id, storage_id, path, op, error_code, error_msg, attempts, last_attempt_at, resolved_at)
SELECT id, 0, path, op, error_code, error_msg, attempts, last_attempt_at, resolved_at
FROM replica_failures;
-- +tavmo StatementEnd
DROP INDEX IF EXISTS idx_replica_failures_unresolved;
DROP TABLE replica_failures;
ALTER TABLE replica_failures_new RENAME TO replica_failures;
CREATE INDEX IF NOT EXISTS idx_replica_failures_unresolved ON replica_failures (resolved_at, last_attempt_at DESC);
CREATE TABLE IF NOT EXISTS replica_initial_copies (
  storage_id INTEGER PRIMARY KEY,
  target_id INTEGER NOT NULL DEFAULT 0,
  phase TEXT NOT NULL DEFAULT 'pending',
  walk_cursor TEXT NOT NULL DEFAULT '',
  counted INTEGER NOT NULL DEFAULT 0,
  total_files INTEGER NOT NULL DEFAULT 0,
  copied_files INTEGER NOT NULL DEFAULT 0,
  present_files INTEGER NOT NULL DEFAULT 0,
  excluded_files INTEGER NOT NULL DEFAULT 0,
  failed_files INTEGER NOT NULL DEFAULT 0,
  copied_bytes INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  started_unix INTEGER NOT NULL DEFAULT 0,
  updated_unix INTEGER NOT NULL DEFAULT 0,
  finished_unix INTEGER NOT NULL DEFAULT 0,
  lease_owner TEXT NOT NULL DEFAULT '',
  lease_until INTEGER NOT NULL DEFAULT 0,
  revision INTEGER NOT NULL DEFAULT 0
);

-- +tavmo Down
DROP TABLE IF EXISTS replica_initial_copies;
CREATE TABLE replica_failures_old (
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
-- The old key allows one row per path and operation: the first by id is kept.
INSERT INTO replica_failures_old (id, path, op, error_code, error_msg, attempts, last_attempt_at, resolved_at)
SELECT id, path, op, error_code, error_msg, attempts, last_attempt_at, resolved_at
FROM replica_failures
WHERE id IN (SELECT MIN(id) FROM replica_failures GROUP BY path, op);
DROP INDEX IF EXISTS idx_replica_failures_unresolved;
DROP TABLE replica_failures;
ALTER TABLE replica_failures_old RENAME TO replica_failures;
CREATE INDEX IF NOT EXISTS idx_replica_failures_unresolved ON replica_failures (resolved_at, last_attempt_at DESC);
