-- Hash of an app's interface bundle.

-- +tavmo Up
ALTER TABLE app_plugins ADD COLUMN IF NOT EXISTS ui_sha256 TEXT NOT NULL DEFAULT '';

-- +tavmo Down
ALTER TABLE app_plugins DROP COLUMN IF EXISTS ui_sha256;
