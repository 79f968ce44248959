-- A permanent identifier per storage, drawn as a random version-4 UUID.

-- +tavmo Up
ALTER TABLE storages ADD COLUMN IF NOT EXISTS uid TEXT;
-- +tavmo StatementBegin
UPDATE storages
SET uid = gen_random_uuid()::text
WHERE uid IS NULL OR uid = '';
-- +tavmo StatementEnd
CREATE UNIQUE INDEX IF NOT EXISTS idx_storages_uid ON storages (uid);

-- +tavmo Down
DROP INDEX IF EXISTS idx_storages_uid;
