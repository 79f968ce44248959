-- Display name of an account.

-- +tavmo Up
ALTER TABLE users ADD COLUMN display_name TEXT NOT NULL DEFAULT '';

-- +tavmo Down
ALTER TABLE users DROP COLUMN display_name;
