// The file operations API of the real executable over two local storages on
// real folders: copies queued, followed and cancelled, with their checks;
// download restrictions that copies and moves may not lift; and a move of
// 10,000 files between the storages killed half way.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/catalogue_sql.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using testproc::Answer;

constexpr const char* kOpsPassword = "file-ops-password-1";

class FileOpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new fs::path(testproc::FreshDir("file_ops"));
    for (const char* d : {"data", "team/docs", "team/private", "team/public", "team/inbox", "other", "frozen", "shelf"}) {
      fs::create_directories(*work_ / d);
    }
    std::ofstream(*work_ / "team/docs/report.txt") << "the quarterly report\n";
    std::ofstream(*work_ / "team/private/secret.txt") << "not for download\n";
    std::ofstream(*work_ / "frozen/kept.txt") << "never changes here\n";
    std::ofstream(*work_ / "shelf/looked-at.txt") << "bob may only look\n";
    start();
    stop();
    for (auto [name, dir] : {std::pair{"team", "team"}, std::pair{"other", "other"}}) {
      sql("INSERT INTO storages (name, driver, mount_path, config_json) VALUES (?, 'local', ?, ?)",
          {name, std::string("/") + name, nlohmann::json{{"path", (*work_ / dir).string()}}.dump()});
    }
    sql("INSERT INTO storages (name, driver, mount_path, config_json, read_only) VALUES ('frozen', 'local', "
        "'/frozen', ?, 1)",
        {nlohmann::json{{"path", (*work_ / "frozen").string()}}.dump()});
    // shelf: per-path grants on; bob may view it, ann may edit it.
    sql("INSERT INTO storages (name, driver, mount_path, config_json, rbac_enabled) VALUES ('shelf', 'local', "
        "'/shelf', ?, 1)",
        {nlohmann::json{{"path", (*work_ / "shelf").string()}}.dump()});
    // ann: a user whose role withholds downloads in team://private; bob: a
    // plain user.
    for (const char* who : {"ann", "bob", "cara"}) {
      sql("INSERT INTO users (email, username, password_hash, role, provider_id, enabled, locale) SELECT ?, ?, "
          "password_hash, 'user', provider_id, 1, '' FROM users WHERE email = 'root@ops.test'",
          {std::string(who) + "@ops.test", who});
    }
    sql("INSERT INTO file_grants (storage_id, path_prefix, is_dir, user_id, level) SELECT s.id, '', 1, u.id, "
        "CASE u.username WHEN 'bob' THEN 'viewer' ELSE 'editor' END FROM storages s, users u WHERE s.name = 'shelf' "
        "AND u.username IN ('ann', 'bob')");
    std::string team = sql("SELECT id FROM storages WHERE name = 'team'");
    sql("INSERT INTO permission_rules (name, enabled, permissions_json, effects_json, conditions_json) VALUES "
        "('no private downloads', 1, ?, '{\"files.download\":\"deny\"}', ?)",
        {R"(["files.download","files.create","files.modify","files.rename","files.move","files.delete"])",
         nlohmann::json{{"storage_ids", {std::stoll(team)}}, {"paths", {"private"}}}.dump()});
    sql("INSERT INTO user_custom_roles (user_id, role_id) SELECT u.id, r.id FROM users u, permission_rules r "
        "WHERE u.email = 'ann@ops.test' AND r.name = 'no private downloads'");
    // cara may make file requests in team://inbox but not create files
    // there herself.
    sql("INSERT INTO permission_rules (name, enabled, permissions_json, effects_json, conditions_json) VALUES "
        "('no new files in the inbox', 1, ?, '{\"files.create\":\"deny\"}', ?)",
        {R"(["files.download","files.create","share.links","share.upload_links"])",
         nlohmann::json{{"storage_ids", {std::stoll(team)}}, {"paths", {"inbox"}}}.dump()});
    sql("INSERT INTO user_custom_roles (user_id, role_id) SELECT u.id, r.id FROM users u, permission_rules r "
        "WHERE u.email = 'cara@ops.test' AND r.name = 'no new files in the inbox'");
    start();
    admin_ = new std::string(signIn("root@ops.test"));
    ann_ = new std::string(signIn("ann@ops.test"));
    bob_ = new std::string(signIn("bob@ops.test"));
    cara_ = new std::string(signIn("cara@ops.test"));
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
    if (work_) fs::remove_all(*work_);
    delete work_;
    for (auto* s : {admin_, ann_, bob_, cara_}) delete s;
  }
  static void start() {
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kOpsPassword,
                                    "TAVMO_ADMIN_EMAIL=root@ops.test"};
    proc_ = new testproc::Process(TAVMO_BIN, testproc::Options{env, {"serve"}, "file_ops", std::nullopt,
                                                               *work_ / "data"});
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Log();
  }
  static void stop(int sig = SIGTERM) {
    proc_->Signal(sig);
    ASSERT_TRUE(proc_->Exited(60s)) << proc_->Log();
    delete proc_;
    proc_ = nullptr;
  }
  static std::string sql(const std::string& q, const std::vector<std::string>& args = {}) {
    std::string out = testproc::CatalogueSQL(*work_ / "data/instance.sqlite", q, args);
    EXPECT_EQ(out.rfind("error", 0), std::string::npos) << q << ": " << out;
    return out;
  }
  static std::string signIn(const std::string& email) {
    auto a = testproc::Send(proc_->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                            nlohmann::json{{"email", email}, {"password", kOpsPassword}}.dump());
    EXPECT_EQ(a.status, 200) << email << ": " << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return "Cookie: tavmo_session=" + (j.contains("token") ? j["token"].get<std::string>() : "") + "\r\n";
  }
  static Answer call(const std::string& method, const std::string& path, const std::string* who,
                     const nlohmann::json& body = nullptr) {
    std::string text = body.is_null() ? "" : body.dump();
    return testproc::Send(proc_->port(), method, path,
                          *who + (text.empty() ? "" : "Content-Type: application/json\r\n"), text);
  }
  static nlohmann::json json(const Answer& a) { return nlohmann::json::parse(a.body, nullptr, false); }
  // Follows an operation until it ends; its last record.
  static nlohmann::json await(int64_t id, const std::string* who, std::chrono::seconds limit = 60s) {
    nlohmann::json op;
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      auto polled = call("GET", "/api/files/ops/" + std::to_string(id), who);
      op = json(polled);
      if (!op.is_object()) {
        // A poll a loaded server did not answer is asked again; the last
        // one is what a failure shows.
        op = {{"poll_status", polled.status}, {"poll_body", polled.body}};
        std::this_thread::sleep_for(50ms);
        continue;
      }
      std::string st = op.value("status", "");
      if (st != "pending" && st != "running" && st != "cancelling") break;
      std::this_thread::sleep_for(50ms);
    }
    return op;
  }
  // Restarts the server and waits for the scans of both storages.
  static void restartScanned() {
    std::string runs = sql("SELECT COALESCE(MAX(id), 0) FROM sync_runs");
    stop();
    start();
    for (int i = 0; i < 3000; i++) {
      if (sql("SELECT COUNT(*) FROM sync_runs WHERE id > ? AND finished_at IS NOT NULL", {runs}) ==
          sql("SELECT COUNT(*) FROM storages"))
        break;
      std::this_thread::sleep_for(20ms);
    }
    admin_->assign(signIn("root@ops.test"));
  }
  // Live catalogue rows of a storage below a folder (rooted path).
  static int liveRowsUnder(const char* storage, const std::string& folder) {
    return std::stoi(sql("SELECT COUNT(*) FROM nodes n JOIN storages s ON s.id = n.storage_id WHERE s.name = ? AND "
                         "n.deleted_at IS NULL AND substr(n.path, 1, ?) = ?",
                         {storage, std::to_string(folder.size() + 1), folder + "/"}));
  }
  static bool same(const fs::path& a, const fs::path& b) {
    return std::system(("cmp -s '" + a.string() + "' '" + b.string() + "'").c_str()) == 0;
  }
  // Copies source into target as who; the copy must end "ok" with the
  // file at landed equal to the one at from.
  static void copiedEqual(const std::string* who, const std::string& source, const std::string& target,
                          const fs::path& from, const fs::path& landed) {
    auto a = call("POST", "/api/files/copy", who, {{"source", {source}}, {"target", target}});
    ASSERT_EQ(a.status, 202) << a.body;
    EXPECT_EQ(await(json(a)["op"]["id"], who)["status"], "ok") << source;
    EXPECT_TRUE(same(from, landed)) << landed;
  }

  static inline fs::path* work_ = nullptr;
  static inline testproc::Process* proc_ = nullptr;
  static inline std::string *admin_ = nullptr, *ann_ = nullptr, *bob_ = nullptr, *cara_ = nullptr;
};

