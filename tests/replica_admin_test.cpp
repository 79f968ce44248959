// Replication administration through the real executable: a WebDAV target
// of a private Apache with a password, its secret masked, kept and refused
// for a new address, a storage linked to it copied onto that Apache; no
// answer, log line or audit row of any route of the family carrying the
// password; rules applied to the next write without a restart, failure
// listings, repairs and folders against a local target; the duplicates
// report against sqlite3's own grouping; and a tenant's administrator
// confined to the tenant's duplicates and kept out of replication.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/crypto/hash.h"
#include "support/command.h"
#include "support/fm_server.h"
#include "support/storage_peers.h"

using tavmo::testproc::Answer;
using tavmo::testproc::FmServer;
using tavmo::testproc::Send;
namespace fs = std::filesystem;
namespace peers = tavmo::testpeers;

namespace {

using json = nlohmann::json;

json parsedAnswer(const Answer& a) { return json::parse(a.body, nullptr, false); }

Answer replicaCall(FmServer& srv, const std::string& cookie, const std::string& method, const std::string& path,
            const std::string& body = "") {
  return Send(srv.port(), method, path, cookie + (body.empty() ? "" : "Content-Type: application/json\r\n"), body);
}

template <class F>
bool waitFor(F&& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A private Apache serving served/ over WebDAV with a password.
struct davPeer {
  fs::path dir;
  std::string url, skip;
  explicit davPeer(const fs::path& w) : dir(w) {
    fs::create_directories(w / "served/backup");
    auto r = tavmo::testcmd::Run({"bash", peers::ScriptPath("apache-dav-private.sh"), "start", (w / "peer").string(),
                                  (w / "served").string(), peers::kDAVUser, peers::kDAVPassword});
    if (fs::exists(w / "peer/skip")) skip = peers::ReadTrimmed(w / "peer/skip");
    else if (!fs::exists(w / "peer/url")) skip = "apache-dav-private.sh wrote no url: " + r.out;
    else url = peers::ReadTrimmed(w / "peer/url");
  }
  ~davPeer() {
    (void)tavmo::testcmd::Run({"bash", peers::ScriptPath("apache-dav-private.sh"), "stop", (dir / "peer").string()});
  }
};

TEST(ReplicaAdmin, WebDAVTargetSecretStaysMaskedKeptAndOutOfEveryAnswerLogAndAudit) {
  FmServer srv("replica_admin_dav");
  davPeer dav(fs::path(srv.root()) / "dav");
  if (!dav.skip.empty()) GTEST_SKIP() << "Apache WebDAV cannot start: " << dav.skip;
  srv.Write("files/docs/a.txt", "alpha");
  srv.Write("files/docs/b.txt", "beta");
  srv.Start();
  std::string admin = srv.SignIn("admin");

  json config = {{"url", dav.url}, {"username", peers::kDAVUser}, {"password", peers::kDAVPassword}, {"root", "backup"}};
  Answer made = replicaCall(srv, admin, "POST", "/api/admin/replication-targets",
                     json{{"name", "dav"}, {"driver", "webdav"}, {"config", config}, {"enabled", false}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  json target = parsedAnswer(made);
  EXPECT_EQ(target["config"]["password"], "***");
  EXPECT_EQ(target["enabled"], true);
  std::string tid = std::to_string(target["id"].get<int64_t>());
  std::string one = "/api/admin/replication-targets/" + tid;

  // The configuration as read keeps the secret; a new address with the
  // mask is refused naming the password, and nothing changes.
  Answer same = replicaCall(srv, admin, "PATCH", one, json{{"config", target["config"]}}.dump());
  ASSERT_EQ(same.status, 200) << same.body;
  json moved = target["config"];
  moved["url"] = "http://127.0.0.1:9/dav/";
  Answer refused = replicaCall(srv, admin, "PATCH", one, json{{"config", moved}}.dump());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(parsedAnswer(refused)["error"], "SECRET_NEEDED");
  EXPECT_EQ(parsedAnswer(refused)["field"], "password");
  EXPECT_EQ(parsedAnswer(replicaCall(srv, admin, "GET", one))["config"]["url"], dav.url);

  // Linked through the storages API, the storage is copied onto Apache
  // with the kept password.
  std::string sid = srv.SQL("SELECT id FROM storages ORDER BY id LIMIT 1");
  Answer linked = replicaCall(srv, admin, "PATCH", "/api/admin/storages/" + sid, json{{"replica_target_id", std::stoll(tid)}}.dump());
  ASSERT_EQ(linked.status, 200) << linked.body;
  fs::path served = dav.dir / "served/backup";
  ASSERT_TRUE(waitFor([&] {
    for (const auto& e : fs::recursive_directory_iterator(served)) {
      if (e.path().filename() == "b.txt") return true;
    }
    return false;
  })) << srv.SQL("SELECT group_concat(path || ' ' || error_code || ' ' || error_msg, char(10)) FROM replica_failures")
      << srv.log();

  // Every route of the family, and what the log and the audit kept.
  struct route {
    const char* method;
    std::string path;
    std::string body;
  };
  const route routes[] = {
      {"GET", "/api/admin/replication-targets", ""},
      {"GET", one, ""},
      {"PATCH", one, json{{"name", "dav2"}, {"config", target["config"]}}.dump()},
      {"PATCH", one, json{{"config", moved}}.dump()},
      {"POST", "/api/admin/replication-targets", json{{"name", "dav"}, {"driver", "webdav"}, {"config", config}}.dump()},
      {"GET", "/api/admin/replica/rules/", ""},
      {"GET", "/api/admin/replica/failures/", ""},
      {"GET", "/api/admin/replica/failures/count", ""},
      {"POST", "/api/admin/replica/fix", "{}"},
      {"POST", "/api/admin/replica/fix-one", R"({"path":"docs/a.txt","op":"write","storage_id":)" + sid + "}"},
      {"GET", "/api/admin/replica/initial-copies", ""},
      {"POST", "/api/admin/replica/initial-copies/" + sid + "/restart", "{}"},
      {"GET", "/api/admin/replica/links", ""},
      {"PUT", "/api/admin/replica/links/" + sid, R"({"folder":"moved"})"},
      {"POST", "/api/admin/replica/report/run-now", "{}"},
      {"GET", "/api/admin/replica/report", ""},
      {"GET", "/api/admin/replica/settings", ""},
      {"GET", "/api/admin/duplicates", ""},
      {"DELETE", one, ""},
  };
  for (const auto& rt : routes) {
    Answer a = replicaCall(srv, admin, rt.method, rt.path, rt.body);
    EXPECT_LT(a.status, 500) << rt.method << " " << rt.path << ": " << a.body;
    EXPECT_EQ(a.body.find(peers::kDAVPassword), std::string::npos) << rt.method << " " << rt.path << ": " << a.body;
  }
  EXPECT_EQ(srv.log().find(peers::kDAVPassword), std::string::npos);
  std::string audit = srv.SQL("SELECT group_concat(action || ' ' || COALESCE(metadata_json, ''), char(10)) FROM audit_log");
  EXPECT_NE(audit.find("replication-targets.update"), std::string::npos) << audit;
  EXPECT_EQ(audit.find(peers::kDAVPassword), std::string::npos) << audit;
}

TEST(ReplicaAdmin, RulesFailuresFoldersAndReportAgainstALocalTarget) {
  FmServer srv("replica_admin_local");
  srv.Write("files/a/seed.txt", "seed");
  srv.Start();
  std::string admin = srv.SignIn("admin");
  std::string sid = srv.SQL("SELECT id FROM storages ORDER BY id LIMIT 1");
  std::string name = srv.SQL("SELECT name FROM storages ORDER BY id LIMIT 1");

  // Before anything replicates.
  EXPECT_EQ(replicaCall(srv, admin, "GET", "/api/admin/replica/report").status, 204);
  Answer none = replicaCall(srv, admin, "POST", "/api/admin/replica/fix", "{}");
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(parsedAnswer(none)["error"], "no replica configured");
  Answer copy = replicaCall(srv, admin, "POST", "/api/admin/replica/rules/", R"({"path_pattern":"a/*.txt","mode":"copy"})");
  EXPECT_EQ(copy.status, 400);
  EXPECT_EQ(parsedAnswer(copy)["error"], R"(invalid mode "copy" (mirror | append_only | skip))");
  for (int i = 0; i < 150; ++i) {
    srv.SQL("INSERT INTO replica_failures (storage_id, path, op, error_code, error_msg) VALUES (" + sid + ", 'gone/" +
            std::to_string(i) + "', 'write', 'E', 'down')");
  }
  json page = parsedAnswer(replicaCall(srv, admin, "GET", "/api/admin/replica/failures/?limit=5000"));
  EXPECT_EQ(page["items"].size(), 100u);
  EXPECT_EQ(page["limit"], 5000);
  EXPECT_EQ(page["total"], 150);
  srv.SQL("DELETE FROM replica_failures");

  fs::path replica = fs::path(srv.root()) / "replica";
  fs::create_directories(replica);
  Answer t = replicaCall(srv, admin, "POST", "/api/admin/replication-targets",
                  json{{"name", "mirror"}, {"driver", "local"}, {"config", {{"path", replica.string()}}}}.dump());
  ASSERT_EQ(t.status, 201) << t.body;
  int64_t tid = parsedAnswer(t)["id"];
  ASSERT_EQ(replicaCall(srv, admin, "PATCH", "/api/admin/storages/" + sid, json{{"replica_target_id", tid}}.dump()).status, 200);
  auto onReplica = [&](const std::string& rel) {
    for (const auto& e : fs::recursive_directory_iterator(replica)) {
      std::string p = e.path().generic_string();
      if (p.size() >= rel.size() && p.compare(p.size() - rel.size(), rel.size(), rel) == 0) return true;
    }
    return false;
  };
  ASSERT_TRUE(waitFor([&] { return onReplica("a/seed.txt"); })) << srv.log();

  // A skip rule takes effect on the next write, without a restart.
  Answer skip = replicaCall(srv, admin, "POST", "/api/admin/replica/rules/", R"({"path_pattern":"a/*.txt","mode":"skip","enabled":true})");
  ASSERT_EQ(skip.status, 200) << skip.body;
  auto save = [&](const std::string& path) {
    return replicaCall(srv, admin, "POST", "/api/files/save-text",
                json{{"path", name + "://" + path}, {"content", "new " + path}}.dump());
  };
  ASSERT_LT(save("a/skipped.txt").status, 300);
  ASSERT_LT(save("b/kept.txt").status, 300);
  ASSERT_TRUE(waitFor([&] { return onReplica("b/kept.txt"); })) << srv.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(onReplica("a/skipped.txt"));

  // An append-only rule takes effect on the next delete: the replica keeps
  // the copy while a delete outside the rule still goes through. The write
  // after both deletes reaching the replica shows they were handled.
  ASSERT_LT(save("c/gone.txt").status, 300);
  ASSERT_TRUE(waitFor([&] { return onReplica("c/gone.txt"); })) << srv.log();
  Answer keep = replicaCall(srv, admin, "POST", "/api/admin/replica/rules/",
                     R"({"path_pattern":"b/**","mode":"append_only","enabled":true})");
  ASSERT_EQ(keep.status, 200) << keep.body;
  auto remove = [&](const std::string& folder, const std::string& file) {
    return replicaCall(srv, admin, "POST", "/api/files/manager?q=delete",
                json{{"path", name + "://" + folder}, {"items", {{{"path", name + "://" + folder + "/" + file}}}}}.dump());
  };
  ASSERT_EQ(remove("b", "kept.txt").status, 200);
  ASSERT_EQ(remove("c", "gone.txt").status, 200);
  ASSERT_LT(save("d/after.txt").status, 300);
  ASSERT_TRUE(waitFor([&] { return onReplica("d/after.txt") && !onReplica("c/gone.txt"); })) << srv.log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(onReplica("b/kept.txt")) << "an append-only delete reached the replica";
  EXPECT_FALSE(fs::exists(fs::path(srv.root()) / "files/b/kept.txt"));

  // Folders: empty refused, another storage's folder taken.
  Answer empty = replicaCall(srv, admin, "PUT", "/api/admin/replica/links/" + sid, R"({"folder":""})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(parsedAnswer(empty)["error"], "folder required");
  srv.SQL(FmServer::StorageRow("other", fs::path(srv.root()) / "other", false));
  fs::create_directories(fs::path(srv.root()) / "other");
  std::string other = srv.SQL("SELECT id FROM storages WHERE name='other'");
  ASSERT_EQ(replicaCall(srv, admin, "PATCH", "/api/admin/storages/" + other, json{{"replica_target_id", tid}}.dump()).status, 200);
  json links = parsedAnswer(replicaCall(srv, admin, "GET", "/api/admin/replica/links"));
  std::string mine;
  for (const auto& l : links["items"]) {
    if (std::to_string(l["storage_id"].get<int64_t>()) == sid) mine = l["folder"];
  }
  ASSERT_FALSE(mine.empty()) << links.dump();
  Answer taken = replicaCall(srv, admin, "PUT", "/api/admin/replica/links/" + other, json{{"folder", mine}}.dump());
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(parsedAnswer(taken)["error"], "replica: another storage on this target already uses that folder");

  // A report made now is read back; a schedule the server cannot read is
  // refused and nothing is stored.
  ASSERT_EQ(replicaCall(srv, admin, "POST", "/api/admin/replica/report/run-now", "{}").status, 200);
  EXPECT_EQ(replicaCall(srv, admin, "GET", "/api/admin/replica/report").status, 200);
  EXPECT_EQ(replicaCall(srv, admin, "PATCH", "/api/admin/replica/settings", R"({"report_cron":"0 3 * * * *","report_enabled":true})").status, 400);
  EXPECT_EQ(parsedAnswer(replicaCall(srv, admin, "GET", "/api/admin/replica/settings"))["report_enabled"], false);
}

TEST(ReplicaAdmin, DuplicatesAgreeWithSqlite) {
  FmServer srv("replica_admin_dups");
  for (int i = 0; i < 3; ++i) srv.Write("files/ten/" + std::to_string(i) + ".txt", std::string(10, 'x'));
  for (int i = 0; i < 2; ++i) srv.Write("files/hundred/" + std::to_string(i) + ".bin", std::string(100, 'y'));
  srv.Write("files/lone.bin", std::string(100, 'z'));
  srv.Start();
  std::string admin = srv.SignIn("admin");
  ASSERT_TRUE(waitFor([&] { return srv.SQL("SELECT count(*) FROM nodes WHERE type='file'") == "6"; })) << srv.log();
  srv.SQL("UPDATE nodes SET etag='t' || size WHERE type='file' AND name <> 'lone.bin'");
  srv.SQL("UPDATE nodes SET etag='other' WHERE name = 'lone.bin'");

  json j = parsedAnswer(replicaCall(srv, admin, "GET", "/api/admin/duplicates"));
  ASSERT_EQ(j["groups"].size(), 2u) << j.dump();
  EXPECT_EQ(j["groups"][0]["size"], 100);
  EXPECT_EQ(j["groups"][0]["total_waste"], 100);
  EXPECT_EQ(j["total_copies"], 3);
  EXPECT_EQ(j["total_waste"], 120);
  std::string ref = srv.SQL(
      "SELECT group_concat(size || ':' || n, ',') FROM (SELECT size, etag, count(*) AS n FROM nodes WHERE type='file' "
      "AND deleted_at IS NULL GROUP BY size, etag HAVING count(*) > 1 ORDER BY (count(*) - 1) * size DESC)");
  std::string ours;
  for (const auto& g : j["groups"]) {
    ours += (ours.empty() ? "" : ",") + std::to_string(g["size"].get<int64_t>()) + ":" + std::to_string(g["count"].get<int>());
  }
  EXPECT_EQ(ours, ref);
}

// A tenant's administrator sees the duplicates of the tenant's storages
// only (a pair with one copy elsewhere is no group of the tenant's, and
// the totals count only what is shown) and none of replication.
TEST(ReplicaAdmin, ATenantsAdministratorSeesItsOwnDuplicatesAndNoReplication) {
  FmServer srv("replica_admin_tenant");
  for (int i = 0; i < 2; ++i) srv.Write("files/pair/" + std::to_string(i) + ".txt", std::string(10, 'p'));
  for (int i = 0; i < 3; ++i) srv.Write("acme/three/" + std::to_string(i) + ".txt", std::string(10, 'a'));
  srv.Write("files/big.bin", std::string(100, 'b'));
  srv.Write("acme/big.bin", std::string(100, 'b'));
  srv.Start({FmServer::StorageRow("Acme", fs::path(srv.root()) / "acme", false),
             "INSERT INTO providers (slug, name) VALUES ('acme', 'Acme')",
             "INSERT INTO provider_storages (provider_id, storage_id) SELECT p.id, s.id FROM providers p, storages s "
             "WHERE p.slug = 'acme' AND s.name = 'Acme'",
             "INSERT INTO users (email, username, password_hash, role, provider_id, enabled) SELECT 'boss@acme.test', "
             "'boss', '', 'admin', id, 1 FROM providers WHERE slug = 'acme'",
             "INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', '" +
                 tavmo::crypto::Sha256Hex("acme-boss-token") + "', 'read,write,delete,admin' FROM users WHERE "
                 "email = 'boss@acme.test'"},
            {"TAVMO_MULTI_TENANT=true", "TAVMO_TENANT_DOMAIN=tenants.test"});
  std::string root = srv.SignIn("admin");
  // The tenant's administrator acts through an API token.
  std::string boss = "Authorization: Bearer acme-boss-token\r\n";
  srv.List(root, "Acme://three");
  srv.List(root, "Acme://");
  srv.List(root, "Files://pair");
  ASSERT_TRUE(waitFor([&] { return srv.SQL("SELECT count(*) FROM nodes WHERE type='file'") == "7"; })) << srv.log();
  // Equal bodies get equal tags, as a backend with content tags gives them.
  srv.SQL("UPDATE nodes SET etag = 't' || size WHERE type = 'file'");

  auto groups = [](const json& j) {
    std::string out;
    for (const auto& g : j["groups"]) {
      out += (out.empty() ? "" : " ") + g["key"].get<std::string>() + "x" + std::to_string(g["count"].get<int>());
    }
    return out;
  };
  json all = parsedAnswer(replicaCall(srv, root, "GET", "/api/admin/duplicates"));
  EXPECT_EQ(groups(all), "100-t100x2 10-t10x5") << all.dump();
  EXPECT_EQ(all["total_waste"], 140);
  json own = parsedAnswer(replicaCall(srv, boss, "GET", "/api/admin/duplicates"));
  EXPECT_EQ(groups(own), "10-t10x3") << own.dump();
  EXPECT_EQ(own["total_copies"], 2);
  EXPECT_EQ(own["total_waste"], 20);
  for (const auto& n : own["groups"][0]["nodes"]) {
    EXPECT_EQ(n["storage_id"].get<int64_t>(), std::stoll(srv.SQL("SELECT id FROM storages WHERE name = 'Acme'")));
  }

  const std::pair<const char*, const char*> refused[] = {
      {"GET", "/api/admin/replication-targets"},
      {"POST", "/api/admin/replication-targets"},
      {"GET", "/api/admin/replica/rules/"},
      {"GET", "/api/admin/replica/failures/"},
      {"POST", "/api/admin/replica/fix"},
      {"GET", "/api/admin/replica/settings"},
  };
  for (const auto& [method, path] : refused) {
    Answer a = replicaCall(srv, boss, method, path, std::string(method) == "GET" ? "" : "{}");
    EXPECT_EQ(a.status, 403) << method << " " << path << ": " << a.body;
    EXPECT_EQ(parsedAnswer(a).value("error", ""), "supertenant_only") << method << " " << path << ": " << a.body;
    EXPECT_NE(replicaCall(srv, root, method, path, std::string(method) == "GET" ? "" : "{}").status, 403)
        << "the operator refused at " << method << " " << path;
  }
}

}  // namespace
