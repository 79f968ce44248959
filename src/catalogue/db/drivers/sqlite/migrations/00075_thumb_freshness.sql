-- Thumbnail freshness, and items an operation passed over.

-- +tavmo Up
ALTER TABLE thumbnails ADD COLUMN source_sig TEXT NOT NULL DEFAULT '';
ALTER TABLE thumbnails ADD COLUMN attempted_at DATETIME;
ALTER TABLE pending_ops ADD COLUMN skipped INTEGER NOT NULL DEFAULT 0;

-- +tavmo Down
ALTER TABLE pending_ops DROP COLUMN skipped;
ALTER TABLE thumbnails DROP COLUMN attempted_at;
ALTER TABLE thumbnails DROP COLUMN source_sig;
