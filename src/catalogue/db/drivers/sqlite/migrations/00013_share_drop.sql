-- File-request links: the share kind and upload limits.

-- +tavmo Up
ALTER TABLE shares ADD COLUMN kind TEXT NOT NULL DEFAULT 'download';
ALTER TABLE shares ADD COLUMN max_uploads INTEGER;
ALTER TABLE shares ADD COLUMN upload_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE shares ADD COLUMN drop_settings TEXT;

-- +tavmo Down
ALTER TABLE shares DROP COLUMN drop_settings;
ALTER TABLE shares DROP COLUMN upload_count;
ALTER TABLE shares DROP COLUMN max_uploads;
ALTER TABLE shares DROP COLUMN kind;
