-- Whether an API token is a person's own or an integration's.

-- +tavmo Up
ALTER TABLE api_tokens ADD COLUMN IF NOT EXISTS kind TEXT NOT NULL DEFAULT 'app';

-- +tavmo Down
ALTER TABLE api_tokens DROP COLUMN IF EXISTS kind;
