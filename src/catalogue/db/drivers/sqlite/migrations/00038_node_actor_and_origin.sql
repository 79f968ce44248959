-- Who changed a node last, whether it came in through a file-request link, and who queued an operation.

-- +tavmo Up
ALTER TABLE nodes ADD COLUMN last_actor_id INTEGER REFERENCES users(id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS idx_nodes_last_actor ON nodes (last_actor_id) WHERE last_actor_id IS NOT NULL;
ALTER TABLE nodes ADD COLUMN external_upload INTEGER NOT NULL DEFAULT 0;
ALTER TABLE pending_ops ADD COLUMN actor_id INTEGER;

-- +tavmo Down
ALTER TABLE pending_ops DROP COLUMN actor_id;
ALTER TABLE nodes DROP COLUMN external_upload;
DROP INDEX IF EXISTS idx_nodes_last_actor;
ALTER TABLE nodes DROP COLUMN last_actor_id;
