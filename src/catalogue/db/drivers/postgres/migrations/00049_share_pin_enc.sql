-- The share PIN again, sealed, so its creator can read it back.

-- +tavmo Up
ALTER TABLE shares ADD COLUMN IF NOT EXISTS pin_enc TEXT;

-- +tavmo Down
ALTER TABLE shares DROP COLUMN IF EXISTS pin_enc;
