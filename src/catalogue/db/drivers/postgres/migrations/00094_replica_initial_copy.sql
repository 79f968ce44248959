-- Replica failures are kept per storage,
-- and the initial copy of a newly linked storage is tracked.

-- +tavmo Up
ALTER TABLE replica_failures ADD COLUMN IF NOT EXISTS storage_id BIGINT NOT NULL DEFAULT 0;
ALTER TABLE replica_failures DROP CONSTRAINT IF EXISTS replica_failures_path_op_uniq;
-- +tavmo StatementBegin
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conrelid = 'replica_failures'::regclass
                 AND conname = 'replica_failures_storage_path_op_uniq') THEN
    ALTER TABLE replica_failures ADD CONSTRAINT replica_failures_storage_path_op_uniq UNIQUE (storage_id, path, op);
  END IF;
END $$;
-- +tavmo StatementEnd
CREATE TABLE IF NOT EXISTS replica_initial_copies (
  storage_id BIGINT PRIMARY KEY,
  target_id BIGINT NOT NULL DEFAULT 0,
  phase TEXT NOT NULL DEFAULT 'pending',
  walk_cursor TEXT NOT NULL DEFAULT '',
  counted INTEGER NOT NULL DEFAULT 0,
  total_files BIGINT NOT NULL DEFAULT 0,
  copied_files BIGINT NOT NULL DEFAULT 0,
  present_files BIGINT NOT NULL DEFAULT 0,
  excluded_files BIGINT NOT NULL DEFAULT 0,
  failed_files BIGINT NOT NULL DEFAULT 0,
  copied_bytes BIGINT NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT '',
  started_unix BIGINT NOT NULL DEFAULT 0,
  updated_unix BIGINT NOT NULL DEFAULT 0,
  finished_unix BIGINT NOT NULL DEFAULT 0,
  lease_owner TEXT NOT NULL DEFAULT '',
  lease_until BIGINT NOT NULL DEFAULT 0,
  revision BIGINT NOT NULL DEFAULT 0
);

-- +tavmo Down
DROP TABLE IF EXISTS replica_initial_copies;
-- The old key allows one row per path and operation: the first by id is kept.
DELETE FROM replica_failures a USING replica_failures b WHERE a.path = b.path AND a.op = b.op AND a.id > b.id;
ALTER TABLE replica_failures DROP CONSTRAINT IF EXISTS replica_failures_storage_path_op_uniq;
-- +tavmo StatementBegin
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_constraint WHERE conrelid = 'replica_failures'::regclass
                 AND conname = 'replica_failures_path_op_uniq') THEN
    ALTER TABLE replica_failures ADD CONSTRAINT replica_failures_path_op_uniq UNIQUE (path, op);
  END IF;
END $$;
-- +tavmo StatementEnd
ALTER TABLE replica_failures DROP COLUMN IF EXISTS storage_id;
