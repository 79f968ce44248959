-- An empty scope list used to mean everything; such tokens get the full list written out.

-- +tavmo Up
-- +tavmo StatementBegin
UPDATE api_tokens
SET scopes = 'read,write,delete,mcp,admin'
WHERE scopes IS NULL
   OR TRIM(REPLACE(REPLACE(REPLACE(REPLACE(REPLACE(scopes, CHAR(9), ''), CHAR(10), ''), CHAR(11), ''), CHAR(12), ''), CHAR(13), '')) = '';
-- +tavmo StatementEnd

-- +tavmo Down
SELECT 1;
