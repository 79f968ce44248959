-- Outcome of the latest delivery to each webhook target.

-- +tavmo Up
ALTER TABLE webhook_targets ADD COLUMN last_status INTEGER;
ALTER TABLE webhook_targets ADD COLUMN last_error TEXT;
ALTER TABLE webhook_targets ADD COLUMN last_delivery_at TIMESTAMPTZ;

-- +tavmo Down
ALTER TABLE webhook_targets DROP COLUMN IF EXISTS last_delivery_at;
ALTER TABLE webhook_targets DROP COLUMN IF EXISTS last_error;
ALTER TABLE webhook_targets DROP COLUMN IF EXISTS last_status;