TEST_F(FileOpsTest, CopiesAreQueuedCheckedWatchedAndCancelled) {
  auto copy = call("POST", "/api/files/copy", ann_,
                   {{"source", {"team://docs/report.txt"}}, {"target", "team://public"}, {"name", "copied.txt"}});
  ASSERT_EQ(copy.status, 202) << copy.body;
  int64_t id = json(copy)["op"]["id"];
  EXPECT_EQ(json(copy)["op"]["dest"], "public/copied.txt");
  auto done = await(id, ann_);
  EXPECT_EQ(done["status"], "ok") << done << proc_->Log();
  EXPECT_TRUE(same(*work_ / "team/docs/report.txt", *work_ / "team/public/copied.txt"));

  struct refusal {
    const char* path;
    nlohmann::json body;
    int status;
    const char* error;
    const char* code;
  } refusals[] = {
      {"/api/files/copy",
       {{"source", {"team://docs/report.txt"}}, {"target", "team://public"}, {"name", std::string(256, 'n')}},
       400, "name is longer than 255 bytes", ""},
      {"/api/files/copy", {{"source", {"team://docs/report.txt"}}, {"target", "team://public"}, {"name", "a/b"}}, 400,
       "name must be a single path segment", ""},
      {"/api/files/ops", {{"kind", "rename"}, {"storage_id", 1}, {"sources", {"docs/report.txt"}}, {"dest", "x"}},
       400, "bad_kind", "BAD_KIND"},
      {"/api/files/ops", {{"kind", "copy"}, {"storage_id", 1}, {"sources", {"team://docs/report.txt"}}, {"dest", "x/"}},
       400, "bad path: team://docs/report.txt", "BAD_PATH"},
      {"/api/files/move", {{"source", {"team://docs/report.txt", "other://x"}}, {"target", "team://public"}}, 400,
       "sources span multiple adapters", ""},
      {"/api/files/move",
       {{"source", {"team://docs/report.txt", "team://private/secret.txt"}}, {"target", "team://public"}, {"name", "b"}},
       400, "name needs a copy or move of exactly one source into a target", ""},
      {"/api/files/copy", {{"source", {"team://"}}, {"target", "team://public"}}, 400, "bad source path", ""},
      {"/api/files/move", {{"source", {"team://docs"}}, {"target", "team://docs"}}, 400, "into_itself", "INTO_ITSELF"},
      {"/api/files/copy", {{"source", {"team://docs/report.txt"}}, {"target", "team://a/../../x"}}, 400,
       "bad target path", ""},
  };
  for (const auto& r : refusals) {
    auto a = call("POST", r.path, ann_, r.body);
    EXPECT_EQ(a.status, r.status) << r.path << " " << r.body << ": " << a.body;
    EXPECT_EQ(json(a).value("error", ""), r.error) << a.body;
    if (*r.code) {
      EXPECT_EQ(json(a).value("code", ""), r.code) << a.body;
    }
  }
  // 255 bytes are a name.
  auto longest = call("POST", "/api/files/copy", ann_,
                      {{"source", {"team://docs/report.txt"}}, {"target", "team://public"}, {"name", std::string(255, 'n')}});
  EXPECT_EQ(longest.status, 202) << longest.body;
  if (longest.status == 202) {
    (void)await(json(longest)["op"]["id"], ann_);
  }

  // Another user's operation is unknown to bob, in status, cancel and list.
  auto other = call("GET", "/api/files/ops/" + std::to_string(id), bob_);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(json(other)["error"], "unknown op");
  EXPECT_EQ(call("POST", "/api/files/ops/" + std::to_string(id) + "/cancel", bob_).status, 404);
  const nlohmann::json bobs = json(call("GET", "/api/files/ops", bob_));
  const nlohmann::json anns = json(call("GET", "/api/files/ops", ann_));
  for (const auto& op : bobs["ops"]) EXPECT_NE(op["id"], id);
  bool listed = false;
  for (const auto& op : anns["ops"]) listed = listed || op["id"] == id;
  EXPECT_TRUE(listed) << anns;

  auto finished = call("POST", "/api/files/ops/" + std::to_string(id) + "/cancel", ann_);
  EXPECT_EQ(finished.status, 409) << finished.body;
  EXPECT_EQ(json(finished)["code"], "FINISHED");
  EXPECT_EQ(json(finished)["error"], "finished");
}

