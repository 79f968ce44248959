-- Replica storages become replication targets that storages point at.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS replication_targets (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) NOT NULL UNIQUE,
  driver MEDIUMTEXT NOT NULL,
  config_json MEDIUMTEXT NOT NULL DEFAULT ('{}'),
  mode MEDIUMTEXT NOT NULL DEFAULT ('async'),
  enabled BIGINT NOT NULL DEFAULT 1,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
ALTER TABLE storages ADD COLUMN IF NOT EXISTS replica_target_id BIGINT;
-- +tavmo StatementBegin
INSERT IGNORE INTO replication_targets (id, name, driver, config_json, mode, enabled, created_at)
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
