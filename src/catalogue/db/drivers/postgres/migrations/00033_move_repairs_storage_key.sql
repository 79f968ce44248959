-- Live rows that a move or rename left pointing at their old location get their path as storage key.
-- Trashed rows keep theirs: it is where a restore puts them back.

-- +tavmo Up
-- +tavmo StatementBegin
UPDATE nodes
SET storage_key = path
WHERE deleted_at IS NULL
  AND storage_key IS NOT NULL
  AND storage_key <> ''
  AND storage_key <> path;
-- +tavmo StatementEnd

-- +tavmo Down
SELECT 1;
