-- App-page links count visits apart from downloads, and say what they are for.

-- +tavmo Up
ALTER TABLE shares ADD COLUMN IF NOT EXISTS visit_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE shares ADD COLUMN IF NOT EXISTS purpose_json TEXT;
-- +tavmo StatementBegin
UPDATE shares
SET visit_count = download_count,
    download_count = 0
WHERE plugin_id > 0 AND page_id <> '';
-- +tavmo StatementEnd

-- +tavmo Down
-- +tavmo StatementBegin
UPDATE shares
SET download_count = download_count + visit_count
WHERE plugin_id > 0 AND page_id <> '';
-- +tavmo StatementEnd
ALTER TABLE shares DROP COLUMN IF EXISTS purpose_json;
ALTER TABLE shares DROP COLUMN IF EXISTS visit_count;
