-- An empty scope list used to mean everything; such tokens get the full list written out.

-- +tavmo Up
-- +tavmo StatementBegin
UPDATE api_tokens
SET scopes = 'read,write,delete,mcp,admin'
WHERE scopes IS NULL
   OR btrim(scopes, ' ' || chr(9) || chr(10) || chr(11) || chr(12) || chr(13)) = '';
-- +tavmo StatementEnd

-- +tavmo Down
SELECT 1;
