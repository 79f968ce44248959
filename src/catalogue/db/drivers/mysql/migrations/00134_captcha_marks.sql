-- Bot-check marks shared by server processes.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS captcha_marks (
  mark_key VARCHAR(255) COLLATE utf8mb4_bin NOT NULL PRIMARY KEY,
  expires_at BIGINT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_captcha_marks_expires ON captcha_marks (expires_at);

-- +tavmo Down
DROP INDEX IF EXISTS idx_captcha_marks_expires ON captcha_marks;
DROP TABLE IF EXISTS captcha_marks;
