-- Bot-check marks shared by server processes.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS captcha_marks (
  mark_key TEXT PRIMARY KEY,
  expires_at BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_captcha_marks_expires ON captcha_marks (expires_at);

-- +tavmo Down
DROP INDEX IF EXISTS idx_captcha_marks_expires;
DROP TABLE IF EXISTS captcha_marks;
