-- Peak memory of a full scan.

-- +tavmo Up
ALTER TABLE sync_runs ADD COLUMN peak_mem_bytes BIGINT NOT NULL DEFAULT 0;

-- +tavmo Down
ALTER TABLE sync_runs DROP COLUMN IF EXISTS peak_mem_bytes;
