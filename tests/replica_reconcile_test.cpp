// Reconciliation through the real executable: 2,500 failure rows of files
// the primary holds and the replica lost are each queued once by "fix
// all", a second pass queues nothing new while they wait, and the retries
// bring the replica back to the primary's content and resolve every row.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/command.h"
#include "support/fm_server.h"

using tavmo::testproc::Answer;
using tavmo::testproc::FmServer;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;

bool reconcileWaitFor(const std::function<bool()>& pred, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

TEST(ReplicaReconcile, EachFailureIsQueuedOnceAndTheRetriesRepairTheReplica) {
  if (!tavmo::testcmd::Have("diff")) GTEST_SKIP() << "diff is not installed";
  constexpr int kFiles = 2500;
  FmServer srv("replica_reconcile");
  for (int i = 0; i < kFiles; ++i)
    srv.Write("files/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt", "body " + std::to_string(i));
  const fs::path replica = srv.root() / "replica";
  fs::create_directories(replica);
  srv.Start({"INSERT INTO replication_targets (name, driver, config_json, mode, enabled) VALUES ('r', 'local', "
             "'{\"path\":\"" + replica.string() + "\"}', 'async', 1)",
             "UPDATE storages SET replica_target_id = 1 WHERE id = 1"});
  const std::string admin = srv.SignIn("admin");
  ASSERT_TRUE(reconcileWaitFor([&] { return srv.SQL("SELECT phase FROM replica_initial_copies") == "done"; },
                      std::chrono::seconds(120)))
      << srv.SQL("SELECT phase || '|' || copied_files || '|' || last_error FROM replica_initial_copies") << srv.log();

  // The replica loses every file; each has an open failure row.
  for (int d = 0; d < 20; ++d) fs::remove_all(replica / "Files" / ("d" + std::to_string(d)));
  ASSERT_EQ(srv.SQL("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < " +
                    std::to_string(kFiles) +
                    ") INSERT INTO replica_failures (storage_id, path, op, error_code, error_msg) SELECT 1, 'd' || "
                    "(i % 20) || '/f' || i || '.txt', 'write', 'REPLICA_WRITE_FAIL', 'lost' FROM n"),
            "");
  ASSERT_EQ(srv.SQL("SELECT count(*) FROM replica_failures WHERE resolved_at IS NULL"), std::to_string(kFiles));

  auto fix = [&] {
    Answer a = tavmo::testproc::SendAsWithin(300, srv.port(), "127.0.0.1:" + std::to_string(srv.port()), "POST",
                                             "/api/admin/replica/fix", admin + "Content-Type: application/json\r\n", "{}");
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body, nullptr, false);
  };
  json first = fix();
  EXPECT_EQ(first["queued"], kFiles) << first;
  EXPECT_EQ(first["already_queued"], 0) << first;
  // While the retries wait, are being taken by a worker or run, a second
  // pass adds none of them: each row is still queued, running or resolved.
  json second = fix();
  EXPECT_EQ(second["queued"], 0) << second;
  std::string resolvedThen = srv.SQL("SELECT count(*) FROM replica_failures WHERE resolved_at IS NOT NULL");
  EXPECT_LE(second["already_queued"].get<int>(), kFiles) << second;
  EXPECT_GE(second["queued"].get<int>() + second["already_queued"].get<int>() + std::stoi(resolvedThen), kFiles)
      << second << " " << resolvedThen;

  ASSERT_TRUE(reconcileWaitFor([&] { return srv.SQL("SELECT count(*) FROM replica_failures WHERE resolved_at IS NULL") == "0"; },
                      std::chrono::seconds(180)))
      << srv.SQL("SELECT count(*) FROM replica_failures WHERE resolved_at IS NULL") << " left; "
      << srv.SQL("SELECT group_concat(status || ' ' || COALESCE(last_error, ''), char(10)) FROM (SELECT * FROM "
                 "ops_queue WHERE type = 'replica_retry' AND status <> 'done' LIMIT 5)");
  EXPECT_EQ(srv.SQL("SELECT max(attempts) FROM replica_failures"), "1") << "a retry failed on its way";
  auto d = tavmo::testcmd::Run({"diff", "-r", "-x", ".tavmo-trash", "-x", ".versions", (srv.root() / "files").string(),
                                (replica / "Files").string()});
  EXPECT_EQ(d.code, 0) << d.out.substr(0, 2000);
  // Nothing is left to repair.
  json third = fix();
  EXPECT_EQ(third["queued"], 0) << third;
  EXPECT_EQ(third["already_queued"], 0) << third;
}

}  // namespace
