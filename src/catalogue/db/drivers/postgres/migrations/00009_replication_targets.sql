-- Replica storages become replication targets that storages point at.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS replication_targets (
  id BIGSERIAL PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  driver TEXT NOT NULL,
  config_json JSONB NOT NULL DEFAULT '{}',
  mode TEXT NOT NULL DEFAULT 'async',
  enabled BOOLEAN NOT NULL DEFAULT TRUE,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
ALTER TABLE storages ADD COLUMN IF NOT EXISTS replica_target_id BIGINT;
-- +tavmo StatementBegin
INSERT INTO replication_targets (id, name, driver, config_json, mode, enabled, created_at)
SELECT id, name, driver, config_json, COALESCE(replica_mode, 'async'), enabled, created_at
FROM storages
WHERE role = 'replica'
ON CONFLICT (id) DO NOTHING;
-- +tavmo StatementEnd
-- +tavmo StatementBegin
UPDATE storages
SET replica_target_id = replica_of_id
WHERE replica_of_id IN (SELECT id FROM storages WHERE role = 'replica');
-- +tavmo StatementEnd
DELETE FROM storages WHERE role = 'replica';
-- The ids came along: new targets are numbered after the highest.
SELECT setval(pg_get_serial_sequence('replication_targets', 'id'), COALESCE(MAX(id), 1), MAX(id) IS NOT NULL)
FROM replication_targets;

-- +tavmo Down
-- Left as it is: dropping the targets would lose the replica storages moved into them.
