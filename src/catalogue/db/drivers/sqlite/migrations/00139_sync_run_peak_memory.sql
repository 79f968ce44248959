-- Peak memory of a full scan.

-- +tavmo Up
ALTER TABLE sync_runs ADD COLUMN peak_mem_bytes INTEGER NOT NULL DEFAULT 0;

-- +tavmo Down
ALTER TABLE sync_runs DROP COLUMN peak_mem_bytes;
