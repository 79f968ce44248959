-- File associations, app thumbnail limits, and who drew a thumbnail.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS file_associations (
  capability TEXT NOT NULL,
  ext TEXT NOT NULL,
  handlers_json TEXT NOT NULL DEFAULT '[]',
  off_json TEXT NOT NULL DEFAULT '[]',
  updated_by BIGINT,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  PRIMARY KEY (capability, ext)
);
CREATE TABLE IF NOT EXISTS app_thumb_limits (
  plugin_id BIGINT PRIMARY KEY,
  max_input_mb BIGINT NOT NULL DEFAULT 0,
  timeout_s BIGINT NOT NULL DEFAULT 0,
  memory_mb BIGINT NOT NULL DEFAULT 0,
  concurrency BIGINT NOT NULL DEFAULT 0,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
ALTER TABLE thumbnails ADD COLUMN IF NOT EXISTS generator TEXT NOT NULL DEFAULT '';
ALTER TABLE thumbnails ADD COLUMN IF NOT EXISTS attempts TEXT NOT NULL DEFAULT '';

-- +tavmo Down
ALTER TABLE thumbnails DROP COLUMN IF EXISTS attempts;
ALTER TABLE thumbnails DROP COLUMN IF EXISTS generator;
DROP TABLE IF EXISTS app_thumb_limits;
DROP TABLE IF EXISTS file_associations;
