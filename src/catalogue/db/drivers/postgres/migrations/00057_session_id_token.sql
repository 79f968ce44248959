-- The identity provider's ID token of the sign-in behind a session.

-- +tavmo Up
ALTER TABLE sessions ADD COLUMN IF NOT EXISTS id_token TEXT;

-- +tavmo Down
ALTER TABLE sessions DROP COLUMN IF EXISTS id_token;
