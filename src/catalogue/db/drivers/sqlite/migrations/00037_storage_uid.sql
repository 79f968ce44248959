-- A permanent identifier per storage, drawn as a random version-4 UUID.

-- +tavmo Up
ALTER TABLE storages ADD COLUMN uid TEXT;
-- +tavmo StatementBegin
UPDATE storages
SET uid = lower(hex(randomblob(4))) || '-' ||
          lower(hex(randomblob(2))) || '-' ||
          '4' || substr(lower(hex(randomblob(2))), 2) || '-' ||
          substr('89ab', 1 + (random() & 3), 1) || substr(lower(hex(randomblob(2))), 2) || '-' ||
          lower(hex(randomblob(6)))
WHERE uid IS NULL OR uid = '';
-- +tavmo StatementEnd
CREATE UNIQUE INDEX IF NOT EXISTS idx_storages_uid ON storages (uid);

-- +tavmo Down
DROP INDEX IF EXISTS idx_storages_uid;
