-- A permanent identifier per storage, drawn as a random version-4 UUID.

-- +tavmo Up
ALTER TABLE storages ADD COLUMN IF NOT EXISTS uid VARCHAR(255) COLLATE utf8mb4_bin;
-- +tavmo StatementBegin
UPDATE storages
SET uid = CONCAT(LOWER(HEX(RANDOM_BYTES(4))), '-',
                 LOWER(HEX(RANDOM_BYTES(2))), '-',
                 '4', SUBSTR(LOWER(HEX(RANDOM_BYTES(2))), 2), '-',
                 SUBSTR('89ab', 1 + (ASCII(RANDOM_BYTES(1)) & 3), 1), SUBSTR(LOWER(HEX(RANDOM_BYTES(2))), 2), '-',
                 LOWER(HEX(RANDOM_BYTES(6))))
WHERE uid IS NULL OR uid = '';
-- +tavmo StatementEnd
CREATE UNIQUE INDEX IF NOT EXISTS idx_storages_uid ON storages (uid);

-- +tavmo Down
DROP INDEX IF EXISTS idx_storages_uid ON storages;