TEST_F(FileOpsTest, CopiesAndMovesDoNotLiftADownloadRestriction) {
  // ann sees private/secret.txt but may not download it there.
  EXPECT_EQ(call("GET", "/api/files/manager?q=download&path=team://private/secret.txt", ann_).status, 403);
  for (const char* verb : {"copy", "move"}) {
    auto a = call("POST", std::string("/api/files/") + verb, ann_,
                  {{"source", {"team://private/secret.txt"}}, {"target", "team://public"}});
    EXPECT_EQ(a.status, 403) << verb << ": " << a.body;
    EXPECT_EQ(json(a)["error"], "permission_denied") << a.body;
    EXPECT_EQ(json(a)["permission"], "files.download") << a.body;
    auto across = call("POST", std::string("/api/files/") + verb, ann_,
                       {{"source", {"team://private"}}, {"target", "other://"}});
    EXPECT_EQ(across.status, 403) << verb << ": " << across.body;
  }
  EXPECT_FALSE(fs::exists(*work_ / "team/public/secret.txt"));
  EXPECT_FALSE(fs::exists(*work_ / "other/private"));
  EXPECT_TRUE(fs::exists(*work_ / "team/private/secret.txt"));
  // Within the restricted folder the copy changes nothing and is queued.
  auto inside = call("POST", "/api/files/copy", ann_,
                     {{"source", {"team://private/secret.txt"}}, {"target", "team://private"}, {"name", "kept.txt"}});
  ASSERT_EQ(inside.status, 202) << inside.body;
  EXPECT_EQ(await(json(inside)["op"]["id"], ann_)["status"], "ok");
  // Someone who may download it anywhere copies it out.
  auto bob = call("POST", "/api/files/copy", bob_, {{"source", {"team://private/secret.txt"}}, {"target", "team://public"}});
  EXPECT_EQ(bob.status, 202) << bob.body;
  if (bob.status == 202) {
    EXPECT_EQ(await(json(bob)["op"]["id"], bob_)["status"], "ok");
  }
}

