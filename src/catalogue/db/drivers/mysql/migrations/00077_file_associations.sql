-- File associations, app thumbnail limits, and who drew a thumbnail.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS file_associations (
  capability VARCHAR(255) NOT NULL,
  ext VARCHAR(255) NOT NULL,
  handlers_json MEDIUMTEXT NOT NULL DEFAULT ('[]'),
  off_json MEDIUMTEXT NOT NULL DEFAULT ('[]'),
  updated_by BIGINT,
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  PRIMARY KEY (capability, ext)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE TABLE IF NOT EXISTS app_thumb_limits (
  plugin_id BIGINT PRIMARY KEY,
  max_input_mb BIGINT NOT NULL DEFAULT 0,
  timeout_s BIGINT NOT NULL DEFAULT 0,
  memory_mb BIGINT NOT NULL DEFAULT 0,
  concurrency BIGINT NOT NULL DEFAULT 0,
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
ALTER TABLE thumbnails ADD COLUMN IF NOT EXISTS generator MEDIUMTEXT NOT NULL DEFAULT ('');
ALTER TABLE thumbnails ADD COLUMN IF NOT EXISTS attempts MEDIUMTEXT NOT NULL DEFAULT ('');

-- +tavmo Down
ALTER TABLE thumbnails DROP COLUMN IF EXISTS attempts;
ALTER TABLE thumbnails DROP COLUMN IF EXISTS generator;
DROP TABLE IF EXISTS app_thumb_limits;
DROP TABLE IF EXISTS file_associations;
