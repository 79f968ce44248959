-- Display name of an account.

-- +tavmo Up
ALTER TABLE users ADD COLUMN IF NOT EXISTS display_name TEXT NOT NULL DEFAULT '';

-- +tavmo Down
ALTER TABLE users DROP COLUMN IF EXISTS display_name;
