-- Entries the storage could neither show nor deny.

-- +tavmo Up
ALTER TABLE nodes ADD COLUMN IF NOT EXISTS unavailable_reason TEXT;
ALTER TABLE nodes ADD COLUMN IF NOT EXISTS unavailable_at TIMESTAMPTZ;

-- +tavmo Down
ALTER TABLE nodes DROP COLUMN IF EXISTS unavailable_at;
ALTER TABLE nodes DROP COLUMN IF EXISTS unavailable_reason;
