-- Desktop pairings get the comment level; a list that already names one keeps it.

-- +tavmo Up
-- +tavmo StatementBegin
UPDATE api_tokens
SET scopes = scopes || ',comments:rw'
WHERE source = 'desktop'
  AND trim(scopes) <> ''
  AND (',' || scopes || ',') NOT LIKE '%,comments:%';
-- +tavmo StatementEnd

-- +tavmo Down
SELECT 1;
