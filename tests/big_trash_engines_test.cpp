// A folder of 10,000 files through the real executable's file manager on
// each catalogue engine (SQLite, and the test run's private PostgreSQL and
// MariaDB servers): deleted into the trash, listed there as one entry,
// restored with its kept versions, its share link and its grant as they
// were, deleted again and purged, rows, versions and files alike; and a
// move of the folder seen at its new place by WebDAV and the file manager.
//
// test-peer: sql
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/strings.h"
#include "lib/sql/mysql_testing.h"
#include "lib/sql/postgres_testing.h"
#include "lib/sql/sql.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
namespace testproc = tavmo::testproc;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kBigFiles = 10000;
constexpr const char* kBigPassword = "Big-trash-password-1";

// The catalogue a server runs on: the driver and DSN the test reads it
// through, and the environment that points the server at it.
struct BigCatalogue {
  std::string driver, dsn;
  std::vector<std::string> env;
};

class BigTrash {
 public:
  BigTrash(const std::string& name, BigCatalogue cat) : cat_(std::move(cat)) {
    root_ = testproc::FreshDir(name);
    for (int i = 0; i < kBigFiles; ++i) write("big/f" + std::to_string(i) + ".txt", std::to_string(i));
    write("big/sub/doc.txt", "first\n");
    if (cat_.driver == "sqlite3") cat_.dsn = (root_ / "data" / "instance.sqlite").string();
    std::vector<std::string> env = cat_.env;
    env.insert(env.end(), {"TAVMO_ADMIN_EMAIL=root@big.test", std::string("TAVMO_ADMIN_PASSWORD=") + kBigPassword,
                           "TAVMO_DEFAULT_STORAGE_DRIVER=local",
                           "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + files().string() + "\"}"});
    testproc::Options o;
    o.env = std::move(env);
    o.name = name;
    o.data_dir = root_ / "data";
    proc_ = std::make_unique<testproc::Process>(TAVMO_BIN, std::move(o));
  }
  ~BigTrash() {
    proc_.reset();
    fs::remove_all(root_);
  }

  fs::path files() const { return root_ / "files"; }
  testproc::Process& proc() { return *proc_; }

  bool SignIn() {
    auto a = testproc::Send(proc_->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                            json{{"email", "root@big.test"}, {"password", kBigPassword}}.dump());
    auto j = json::parse(a.body, nullptr, false);
    if (a.status != 200 || !j.is_object() || !j.contains("token")) return false;
    as_ = "Authorization: Bearer " + j["token"].get<std::string>() + "\r\n";
    return true;
  }
  // A loaded machine may take its time over 10,000 rows.
  testproc::Answer Call(const std::string& method, const std::string& path, const json& body = nullptr) {
    if (body.is_null()) return testproc::SendAsWithin(120, proc_->port(), host(), method, path, as_, "");
    return testproc::SendAsWithin(120, proc_->port(), host(), method, path, as_ + "Content-Type: application/json\r\n",
                                  body.dump());
  }
  json CallJSON(const std::string& method, const std::string& path, const json& body = nullptr) {
    auto a = Call(method, path, body);
    EXPECT_EQ(a.status, 200) << method << " " << path << ": " << a.body.substr(0, 400);
    return json::parse(a.body, nullptr, false);
  }
  // A WebDAV request with the administrator's password, depth 1.
  testproc::Answer Dav(const std::string& method, const std::string& path) {
    return testproc::SendAsWithin(120, proc_->port(), host(), method, path,
                                  "Depth: 1\r\nAuthorization: Basic " +
                                      tavmo::base::Base64Encode(std::string("root@big.test:") + kBigPassword) + "\r\n",
                                  "");
  }
  // Names in the listing of "Files://where".
  std::vector<std::string> Listed(const std::string& where) {
    json j = CallJSON("GET", "/api/files/manager?q=index&path=Files://" + where);
    std::vector<std::string> out;
    if (j.is_object() && j["files"].is_array())
      for (const auto& f : j["files"]) out.push_back(f.value("basename", ""));
    return out;
  }
  // Uploads text to Files://folder/name through the file manager's form.
  int Upload(const std::string& folder, const std::string& name, const std::string& text) {
    std::string form = "--bT\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://" + folder +
                       "\r\n--bT\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" + name +
                       "\"\r\n\r\n" + text + "\r\n--bT--\r\n";
    return testproc::SendAsWithin(60, proc_->port(), host(), "POST", "/api/files/manager?q=upload",
                                  as_ + "Content-Type: multipart/form-data; boundary=bT\r\n", form)
        .status;
  }

