-- Groups that make their members administrators.

-- +tavmo Up
ALTER TABLE users ADD COLUMN IF NOT EXISTS admin_by_group BIGINT NOT NULL DEFAULT 0;
ALTER TABLE user_groups ADD COLUMN IF NOT EXISTS gives_admin BIGINT NOT NULL DEFAULT 0;

-- +tavmo Down
ALTER TABLE user_groups DROP COLUMN IF EXISTS gives_admin;
ALTER TABLE users DROP COLUMN IF EXISTS admin_by_group;
