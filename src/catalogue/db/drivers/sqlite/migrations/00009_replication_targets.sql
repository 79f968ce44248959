-- Replica storages become replication targets that storages point at.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS replication_targets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  driver TEXT NOT NULL,
  config_json TEXT NOT NULL DEFAULT '{}',
  mode TEXT NOT NULL DEFAULT 'async',
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
ALTER TABLE storages ADD COLUMN replica_target_id INTEGER;
-- +tavmo StatementBegin
INSERT INTO replication_targets (id, name, driver, config_json, mode, enabled, created_at)
SELECT id, name, driver, config_json, COALESCE(replica_mode, 'async'), enabled, created_at
FROM storages
WHERE role = 'replica';
-- +tavmo StatementEnd
-- +tavmo StatementBegin
UPDATE storages
SET replica_target_id = replica_of_id
WHERE replica_of_id IN (SELECT id FROM storages WHERE role = 'replica');
-- +tavmo StatementEnd
DELETE FROM storages WHERE role = 'replica';

-- +tavmo Down
-- Left as it is: dropping the targets would lose the replica storages moved into them.