  // One value of the catalogue as text ("" when no row answers).
  std::string SQL(const std::string& stmt) {
    auto db = tavmo::sql::Open(cat_.driver, cat_.dsn);
    if (!db) return "error: " + db.error().message();
    std::string out;
    auto st = db->QueryRow(tavmo::base::Background(), stmt).Scan(out);
    (void)db->Close();
    return st ? out : "";
  }
  int64_t Count(const std::string& where) {
    std::string n = SQL("SELECT COUNT(*) FROM nodes WHERE " + where);
    return n.empty() || n.starts_with("error") ? -1 : std::stoll(n);
  }
  // Waits (bounded) until the count of rows matching where is want.
  bool AwaitCount(const std::string& where, int64_t want, std::chrono::seconds most) {
    for (auto until = std::chrono::steady_clock::now() + most; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(200ms))
      if (Count(where) == want) return true;
    return Count(where) == want;
  }

  // Files below a folder of the storage, counted on the disk.
  int64_t FilesOnDisk(const fs::path& dir) {
    int64_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) n++;
    return n;
  }
  // The one entry the storage's trash folder holds.
  fs::path TrashEntry() {
    fs::path found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(files() / ".tavmo-trash", ec)) found = e.path();
    return found;
  }

 private:
  void write(const std::string& rel, const std::string& body) {
    fs::path p = files() / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
  }
  std::string host() { return "127.0.0.1:" + std::to_string(proc_->port()); }

  fs::path root_;
  BigCatalogue cat_;
  std::unique_ptr<testproc::Process> proc_;
  std::string as_;
};

const std::string kLiveBig = "deleted_at IS NULL AND (path='/big' OR path LIKE '/big/%')";
const std::string kTrashed = "deleted_at IS NOT NULL AND path LIKE '/.tavmo-trash/%'";
// The files, sub and its document.
constexpr int64_t kBigRows = kBigFiles + 2;

