-- The counter table of the SQLite catalogue, whose triggers move it with
-- every change to what a sign-in check reads; here so every dialect has one
-- shape. Nothing moves it on this dialect: its servers read each sign-in
-- from the catalogue.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS signin_changes (
  id BIGINT NOT NULL PRIMARY KEY CHECK (id = 1),
  n BIGINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
INSERT IGNORE INTO signin_changes (id, n) VALUES (1, 0);

-- +tavmo Down
DROP TABLE IF EXISTS signin_changes;
