-- Coalescing key of queued jobs: one pending job per key.

-- +tavmo Up
ALTER TABLE ops_queue ADD COLUMN IF NOT EXISTS dedup_key TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_ops_queue_dedup_pending ON ops_queue (dedup_key) WHERE dedup_key IS NOT NULL AND status = 'pending';

-- +tavmo Down
DROP INDEX IF EXISTS idx_ops_queue_dedup_pending;
ALTER TABLE ops_queue DROP COLUMN IF EXISTS dedup_key;
