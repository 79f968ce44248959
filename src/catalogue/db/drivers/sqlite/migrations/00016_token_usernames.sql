-- Names an API token may act under, and which of them made a share.

-- +tavmo Up
ALTER TABLE api_tokens ADD COLUMN usernames TEXT NOT NULL DEFAULT '';
ALTER TABLE shares ADD COLUMN created_via TEXT NOT NULL DEFAULT '';

-- +tavmo Down
ALTER TABLE shares DROP COLUMN created_via;
ALTER TABLE api_tokens DROP COLUMN usernames;
