-- A claim that at most one operation of its kind runs at a time, whichever
-- server submits it (one trash emptying per tenant): unique where set, held
-- while the row is pending or running, taken over from a finished row.

-- +tavmo Up
ALTER TABLE pending_ops ADD COLUMN IF NOT EXISTS claim_key VARCHAR(191) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_pending_ops_claim ON pending_ops (claim_key);

-- +tavmo Down
DROP INDEX IF EXISTS idx_pending_ops_claim ON pending_ops;
ALTER TABLE pending_ops DROP COLUMN IF EXISTS claim_key;
