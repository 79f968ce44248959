-- A person's permanent id in a directory.

-- +tavmo Up
ALTER TABLE users ADD COLUMN IF NOT EXISTS directory_id TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS idx_users_directory_id ON users (directory_id);

-- +tavmo Down
DROP INDEX IF EXISTS idx_users_directory_id;
ALTER TABLE users DROP COLUMN IF EXISTS directory_id;
