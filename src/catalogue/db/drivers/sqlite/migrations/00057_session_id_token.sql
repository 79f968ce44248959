-- The identity provider's ID token of the sign-in behind a session.

-- +tavmo Up
ALTER TABLE sessions ADD COLUMN id_token TEXT;

-- +tavmo Down
ALTER TABLE sessions DROP COLUMN id_token;
