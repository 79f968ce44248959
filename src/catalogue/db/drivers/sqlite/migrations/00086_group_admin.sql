-- Groups that make their members administrators.

-- +tavmo Up
ALTER TABLE users ADD COLUMN admin_by_group INTEGER NOT NULL DEFAULT 0;
ALTER TABLE user_groups ADD COLUMN gives_admin INTEGER NOT NULL DEFAULT 0;

-- +tavmo Down
ALTER TABLE user_groups DROP COLUMN gives_admin;
ALTER TABLE users DROP COLUMN admin_by_group;
