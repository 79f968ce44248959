-- The change counters of the SQLite catalogue (app locks, sign-in failure
-- counts), whose triggers move them there; here so every dialect has one
-- shape. Nothing moves them on this dialect: its servers read those rows
-- from the catalogue each time.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS catalogue_changes (
  id BIGINT NOT NULL PRIMARY KEY CHECK (id = 1),
  app_locks BIGINT NOT NULL DEFAULT 0,
  login_throttles BIGINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
INSERT IGNORE INTO catalogue_changes (id) VALUES (1);

-- +tavmo Down
DROP TABLE IF EXISTS catalogue_changes;