// The whole round trip of the folder on one catalogue.
void BigFolderRoundTrip(const std::string& name, const BigCatalogue& cat) {
  BigTrash t(name, cat);
  ASSERT_TRUE(t.proc().WaitReady()) << t.proc().Log();
  ASSERT_TRUE(t.SignIn()) << t.proc().Log();
  // The folder is catalogued by its first listings.
  EXPECT_EQ(t.Listed("big").size(), static_cast<size_t>(kBigFiles + 1));
  EXPECT_EQ(t.Listed("big/sub").size(), 1u);
  ASSERT_TRUE(t.AwaitCount(kLiveBig, kBigRows + 1, 180s)) << t.Count(kLiveBig) << "\n" << t.proc().Log();

  // A kept version, a share link and a grant inside the folder (grants
  // need per-item access control on the storage).
  const std::string storage = t.SQL("SELECT id FROM storages WHERE name='Files'");
  t.CallJSON("PATCH", "/api/admin/storages/" + storage, {{"rbac_enabled", true}});
  ASSERT_EQ(t.Upload("big/sub", "doc.txt", "second\n"), 200);
  const std::string doc = t.SQL("SELECT id FROM nodes WHERE path='/big/sub/doc.txt' AND deleted_at IS NULL");
  ASSERT_FALSE(doc.empty());
  const std::string versions = "/api/files/versions/?node_id=" + doc;
  ASSERT_EQ(t.CallJSON("GET", versions)["versions"].size(), 1u);
  json share = t.CallJSON("POST", "/api/files/share", {{"path", "Files://big/sub/doc.txt"}});
  const std::string link = "/s/" + share.value("token", "") + "?nojs=1";
  ASSERT_EQ(t.Call("GET", link).status, 200);
  json bob = t.CallJSON("POST", "/api/admin/users", {{"email", "bob@big.test"}, {"password", "correct-horse-battery"}});
  ASSERT_TRUE(bob.is_object() && bob.contains("id")) << bob.dump();
  json grant = t.CallJSON("POST", "/api/files/permissions",
                          {{"path", "Files://big/sub"}, {"user_id", bob["id"]}, {"level", "editor"}});
  ASSERT_TRUE(grant.is_object() && grant.contains("id")) << grant.dump();
  const std::string admin = t.SQL("SELECT id FROM users WHERE email='root@big.test'");

  // Into the trash: one storage rename, every row retagged, one entry.
  json left = t.CallJSON("POST", "/api/files/manager?q=delete", {{"path", "Files://"}, {"items", {{{"path", "Files://big"}}}}});
  EXPECT_FALSE(fs::exists(t.files() / "big"));
  fs::path entry = t.TrashEntry();
  ASSERT_FALSE(entry.empty());
  EXPECT_TRUE(entry.filename().string().ends_with("__big")) << entry;
  EXPECT_EQ(t.FilesOnDisk(entry), kBigFiles + 1);
  EXPECT_EQ(t.Count(kLiveBig), 0) << left.dump() << "\n" << t.proc().Log();
  EXPECT_EQ(t.Count(kTrashed), kBigRows + 1);
  EXPECT_EQ(t.Count(kTrashed + " AND deleted_by=" + admin), kBigRows + 1) << "who deleted every row";
  EXPECT_EQ(t.SQL("SELECT COUNT(*) FROM pending_moves"), "0");
  json trash = t.CallJSON("GET", "/api/files/manager/trash");
  ASSERT_EQ(trash["entries"].size(), 1u) << trash.dump().substr(0, 400);
  EXPECT_EQ(trash["entries"][0]["name"], "big");
  EXPECT_EQ(trash["entries"][0]["path"], "/big");
  EXPECT_EQ(trash["entries"][0]["deleted_by_self"], true);
  EXPECT_NE(t.Call("GET", link).status, 200) << "a share into the trash";
  // Nothing of the trashed folder is found, in the index or the catalogue.
  json found = t.CallJSON("GET", "/api/files/manager?q=search&path=Files://&filter=f1234");
  EXPECT_TRUE(found["files"].empty()) << found.dump().substr(0, 400);

  // Back: the same rows, the version, the link and the grant.
  ASSERT_EQ(t.Call("POST", "/api/files/manager/restore", {{"node_id", trash["entries"][0]["id"]}}).status, 200);
  EXPECT_EQ(t.FilesOnDisk(t.files() / "big"), kBigFiles + 1);
  EXPECT_EQ(t.Count(kLiveBig), kBigRows + 1);
  EXPECT_EQ(t.Count(kTrashed), 0);
  EXPECT_EQ(t.Count(kLiveBig + " AND deleted_by IS NOT NULL"), 0);
  EXPECT_EQ(t.SQL("SELECT id FROM nodes WHERE path='/big/sub/doc.txt' AND deleted_at IS NULL"), doc);
  EXPECT_EQ(t.Listed("big").size(), static_cast<size_t>(kBigFiles + 1));
  EXPECT_EQ(t.CallJSON("GET", versions)["versions"].size(), 1u);
  auto shared = t.Call("GET", link);
  EXPECT_EQ(shared.status, 200);
  EXPECT_NE(shared.body.find("second"), std::string::npos) << shared.body.substr(0, 200);
  json grants = t.CallJSON("GET", "/api/files/permissions?path=Files://big/sub");
  EXPECT_NE(grants.dump().find("\"path_prefix\":\"big/sub\""), std::string::npos) << grants.dump();

  // A move of the folder: WebDAV and the file manager both see it there.
  t.CallJSON("POST", "/api/files/manager?q=rename", {{"path", "Files://"}, {"item", "Files://big"}, {"name", "moved"}});
  EXPECT_EQ(t.Listed("moved").size(), static_cast<size_t>(kBigFiles + 1));
  auto dav = t.Dav("PROPFIND", "/dav/Files/moved/");
  EXPECT_EQ(dav.status, 207);
  size_t responses = 0;
  for (size_t at = 0; (at = dav.body.find("/dav/Files/moved/f", at)) != std::string::npos; ++at) responses++;
  EXPECT_EQ(responses, static_cast<size_t>(kBigFiles));
  EXPECT_EQ(t.Dav("PROPFIND", "/dav/Files/big/").status, 404);
  EXPECT_EQ(t.Count("deleted_at IS NULL AND path LIKE '/moved/%'"), kBigRows);
  t.CallJSON("POST", "/api/files/manager?q=rename", {{"path", "Files://"}, {"item", "Files://moved"}, {"name", "big"}});

  // Deleted again and purged for good: rows, versions and files.
  t.CallJSON("POST", "/api/files/manager?q=delete", {{"path", "Files://"}, {"items", {{{"path", "Files://big"}}}}});
  trash = t.CallJSON("GET", "/api/files/manager/trash");
  ASSERT_EQ(trash["entries"].size(), 1u);
  auto purged = t.Call("DELETE", "/api/admin/trash/" + std::to_string(trash["entries"][0]["id"].get<int64_t>()));
  EXPECT_EQ(purged.status, 200) << purged.body;
  EXPECT_TRUE(t.AwaitCount("deleted_at IS NOT NULL", 0, 120s)) << t.Count("deleted_at IS NOT NULL");
  EXPECT_EQ(t.Count(kLiveBig), 0);
  EXPECT_TRUE(t.TrashEntry().empty()) << t.TrashEntry();
  EXPECT_EQ(t.SQL("SELECT COUNT(*) FROM node_versions WHERE node_id=" + doc), "0");
  EXPECT_EQ(t.CallJSON("GET", "/api/files/manager/trash")["entries"].size(), 0u);

  t.proc().Signal(SIGTERM);
  EXPECT_TRUE(t.proc().Exited(60s)) << t.proc().Log();
}

