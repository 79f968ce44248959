-- +tavmo Up
INSERT INTO accounts (name) VALUES ('admin');

-- +tavmo Down
DELETE FROM accounts WHERE name = 'admin';
