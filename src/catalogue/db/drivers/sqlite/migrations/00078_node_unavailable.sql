-- Entries the storage could neither show nor deny.

-- +tavmo Up
ALTER TABLE nodes ADD COLUMN unavailable_reason TEXT;
ALTER TABLE nodes ADD COLUMN unavailable_at DATETIME;

-- +tavmo Down
ALTER TABLE nodes DROP COLUMN unavailable_at;
ALTER TABLE nodes DROP COLUMN unavailable_reason;
