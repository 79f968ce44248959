-- Key columns no longer use the reserved word key.

-- +tavmo Up
ALTER TABLE settings CHANGE COLUMN IF EXISTS `key` setting_key VARCHAR(255) COLLATE utf8mb4_bin NOT NULL;
ALTER TABLE node_meta CHANGE COLUMN IF EXISTS `key` meta_key VARCHAR(255) COLLATE utf8mb4_bin NOT NULL;
ALTER TABLE user_node_meta CHANGE COLUMN IF EXISTS `key` meta_key VARCHAR(255) COLLATE utf8mb4_bin NOT NULL;

-- +tavmo Down
ALTER TABLE settings CHANGE COLUMN IF EXISTS setting_key `key` VARCHAR(255) COLLATE utf8mb4_bin NOT NULL;
ALTER TABLE node_meta CHANGE COLUMN IF EXISTS meta_key `key` VARCHAR(255) COLLATE utf8mb4_bin NOT NULL;
ALTER TABLE user_node_meta CHANGE COLUMN IF EXISTS meta_key `key` VARCHAR(255) COLLATE utf8mb4_bin NOT NULL;
