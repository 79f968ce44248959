-- Position an administrator gave a storage.

-- +tavmo Up
ALTER TABLE storages ADD COLUMN sort_order INTEGER;

-- +tavmo Down
ALTER TABLE storages DROP COLUMN sort_order;
