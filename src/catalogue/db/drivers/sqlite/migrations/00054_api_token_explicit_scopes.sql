-- An empty scope list used to mean everything; such tokens get the full list written out.

-- +tavmo Up
-- +tavmo StatementBegin
UPDATE api_tokens
SET scopes = 'read,write,delete,mcp,admin'
WHERE scopes IS NULL
   OR trim(scopes, ' ' || char(9) || char(10) || char(11) || char(12) || char(13)) = '';
-- +tavmo StatementEnd

-- +tavmo Down
SELECT 1;
