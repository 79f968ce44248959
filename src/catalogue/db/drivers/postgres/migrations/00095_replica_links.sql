-- The folder each storage writes into on its replication target.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS replica_links (
  storage_id BIGINT PRIMARY KEY,
  target_id BIGINT NOT NULL DEFAULT 0,
  folder TEXT NOT NULL DEFAULT '',
  folder_key TEXT NOT NULL DEFAULT '',
  created_unix BIGINT NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_replica_links_target_folder ON replica_links (target_id, folder_key);

-- +tavmo Down
DROP INDEX IF EXISTS idx_replica_links_target_folder;
DROP TABLE IF EXISTS replica_links;
