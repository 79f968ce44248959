-- Language a webhook target is told in.

-- +tavmo Up
ALTER TABLE webhook_targets ADD COLUMN lang TEXT NOT NULL DEFAULT '';

-- +tavmo Down
ALTER TABLE webhook_targets DROP COLUMN IF EXISTS lang;