// Without a name the target is a folder, named with or without its
// storage; the copy keeps the source's name inside it.
TEST_F(FileOpsTest, ATargetWithoutANameIsAFolder) {
  fs::create_directories(*work_ / "team/public/report.txt");
  struct {
    const char* target;
    const char* dest;
    const char* lands;
  } cases[] = {{"team://public", "public/", "team/public/report-copy.txt"},
               {"public/report.txt", "public/report.txt/", "team/public/report.txt/report.txt"}};
  for (const auto& c : cases) {
    auto a = call("POST", "/api/files/copy", admin_, {{"source", {"team://docs/report.txt"}}, {"target", c.target}});
    ASSERT_EQ(a.status, 202) << c.target << ": " << a.body;
    EXPECT_EQ(json(a)["op"]["dest"], c.dest) << a.body;
    EXPECT_EQ(await(json(a)["op"]["id"], admin_)["status"], "ok") << c.target;
    EXPECT_TRUE(same(*work_ / "team/docs/report.txt", *work_ / c.lands)) << c.lands;
  }
}

// Copying leaves the source as it is, and still needs more than the
// viewer's level on it.
TEST_F(FileOpsTest, AViewerMayNotCopyWhatAnEditorMay) {
  EXPECT_EQ(call("GET", "/api/files/manager?q=download&path=shelf://looked-at.txt", bob_).status, 200);
  auto viewer = call("POST", "/api/files/copy", bob_, {{"source", {"shelf://looked-at.txt"}}, {"target", "team://public"}});
  EXPECT_EQ(viewer.status, 403) << viewer.body;
  EXPECT_EQ(json(viewer).value("error", ""), "insufficient permission: looked-at.txt") << viewer.body;
  EXPECT_FALSE(fs::exists(*work_ / "team/public/looked-at.txt"));
  copiedEqual(ann_, "shelf://looked-at.txt", "team://public", *work_ / "shelf/looked-at.txt",
              *work_ / "team/public/looked-at.txt");
}

