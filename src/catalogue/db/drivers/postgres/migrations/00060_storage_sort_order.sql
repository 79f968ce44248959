-- Position an administrator gave a storage.

-- +tavmo Up
ALTER TABLE storages ADD COLUMN IF NOT EXISTS sort_order INTEGER;

-- +tavmo Down
ALTER TABLE storages DROP COLUMN IF EXISTS sort_order;
