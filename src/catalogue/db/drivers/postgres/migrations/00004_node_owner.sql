-- Who owns a node; most scanned rows have no owner, so the index leaves NULL out.

-- +tavmo Up
ALTER TABLE nodes ADD COLUMN IF NOT EXISTS owner_id BIGINT REFERENCES users(id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS idx_nodes_owner ON nodes (owner_id) WHERE owner_id IS NOT NULL;

-- +tavmo Down
DROP INDEX IF EXISTS idx_nodes_owner;
ALTER TABLE nodes DROP COLUMN IF EXISTS owner_id;
