-- File-request links: the share kind and upload limits.

-- +tavmo Up
ALTER TABLE shares ADD COLUMN IF NOT EXISTS kind TEXT NOT NULL DEFAULT 'download';
ALTER TABLE shares ADD COLUMN IF NOT EXISTS max_uploads INTEGER;
ALTER TABLE shares ADD COLUMN IF NOT EXISTS upload_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE shares ADD COLUMN IF NOT EXISTS drop_settings TEXT;

-- +tavmo Down
ALTER TABLE shares DROP COLUMN IF EXISTS drop_settings;
ALTER TABLE shares DROP COLUMN IF EXISTS upload_count;
ALTER TABLE shares DROP COLUMN IF EXISTS max_uploads;
ALTER TABLE shares DROP COLUMN IF EXISTS kind;
