-- Key columns no longer use the reserved word key.

-- +tavmo Up
ALTER TABLE settings RENAME COLUMN "key" TO setting_key;
ALTER TABLE node_meta RENAME COLUMN "key" TO meta_key;
ALTER TABLE user_node_meta RENAME COLUMN "key" TO meta_key;

-- +tavmo Down
ALTER TABLE settings RENAME COLUMN setting_key TO "key";
ALTER TABLE node_meta RENAME COLUMN meta_key TO "key";
ALTER TABLE user_node_meta RENAME COLUMN meta_key TO "key";
