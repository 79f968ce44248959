-- Where a queued copy or move stands: the next source and the target chosen
-- for the source in hand, so that a restart resumes there.

-- +tavmo Up
ALTER TABLE pending_ops ADD COLUMN IF NOT EXISTS cursor_json TEXT;

-- +tavmo Down
ALTER TABLE pending_ops DROP COLUMN IF EXISTS cursor_json;
