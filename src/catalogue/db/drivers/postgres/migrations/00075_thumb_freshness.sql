-- Thumbnail freshness, and items an operation passed over.

-- +tavmo Up
ALTER TABLE thumbnails ADD COLUMN IF NOT EXISTS source_sig TEXT NOT NULL DEFAULT '';
ALTER TABLE thumbnails ADD COLUMN IF NOT EXISTS attempted_at TIMESTAMPTZ;
ALTER TABLE pending_ops ADD COLUMN IF NOT EXISTS skipped BIGINT NOT NULL DEFAULT 0;

-- +tavmo Down
ALTER TABLE pending_ops DROP COLUMN IF EXISTS skipped;
ALTER TABLE thumbnails DROP COLUMN IF EXISTS attempted_at;
ALTER TABLE thumbnails DROP COLUMN IF EXISTS source_sig;
