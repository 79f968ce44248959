-- Who changed a node last, whether it came in through a file-request link, and who queued an operation.

-- +tavmo Up
ALTER TABLE nodes ADD COLUMN IF NOT EXISTS last_actor_id BIGINT REFERENCES users(id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS idx_nodes_last_actor ON nodes (last_actor_id) WHERE last_actor_id IS NOT NULL;
ALTER TABLE nodes ADD COLUMN IF NOT EXISTS external_upload BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE pending_ops ADD COLUMN IF NOT EXISTS actor_id BIGINT;

-- +tavmo Down
ALTER TABLE pending_ops DROP COLUMN IF EXISTS actor_id;
ALTER TABLE nodes DROP COLUMN IF EXISTS external_upload;
DROP INDEX IF EXISTS idx_nodes_last_actor;
ALTER TABLE nodes DROP COLUMN IF EXISTS last_actor_id;