// A file request writes as the one who made it, held to its folder: a
// creator who may not create files there gets none through the link.
TEST_F(FileOpsTest, AFileRequestWritesOnlyWhatItsCreatorMayCreate) {
  auto send = [](const std::string& token) {
    std::string form = "--xB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"sent.txt\"\r\n\r\n"
                       "sent through the link\r\n--xB--\r\n";
    return testproc::Send(proc_->port(), "POST", "/d/" + token, "Content-Type: multipart/form-data; boundary=xB\r\n",
                          form);
  };
  auto link = [](const std::string* who) {
    auto made = call("POST", "/api/files/share", who, {{"path", "team://inbox"}, {"kind", "drop"}});
    EXPECT_EQ(made.status, 200) << made.body;
    return json(made).value("token", "");
  };
  std::string caras = link(cara_);
  ASSERT_FALSE(caras.empty());
  auto refused = send(caras);
  EXPECT_EQ(refused.status, 404) << refused.body;
  EXPECT_EQ(json(refused).value("error", ""), "not_found") << refused.body;
  EXPECT_TRUE(fs::is_empty(*work_ / "team/inbox")) << "nothing lands, not even the submission's folder";

  // The administrator's link takes the file: its folder and row are there.
  std::string admins = link(admin_);
  ASSERT_FALSE(admins.empty());
  auto taken = send(admins);
  ASSERT_EQ(taken.status, 200) << taken.body;
  std::string folder = json(taken).value("folder", "");
  EXPECT_EQ(testproc::ReadText(*work_ / "team/inbox" / folder / "sent.txt"), "sent through the link");
  EXPECT_EQ(liveRowsUnder("team", "/inbox/" + folder), 1);
}

