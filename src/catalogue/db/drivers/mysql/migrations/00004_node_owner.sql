-- Who owns a node; most scanned rows have no owner, so the index leaves NULL out.

-- +tavmo Up
ALTER TABLE nodes ADD COLUMN IF NOT EXISTS owner_id BIGINT,
  ADD FOREIGN KEY IF NOT EXISTS fk_nodes_owner_id (owner_id) REFERENCES users(id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS idx_nodes_owner ON nodes (owner_id);

-- +tavmo Down
DROP INDEX IF EXISTS idx_nodes_owner ON nodes;
ALTER TABLE nodes DROP COLUMN IF EXISTS owner_id;
