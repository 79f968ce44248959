-- One account's own operations, newest first.

-- +tavmo Up
CREATE INDEX IF NOT EXISTS idx_pending_ops_actor ON pending_ops (actor_id, id);

-- +tavmo Down
DROP INDEX IF EXISTS idx_pending_ops_actor;