// A read-only storage gives nothing up to a move and takes nothing in;
// copying out of it is fine.
TEST_F(FileOpsTest, AReadOnlyStorageIsNeitherEmptiedNorFilled) {
  struct {
    const char* verb;
    const char* source;
    const char* target;
  } refused[] = {{"move", "frozen://kept.txt", "team://public"},
                 {"delete", "frozen://kept.txt", ""},
                 {"copy", "team://docs/report.txt", "frozen://"},
                 {"move", "team://docs/report.txt", "frozen://"}};
  for (const auto& r : refused) {
    nlohmann::json body = {{"source", {r.source}}};
    if (*r.target) body["target"] = r.target;
    auto a = call("POST", std::string("/api/files/") + r.verb, admin_, body);
    EXPECT_EQ(a.status, 403) << r.verb << " " << r.source << ": " << a.body;
    EXPECT_EQ(json(a).value("code", ""), "READ_ONLY") << a.body;
  }
  EXPECT_EQ(testproc::ReadText(*work_ / "frozen/kept.txt"), "never changes here\n");
  EXPECT_FALSE(fs::exists(*work_ / "frozen/report.txt"));
  EXPECT_TRUE(fs::exists(*work_ / "team/docs/report.txt"));
  copiedEqual(admin_, "frozen://kept.txt", "team://public", *work_ / "frozen/kept.txt", *work_ / "team/public/kept.txt");
}

// Packing needs the right to download what is packed, wherever the archive
// goes; an archive ann may not download unpacks only where she could not
// download its members either.
TEST_F(FileOpsTest, PackingAndUnpackingDoNotLiftADownloadRestriction) {
  for (const char* dest : {"team://public/p.zip", "team://private/p.zip"}) {
    auto a = call("POST", "/api/files/archive/create", ann_,
                  {{"dest", dest}, {"sources", {"team://private/secret.txt"}}});
    EXPECT_EQ(a.status, 403) << dest << ": " << a.body;
    EXPECT_EQ(json(a).value("permission", ""), "files.download") << a.body;
  }
  EXPECT_FALSE(fs::exists(*work_ / "team/public/p.zip"));
  EXPECT_FALSE(fs::exists(*work_ / "team/private/p.zip"));

  ASSERT_EQ(std::system(("python3 -c \"import zipfile\nz = zipfile.ZipFile('" +
                         (*work_ / "team/private/held.zip").string() +
                         "', 'w')\nz.writestr('inner.txt', 'kept in private')\nz.close()\"")
                            .c_str()),
            0);
  auto out = call("POST", "/api/files/archive/extract", ann_,
                  {{"path", "team://private/held.zip"}, {"dest", "team://public/unpacked"}});
  EXPECT_EQ(out.status, 403) << out.body;
  EXPECT_EQ(json(out).value("permission", ""), "files.download") << out.body;
  EXPECT_FALSE(fs::exists(*work_ / "team/public/unpacked"));
  auto in = call("POST", "/api/files/archive/extract", ann_,
                 {{"path", "team://private/held.zip"}, {"dest", "team://private/unpacked"}});
  ASSERT_EQ(in.status, 202) << in.body;
  EXPECT_EQ(await(json(in)["op"]["id"], ann_)["status"], "ok");
  EXPECT_EQ(testproc::ReadText(*work_ / "team/private/unpacked/inner.txt"), "kept in private");
}

