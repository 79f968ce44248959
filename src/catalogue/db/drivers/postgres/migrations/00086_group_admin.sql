-- Groups that make their members administrators.

-- +tavmo Up
ALTER TABLE users ADD COLUMN IF NOT EXISTS admin_by_group BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE user_groups ADD COLUMN IF NOT EXISTS gives_admin BOOLEAN NOT NULL DEFAULT FALSE;

-- +tavmo Down
ALTER TABLE user_groups DROP COLUMN IF EXISTS gives_admin;
ALTER TABLE users DROP COLUMN IF EXISTS admin_by_group;
