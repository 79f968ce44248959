-- Profile picture.

-- +tavmo Up
ALTER TABLE users ADD COLUMN IF NOT EXISTS avatar_url TEXT;

-- +tavmo Down
ALTER TABLE users DROP COLUMN IF EXISTS avatar_url;
