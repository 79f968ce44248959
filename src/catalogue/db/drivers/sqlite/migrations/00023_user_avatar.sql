-- Profile picture.

-- +tavmo Up
ALTER TABLE users ADD COLUMN avatar_url TEXT;

-- +tavmo Down
ALTER TABLE users DROP COLUMN avatar_url;
