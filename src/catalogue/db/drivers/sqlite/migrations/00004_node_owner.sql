-- Who owns a node; most scanned rows have no owner, so the index leaves NULL out.

-- +tavmo Up
ALTER TABLE nodes ADD COLUMN owner_id INTEGER REFERENCES users(id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS idx_nodes_owner ON nodes (owner_id) WHERE owner_id IS NOT NULL;

-- +tavmo Down
DROP INDEX IF EXISTS idx_nodes_owner;
ALTER TABLE nodes DROP COLUMN owner_id;
