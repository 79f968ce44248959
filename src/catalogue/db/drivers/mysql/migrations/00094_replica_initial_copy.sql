-- Replica failures are kept per storage (SQLite cannot change a unique key in place, so the table is rebuilt),
-- and the initial copy of a newly linked storage is tracked.

-- +tavmo Up
-- Changed in place: MySQL alters a unique key without rebuilding the table.
ALTER TABLE replica_failures ADD COLUMN IF NOT EXISTS storage_id BIGINT NOT NULL DEFAULT 0 AFTER id;
ALTER TABLE replica_failures ADD UNIQUE INDEX IF NOT EXISTS uq_replica_failures_storage_path_op (storage_id, path, op);
ALTER TABLE replica_failures DROP INDEX IF EXISTS `path`;
CREATE TABLE IF NOT EXISTS replica_initial_copies (
  storage_id BIGINT PRIMARY KEY,
  target_id BIGINT NOT NULL DEFAULT 0,
  phase MEDIUMTEXT NOT NULL DEFAULT ('pending'),
  walk_cursor MEDIUMTEXT NOT NULL DEFAULT (''),
  counted BIGINT NOT NULL DEFAULT 0,
  total_files BIGINT NOT NULL DEFAULT 0,
  copied_files BIGINT NOT NULL DEFAULT 0,
  present_files BIGINT NOT NULL DEFAULT 0,
  excluded_files BIGINT NOT NULL DEFAULT 0,
  failed_files BIGINT NOT NULL DEFAULT 0,
  copied_bytes BIGINT NOT NULL DEFAULT 0,
  last_error MEDIUMTEXT NOT NULL DEFAULT (''),
  started_unix BIGINT NOT NULL DEFAULT 0,
  updated_unix BIGINT NOT NULL DEFAULT 0,
  finished_unix BIGINT NOT NULL DEFAULT 0,
  lease_owner MEDIUMTEXT NOT NULL DEFAULT (''),
  lease_until BIGINT NOT NULL DEFAULT 0,
  revision BIGINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;

-- +tavmo Down
DROP TABLE IF EXISTS replica_initial_copies;
-- The old key allows one row per path and operation: the first by id is kept.
DELETE f FROM replica_failures f JOIN replica_failures k ON k.path = f.path AND k.op = f.op AND k.id < f.id;
ALTER TABLE replica_failures ADD UNIQUE INDEX IF NOT EXISTS `path` (path, op);
ALTER TABLE replica_failures DROP INDEX IF EXISTS uq_replica_failures_storage_path_op;
ALTER TABLE replica_failures DROP COLUMN IF EXISTS storage_id;
