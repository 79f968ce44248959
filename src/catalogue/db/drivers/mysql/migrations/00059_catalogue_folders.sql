-- Per-folder state of the lazy catalogue.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS catalogue_folders (
  storage_id BIGINT NOT NULL,
  path_hash VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  path VARCHAR(3072) COLLATE utf8mb4_bin NOT NULL,
  depth BIGINT NOT NULL DEFAULT 0,
  state VARCHAR(255) NOT NULL DEFAULT 'uncatalogued',
  reconciled_at DATETIME(6),
  visited_at DATETIME(6),
  watched_at DATETIME(6),
  reconcile_on_open BIGINT NOT NULL DEFAULT 0,
  entries BIGINT NOT NULL DEFAULT 0,
  held_back BIGINT NOT NULL DEFAULT 0,
  PRIMARY KEY (storage_id, path_hash),
  FOREIGN KEY (storage_id) REFERENCES storages(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_catalogue_folders_state ON catalogue_folders (storage_id, state, depth);
CREATE INDEX IF NOT EXISTS idx_catalogue_folders_path ON catalogue_folders (storage_id, path(255));

-- +tavmo Down
DROP INDEX IF EXISTS idx_catalogue_folders_path ON catalogue_folders;
DROP INDEX IF EXISTS idx_catalogue_folders_state ON catalogue_folders;
DROP TABLE IF EXISTS catalogue_folders;
