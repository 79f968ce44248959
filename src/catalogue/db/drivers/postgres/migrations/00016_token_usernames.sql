-- Names an API token may act under, and which of them made a share.

-- +tavmo Up
ALTER TABLE api_tokens ADD COLUMN IF NOT EXISTS usernames TEXT NOT NULL DEFAULT '';
ALTER TABLE shares ADD COLUMN IF NOT EXISTS created_via TEXT NOT NULL DEFAULT '';

-- +tavmo Down
ALTER TABLE shares DROP COLUMN IF EXISTS created_via;
ALTER TABLE api_tokens DROP COLUMN IF EXISTS usernames;