// A catalogued folder of 10,000 files moved within a storage: its rows
// follow in one statement per stored form, so they are at the new path as
// soon as the operation ends, and a kill right after the disk rename
// finds every row at one path or the other, never split.
TEST_F(FileOpsTest, AFolderMovedWithinAStorageMovesItsRowsAtOnce) {
  constexpr int kFiles = 10000;
  fs::path big = *work_ / "team/within";
  fs::create_directories(big / "deep/er");
  fs::create_directories(*work_ / "team/into");
  for (int i = 0; i < kFiles; i++) std::ofstream(big / (i % 10 ? "" : "deep/er") / ("f" + std::to_string(i))) << i;
  restartScanned();
  ASSERT_EQ(liveRowsUnder("team", "/within"), kFiles + 2);

  auto move = call("POST", "/api/files/move", admin_, {{"source", {"team://within"}}, {"target", "team://into"}});
  ASSERT_EQ(move.status, 202) << move.body;
  auto done = await(json(move)["op"]["id"], admin_);
  ASSERT_EQ(done["status"], "ok") << done << proc_->Log();
  EXPECT_EQ(liveRowsUnder("team", "/into/within"), kFiles + 2);
  EXPECT_EQ(liveRowsUnder("team", "/within"), 0);
  // Found by their new path's key: the listing of a moved folder.
  auto listed = call("GET", "/api/files/manager?q=index&path=team://into/within/deep/er", admin_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(json(listed)["files"].size(), static_cast<size_t>(kFiles / 10)) << listed.body.substr(0, 300);

  auto back = call("POST", "/api/files/move", admin_, {{"source", {"team://into/within"}}, {"target", "team://"}});
  ASSERT_EQ(back.status, 202) << back.body;
  for (int i = 0; i < 6000 && !fs::exists(big); i++) std::this_thread::sleep_for(1ms);
  stop(SIGKILL);
  ASSERT_TRUE(fs::exists(big));
  int at = liveRowsUnder("team", "/within"), was = liveRowsUnder("team", "/into/within");
  EXPECT_EQ(at + was, kFiles + 2);
  EXPECT_TRUE(at == 0 || was == 0) << at << " rows at the new path, " << was << " at the old";
  start();
  admin_->assign(signIn("root@ops.test"));
}

// 10,000 files moved from team to other; the server is killed once part of
// them has landed. After the restart every file is in exactly one place
// with its bytes, and a fresh scan finds the catalogue agreeing.
TEST_F(FileOpsTest, AMoveBetweenStoragesKilledHalfWayLeavesEveryFileOnce) {
  constexpr int kFiles = 10000;
  fs::path src = *work_ / "team/big", dst = *work_ / "other/big";
  fs::create_directories(src);
  auto body = [](int i) { return "file " + std::to_string(i) + " " + std::string(static_cast<size_t>(i % 97), 'x'); };
  for (int i = 0; i < kFiles; i++) std::ofstream(src / ("f" + std::to_string(i) + ".txt")) << body(i);
  auto move = call("POST", "/api/files/move", admin_, {{"source", {"team://big"}}, {"target", "other://"}});
  ASSERT_EQ(move.status, 202) << move.body;
  int64_t id = json(move)["op"]["id"];
  auto landed = [&] {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(dst, ec), end; !ec && it != end; it.increment(ec)) n++;
    return n;
  };
  for (int i = 0; i < 3000 && landed() < kFiles / 4; i++) std::this_thread::sleep_for(5ms);
  stop(SIGKILL);
  size_t atKill = landed();
  EXPECT_GT(atKill, 0u);

  start();
  admin_->assign(signIn("root@ops.test"));
  auto done = await(id, admin_, 300s);
  EXPECT_EQ(done["status"], "ok") << done << proc_->Log();
  int once = 0;
  for (int i = 0; i < kFiles; i++) {
    std::string name = "f" + std::to_string(i) + ".txt";
    bool a = fs::exists(src / name), b = fs::exists(dst / name);
    if (a == b) {
      ADD_FAILURE() << name << (a ? " is in both places" : " is gone");
      continue;
    }
    EXPECT_EQ(testproc::ReadText((a ? src : dst) / name), body(i)) << name;
    once++;
  }
  EXPECT_EQ(once, kFiles) << "killed with " << atKill << " landed";

  // A fresh start scans both storages; the catalogue then holds each file
  // once, where it is.
  restartScanned();
  auto onDisk = [](const fs::path& dir) {
    std::error_code ec;
    int n = 0;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) n++;
    return n;
  };
  EXPECT_EQ(liveRowsUnder("team", "/big"), onDisk(src));
  EXPECT_EQ(liveRowsUnder("other", "/big"), onDisk(dst));
  EXPECT_EQ(liveRowsUnder("team", "/big") + liveRowsUnder("other", "/big"), kFiles);
}

}  // namespace
