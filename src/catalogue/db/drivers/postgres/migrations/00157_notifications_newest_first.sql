-- A person's bell reads the rows of one recipient, or the broadcasts
-- (no recipient), newest first, page by page: with this index each page is
-- read in order instead of sorting every row of the recipient first.

-- +tavmo Up
CREATE INDEX IF NOT EXISTS idx_notifications_user_created ON notifications (user_id, created_at DESC, id DESC);

-- +tavmo Down
DROP INDEX IF EXISTS idx_notifications_user_created;
