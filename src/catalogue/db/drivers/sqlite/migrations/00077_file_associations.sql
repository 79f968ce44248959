-- File associations, app thumbnail limits, and who drew a thumbnail.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS file_associations (
  capability TEXT NOT NULL,
  ext TEXT NOT NULL,
  handlers_json TEXT NOT NULL DEFAULT '[]',
  off_json TEXT NOT NULL DEFAULT '[]',
  updated_by INTEGER,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (capability, ext)
);
CREATE TABLE IF NOT EXISTS app_thumb_limits (
  plugin_id INTEGER PRIMARY KEY,
  max_input_mb INTEGER NOT NULL DEFAULT 0,
  timeout_s INTEGER NOT NULL DEFAULT 0,
  memory_mb INTEGER NOT NULL DEFAULT 0,
  concurrency INTEGER NOT NULL DEFAULT 0,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
ALTER TABLE thumbnails ADD COLUMN generator TEXT NOT NULL DEFAULT '';
ALTER TABLE thumbnails ADD COLUMN attempts TEXT NOT NULL DEFAULT '';

-- +tavmo Down
ALTER TABLE thumbnails DROP COLUMN attempts;
ALTER TABLE thumbnails DROP COLUMN generator;
DROP TABLE IF EXISTS app_thumb_limits;
DROP TABLE IF EXISTS file_associations;
