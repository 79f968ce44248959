-- Coalescing key of queued jobs: one pending job per key.
-- MySQL has no partial index: the hidden column dedup_pending holds the key
-- of pending jobs only, and NULLs never collide in a unique index.

-- +tavmo Up
ALTER TABLE ops_queue ADD COLUMN IF NOT EXISTS dedup_key VARCHAR(255) COLLATE utf8mb4_bin;
ALTER TABLE ops_queue ADD COLUMN IF NOT EXISTS dedup_pending VARCHAR(255) COLLATE utf8mb4_bin AS (IF(status = 'pending', dedup_key, NULL)) VIRTUAL INVISIBLE;
CREATE UNIQUE INDEX IF NOT EXISTS idx_ops_queue_dedup_pending ON ops_queue (dedup_pending);

-- +tavmo Down
DROP INDEX IF EXISTS idx_ops_queue_dedup_pending ON ops_queue;
ALTER TABLE ops_queue DROP COLUMN IF EXISTS dedup_pending;
ALTER TABLE ops_queue DROP COLUMN IF EXISTS dedup_key;
