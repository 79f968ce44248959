-- Profile picture.

-- +tavmo Up
ALTER TABLE users ADD COLUMN IF NOT EXISTS avatar_url MEDIUMTEXT;

-- +tavmo Down
ALTER TABLE users DROP COLUMN IF EXISTS avatar_url;