TEST(BigTrash, AFolderOf10000FilesGoesIntoTheTrashAndBackOnSQLite) {
  BigFolderRoundTrip("bigtrash_sqlite", {"sqlite3", "", {}});
}

TEST(BigTrash, AFolderOf10000FilesGoesIntoTheTrashAndBackOnPostgreSQL) {
  auto server = tavmo::sql::postgres::testing::FindPrivateServer();
  if (server.dsn.empty()) GTEST_SKIP() << server.skip;
  auto scratch = tavmo::sql::postgres::testing::ScratchDatabase::Create(server.dsn, "tavmo_bigtrash");
  ASSERT_TRUE(scratch) << scratch.error().message();
  BigFolderRoundTrip("bigtrash_pg", {"postgres", scratch->DSN(), {"TAVMO_DB_DRIVER=postgres", "TAVMO_DB_DSN=" + scratch->DSN()}});
}

TEST(BigTrash, AFolderOf10000FilesGoesIntoTheTrashAndBackOnMariaDB) {
  auto server = tavmo::sql::mysql::testing::FindPrivateServer();
  if (server.dsn.empty()) GTEST_SKIP() << server.skip;
  auto scratch = tavmo::sql::mysql::testing::ScratchDatabase::Create(server.dsn, "tavmo_bigtrash");
  ASSERT_TRUE(scratch) << scratch.error().message();
  BigFolderRoundTrip("bigtrash_mysql", {"mysql", scratch->DSN(), {"TAVMO_DB_DRIVER=mysql", "TAVMO_DB_DSN=" + scratch->DSN()}});
}

}  // namespace
