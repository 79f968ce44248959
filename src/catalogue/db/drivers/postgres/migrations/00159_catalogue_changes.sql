-- The change counters of the SQLite catalogue (app locks, sign-in failure
-- counts), whose triggers move them there; here so every dialect has one
-- shape. Nothing moves them on this dialect: its servers read those rows
-- from the catalogue each time.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS catalogue_changes (
  id BIGINT PRIMARY KEY CHECK (id = 1),
  app_locks BIGINT NOT NULL DEFAULT 0,
  login_throttles BIGINT NOT NULL DEFAULT 0
);
INSERT INTO catalogue_changes (id) VALUES (1) ON CONFLICT (id) DO NOTHING;

-- +tavmo Down
DROP TABLE IF EXISTS catalogue_changes;
