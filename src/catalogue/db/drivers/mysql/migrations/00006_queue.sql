-- Persistent job queue.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS ops_queue (
  id VARCHAR(255) COLLATE utf8mb4_bin NOT NULL PRIMARY KEY,
  type VARCHAR(255) NOT NULL,
  payload MEDIUMTEXT NOT NULL DEFAULT ('{}'),
  status VARCHAR(255) NOT NULL DEFAULT 'pending',
  priority BIGINT NOT NULL DEFAULT 0,
  attempts BIGINT NOT NULL DEFAULT 0,
  max_attempts BIGINT NOT NULL DEFAULT 3,
  last_error MEDIUMTEXT,
  enqueued_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  started_at DATETIME(6),
  finished_at DATETIME(6),
  not_before DATETIME(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_ops_queue_status_pri_at ON ops_queue (status, priority DESC, enqueued_at);
CREATE INDEX IF NOT EXISTS idx_ops_queue_type_status ON ops_queue (type, status);
CREATE INDEX IF NOT EXISTS idx_ops_queue_finished_at ON ops_queue (finished_at);

-- +tavmo Down
DROP INDEX IF EXISTS idx_ops_queue_finished_at ON ops_queue;
DROP INDEX IF EXISTS idx_ops_queue_type_status ON ops_queue;
DROP INDEX IF EXISTS idx_ops_queue_status_pri_at ON ops_queue;
DROP TABLE IF EXISTS ops_queue;
