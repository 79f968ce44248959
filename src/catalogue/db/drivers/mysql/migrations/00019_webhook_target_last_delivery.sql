-- Outcome of the latest delivery to each webhook target.

-- +tavmo Up
ALTER TABLE webhook_targets ADD COLUMN IF NOT EXISTS last_status BIGINT;
ALTER TABLE webhook_targets ADD COLUMN IF NOT EXISTS last_error MEDIUMTEXT;
ALTER TABLE webhook_targets ADD COLUMN IF NOT EXISTS last_delivery_at DATETIME(6);

-- +tavmo Down
ALTER TABLE webhook_targets DROP COLUMN IF EXISTS last_delivery_at;
ALTER TABLE webhook_targets DROP COLUMN IF EXISTS last_error;
ALTER TABLE webhook_targets DROP COLUMN IF EXISTS last_status;
