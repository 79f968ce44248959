-- Short login names for protocols that cannot carry an e-mail address.

-- +tavmo Up
ALTER TABLE users ADD COLUMN IF NOT EXISTS username TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS users_username_uidx ON users (username);

-- +tavmo Down
DROP INDEX IF EXISTS users_username_uidx;
ALTER TABLE users DROP COLUMN IF EXISTS username;
