// The file versions API through the real executable: files overwritten by
// uploads keep versions, a restore gives back the old bytes (compared with
// cmp) and keeps the replaced content, and refusals name what is wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/crypto/hash.h"
#include "support/command.h"
#include "support/fm_server.h"
#include "support/bare.h"

namespace {

using namespace tavmo;
using testproc::FmServer;
using nlohmann::json;
namespace fs = std::filesystem;

std::string slurpFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class VersionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("versions");
    srv_->Write("files/doc.txt", "first bytes\n");
    srv_->Write("files/other.txt", "other one\n");
    srv_->Write("files/gone.txt", "x");
    srv_->Write("hidden/h.txt", "h");
    srv_->Start({FmServer::StorageRow("Hidden", srv_->root() / "hidden", true),
                 FmServer::AccountRow("bob@versions.test", "bob", "user"),
                 "INSERT INTO settings (setting_key, value) VALUES ('versions.min_interval_seconds', '0')"});
    admin_ = new std::string(srv_->SignIn("admin"));
    bob_ = new std::string(srv_->SignIn("bob@versions.test"));
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete admin_;
    delete bob_;
  }

  static testproc::Answer upload(const std::string& name, const std::string& data) {
    std::string form = "--vB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://\r\n"
                       "--vB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" +
                       name + "\"\r\n\r\n" + data + "\r\n--vB--\r\n";
    return testproc::Send(srv_->port(), "POST", "/api/files/manager?q=upload",
                          *admin_ + "Content-Type: multipart/form-data; boundary=vB\r\n", form);
  }
  static json getJSON(const std::string& path, const std::string& cookie, int want = 200) {
    auto a = srv_->Get(path, cookie);
    EXPECT_EQ(a.status, want) << path << ": " << a.body;
    return want >= 400 ? tavmo::testproc::Bare(a.body) : json::parse(a.body, nullptr, false);
  }
  static testproc::Answer post(const std::string& path, const json& body, const std::string& cookie = "") {
    return srv_->PostJSON(path, cookie.empty() ? *admin_ : cookie, body);
  }
  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  static inline FmServer* srv_ = nullptr;
  static inline std::string* admin_ = nullptr;
  static inline std::string* bob_ = nullptr;
};

TEST_F(VersionsTest, OverwritesKeepVersionsAndARestoreGivesBackTheBytes) {
  srv_->Write("first.copy", "first bytes\n");
  auto files = srv_->List(*admin_, "Files://");
  int64_t doc = files["doc.txt"].value("id", int64_t{0});
  ASSERT_GT(doc, 0);
  ASSERT_EQ(upload("doc.txt", "second bytes\n").status, 200);
  ASSERT_EQ(upload("doc.txt", "third bytes\n").status, 200);

  std::string list = "/api/files/versions/?node_id=" + std::to_string(doc);
  auto listed = getJSON(list, *admin_);
  ASSERT_EQ(listed["versions"].size(), 2u) << listed.dump() << srv_->log();
  EXPECT_EQ(listed["node_id"], doc);
  EXPECT_EQ(listed["node"]["name"], "doc.txt");
  EXPECT_EQ(listed["node"]["storage_name"], "Files");
  int64_t first = 0;
  for (const auto& v : listed["versions"])
    if (v["version_n"] == 1) first = v.value("id", int64_t{0});
  ASSERT_GT(first, 0);

  auto restored = post("/api/files/versions/restore", {{"node_id", doc}, {"version_id", first}});
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(json::parse(restored.body), (json{{"ok", true}}));
  std::string cmp = "cmp -s '" + (srv_->root() / "first.copy").string() + "' '" + (srv_->root() / "files/doc.txt").string() + "'";
  EXPECT_EQ(std::system(cmp.c_str()), 0) << slurp(srv_->root() / "files/doc.txt");
  // The overwrite guard kept the replaced content, once.
  EXPECT_EQ(getJSON(list, *admin_)["versions"].size(), 3u);

  // snapshot_current with the guard installed keeps the current content
  // once, not twice.
  ASSERT_EQ(post("/api/files/versions/restore", {{"node_id", doc}, {"version_id", first}, {"snapshot_current", true}}).status,
            200);
  EXPECT_EQ(getJSON(list, *admin_)["versions"].size(), 4u);

  // A file under an app's lock is refused by the write gate, nothing kept.
  ASSERT_EQ(srv_->SQL("INSERT INTO app_plugin_locks (storage_id, path_hash, rel, plugin_id, plugin_name, reason) "
                      "SELECT storage_id, path_hash, 'doc.txt', 1, 'sheets', 'editing' FROM nodes WHERE id = ?",
                      {std::to_string(doc)}),
            "");
  std::string before = slurp(srv_->root() / "files/doc.txt");
  auto locked = post("/api/files/versions/restore", {{"node_id", doc}, {"version_id", first}});
  EXPECT_EQ(locked.status, 423) << locked.body;
  EXPECT_EQ(getJSON(list, *admin_)["versions"].size(), 4u);
  EXPECT_EQ(slurp(srv_->root() / "files/doc.txt"), before);
  srv_->SQL("DELETE FROM app_plugin_locks");

  // A snapshot of the current content, then deleted for good.
  auto snap = post("/api/files/versions/snapshot", {{"node_id", doc}});
  ASSERT_EQ(snap.status, 200) << snap.body;
  auto version = json::parse(snap.body)["version"];
  EXPECT_EQ(version["node_id"], doc);
  EXPECT_EQ(version["size"], 12);
  auto del = testproc::Send(srv_->port(), "DELETE", "/api/admin/versions/" + std::to_string(version.value("id", 0)),
                            *admin_);
  EXPECT_EQ(del.status, 200) << del.body;
  EXPECT_EQ(getJSON(list, *admin_)["versions"].size(), 4u);
}

TEST_F(VersionsTest, RefusalsNameWhatIsWrong) {
  auto files = srv_->List(*admin_, "Files://");
  int64_t other = files["other.txt"].value("id", int64_t{0}), doc = files["doc.txt"].value("id", int64_t{0});
  int64_t gone = files["gone.txt"].value("id", int64_t{0});
  int64_t hidden = srv_->List(*admin_, "Hidden://")["h.txt"].value("id", int64_t{0});
  ASSERT_EQ(upload("other.txt", "other two\n").status, 200);
  auto others = getJSON("/api/files/versions/?node_id=" + std::to_string(other), *admin_)["versions"];
  ASSERT_EQ(others.size(), 1u);
  int64_t othersVersion = others[0].value("id", int64_t{0});
  srv_->SQL("UPDATE nodes SET deleted_at = CURRENT_TIMESTAMP WHERE id = ?", {std::to_string(gone)});

  for (auto [q, want, error] : {std::tuple{"node_id=0", 400, "bad node_id"}, {"node_id=-2", 400, "bad node_id"},
                                {"node_id=x", 400, "bad node_id"}, {"", 400, "bad node_id"}})
    EXPECT_EQ(getJSON(std::string("/api/files/versions/?") + q, *admin_, want), (json{{"error", error}})) << q;
  EXPECT_EQ(getJSON("/api/files/versions/?node_id=" + std::to_string(gone), *admin_, 404), (json{{"error", "not found"}}));
  EXPECT_EQ(getJSON("/api/files/versions/?node_id=" + std::to_string(hidden), *bob_, 403),
            (json{{"error", "insufficient permission"}}));
  // Outside a token's root the node does not exist.
  ASSERT_EQ(srv_->SQL("INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', ?, "
                      "'read,write,root:Files://elsewhere' FROM users WHERE role = 'admin' ORDER BY id LIMIT 1",
                      {crypto::Sha256Hex("versions-rooted-token")}),
            "");
  EXPECT_EQ(getJSON("/api/files/versions/?node_id=" + std::to_string(doc), "X-Tavmo-Token: versions-rooted-token\r\n",
                    404),
            (json{{"error", "not found"}}));

  struct {
    const char* why;
    std::string path, body;
    int status;
    json answer;
  } refused[] = {
      {"snapshot, not json", "/api/files/versions/snapshot", "nope", 400, {{"error", "bad json"}}},
      {"snapshot, no node", "/api/files/versions/snapshot", "{}", 400, {{"error", "missing fields"}}},
      {"restore, no version", "/api/files/versions/restore", json{{"node_id", doc}}.dump(), 400,
       {{"error", "missing fields"}}},
      {"restore, trashed node", "/api/files/versions/restore", json{{"node_id", gone}, {"version_id", 1}}.dump(), 404,
       {{"error", "not found"}}},
  };
  for (const auto& c : refused) {
    auto a = testproc::Send(srv_->port(), "POST", c.path, *admin_ + "Content-Type: application/json\r\n", c.body);
    EXPECT_EQ(a.status, c.status) << c.why;
    EXPECT_EQ(tavmo::testproc::Bare(a.body), c.answer) << c.why << ": " << a.body;
  }

  // Another node's version, or none at all, is refused before anything is
  // kept or written.
  std::string before = slurp(srv_->root() / "files/doc.txt");
  const std::string docList = "/api/files/versions/?node_id=" + std::to_string(doc);
  const size_t kept = getJSON(docList, *admin_)["versions"].size();
  for (int64_t version : {othersVersion, int64_t{999999}}) {
    auto wrong = post("/api/files/versions/restore", {{"node_id", doc}, {"version_id", version}});
    EXPECT_EQ(wrong.status, 404) << wrong.body;
    EXPECT_EQ(tavmo::testproc::Bare(wrong.body), (json{{"error", "version not found"}})) << version;
    EXPECT_EQ(slurp(srv_->root() / "files/doc.txt"), before);
    EXPECT_EQ(getJSON(docList, *admin_)["versions"].size(), kept) << version;
  }

  for (auto [id, want, error] : {std::tuple{"999999", 404, "version not found"}, {"x", 400, "bad id"}}) {
    auto a = testproc::Send(srv_->port(), "DELETE", std::string("/api/admin/versions/") + id, *admin_);
    EXPECT_EQ(a.status, want) << id;
    EXPECT_EQ(tavmo::testproc::Bare(a.body), (json{{"error", error}})) << id;
  }
  // Only administrators delete versions.
  auto bobs = testproc::Send(srv_->port(), "DELETE", "/api/admin/versions/" + std::to_string(othersVersion), *bob_);
  EXPECT_EQ(bobs.status, 403) << bobs.body;
}

}  // namespace

// Every door that replaces a file keeps what it replaces, each time, with
// the server's default settings: a file written once and replaced three
// times through one door has three versions.
TEST(VersionsEveryDoor, ThreeReplacementsKeepThreeVersions) {
  FmServer srv("versions_doors");
  int sftpPort = testproc::FreePort(), ftpPort = testproc::FreePort(), pasv = testproc::FreePort();
  srv.Start({}, {"TAVMO_SFTP=1", "TAVMO_SFTP_ADDR=127.0.0.1:" + std::to_string(sftpPort), "TAVMO_FTPS=1",
                 "TAVMO_FTPS_ADDR=127.0.0.1:" + std::to_string(ftpPort),
                 "TAVMO_FTPS_PASV_MIN=" + std::to_string(pasv), "TAVMO_FTPS_PASV_MAX=" + std::to_string(pasv + 20)});
  std::string admin = srv.SignIn("admin");
  const std::string user = std::string("admin:") + FmServer::kPassword;
  fs::path local = srv.root() / "local.bin";
  auto viaCurl = [&](std::vector<std::string> argv, const std::string& data) {
    std::ofstream(local, std::ios::binary | std::ios::trunc) << data;
    argv.insert(argv.begin(), {"curl", "-sS", "--max-time", "60", "-u", user, "-T", local.string()});
    auto r = testcmd::Run(argv, "", std::chrono::seconds(90));
    return r.code == 0 ? std::string() : r.out;
  };
  struct Door {
    std::string name;
    std::function<std::string(const std::string& file, const std::string& data)> write;  // "" when written
  };
  const std::string http = "http://127.0.0.1:" + std::to_string(srv.port());
  std::vector<Door> doors = {
      {"file manager",
       [&](const std::string& file, const std::string& data) {
         std::string form = "--dB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://\r\n"
                            "--dB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" +
                            file + "\"\r\n\r\n" + data + "\r\n--dB--\r\n";
         auto a = testproc::Send(srv.port(), "POST", "/api/files/manager?q=upload",
                                 admin + "Content-Type: multipart/form-data; boundary=dB\r\n", form);
         return a.status == 200 ? std::string() : a.body;
       }},
      {"text editor",
       [&](const std::string& file, const std::string& data) {
         auto a = srv.PostJSON("/api/files/save-text", admin, {{"path", "Files://" + file}, {"content", data}});
         return a.status == 200 ? std::string() : a.body;
       }},
      {"chunked upload",
       [&](const std::string& file, const std::string& data) -> std::string {
         auto begun = srv.PostJSON("/api/files/upload/begin", admin,
                                   {{"path", "Files://"}, {"name", file}, {"size", data.size()}});
         auto j = json::parse(begun.body, nullptr, false);
         if (begun.status != 200 && begun.status != 201) return "begin: " + begun.body;
         const std::string id = j.value("id", "");
         const size_t chunk = j.value("chunk_size", size_t{4096});
         for (size_t at = 0; at < data.size(); at += chunk) {
           std::string part = data.substr(at, chunk);
           auto put = testproc::Send(srv.port(), "PUT", "/api/files/upload/" + id,
                                     admin + "Content-Range: bytes " + std::to_string(at) + "-" +
                                         std::to_string(at + part.size() - 1) + "/" + std::to_string(data.size()) +
                                         "\r\n",
                                     part);
           if (put.status != 200) return "chunk: " + put.body;
         }
         auto commit = testproc::Send(srv.port(), "POST", "/api/files/upload/" + id + "/commit", admin);
         if (commit.status != 202) return "commit: " + commit.body;
         const std::string op = std::to_string(json::parse(commit.body).value("op_id", int64_t{0}));
         std::string state;
         for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
              std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
           state = srv.SQL("SELECT status FROM pending_ops WHERE id = ?", {op});
           if (state != "pending" && state != "running") break;
         }
         return state == "ok" ? std::string() : "transfer " + op + ": " + state;
       }},
      {"WebDAV",
       [&](const std::string& file, const std::string& data) {
         return viaCurl({"-f", http + "/dav/Files/" + file}, data);
       }},
      {"SFTP",
       [&](const std::string& file, const std::string& data) {
         return viaCurl({"-k", "sftp://127.0.0.1:" + std::to_string(sftpPort) + "/Files/" + file}, data);
       }},
      {"FTP",
       [&](const std::string& file, const std::string& data) {
         return viaCurl({"-k", "--ssl-reqd", "ftp://127.0.0.1:" + std::to_string(ftpPort) + "/Files/" + file}, data);
       }},
  };
  for (const auto& door : doors) {
    SCOPED_TRACE(door.name);
    std::string file = "door-" + std::to_string(&door - doors.data()) + ".txt";
    for (int i = 0; i < 4; ++i) {
      std::string data = door.name + " content " + std::to_string(i) + "\n";
      ASSERT_EQ(door.write(file, data), "") << "write " << i << "\n" << srv.log();
      EXPECT_EQ(slurpFile(srv.root() / "files" / file), data) << "write " << i;
    }
    EXPECT_EQ(srv.SQL("SELECT COUNT(*) FROM node_versions v JOIN nodes n ON n.id = v.node_id WHERE n.name = ?",
                      {file}),
              "3")
        << srv.log();
  }
}

// A restore replaces the live content, so it keeps it as a version first,
// with the default settings and inside an interval between versions alike:
// a file uploaded new and replaced once has one version, and after the
// restore the versions hold the replaced bytes as well.
TEST(VersionsRestore, KeepsTheReplacedContent) {
  for (std::string interval : {"", "3600"}) {
    SCOPED_TRACE("interval " + interval);
    FmServer srv("versions_restore");
    srv.Write("files/Docs/.keep", "");
    std::vector<std::string> setup;
    if (!interval.empty())
      setup.push_back("INSERT INTO settings (setting_key, value) VALUES ('versions.min_interval_seconds', '" + interval +
                      "')");
    srv.Start(setup);
    std::string admin = srv.SignIn("admin");
    auto upload = [&](const std::string& data) {
      std::string form = "--rB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://Docs/\r\n"
                         "--rB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"ab.txt\"\r\n\r\n" +
                         data + "\r\n--rB--\r\n";
      return testproc::Send(srv.port(), "POST", "/api/files/manager?q=upload",
                            admin + "Content-Type: multipart/form-data; boundary=rB\r\n", form);
    };
    const std::string a = "bytes of A\n", b = "bytes of B, longer\n";
    ASSERT_EQ(upload(a).status, 200);
    ASSERT_EQ(upload(b).status, 200);
    int64_t node = srv.List(admin, "Files://Docs/")["ab.txt"].value("id", int64_t{0});
    ASSERT_GT(node, 0);
    const std::string list = "/api/files/versions/?node_id=" + std::to_string(node);
    auto versions = json::parse(srv.Get(list, admin).body)["versions"];
    ASSERT_EQ(versions.size(), 1u) << versions.dump() << srv.log();
    EXPECT_EQ(versions[0]["size"], a.size());

    auto restored =
        srv.PostJSON("/api/files/versions/restore", admin, {{"node_id", node}, {"version_id", versions[0]["id"]}});
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_EQ(slurpFile(srv.root() / "files/Docs/ab.txt"), a);
    versions = json::parse(srv.Get(list, admin).body)["versions"];
    ASSERT_EQ(versions.size(), 2u) << versions.dump() << srv.log();
    // The newest version holds B: restoring it gives B's bytes back.
    EXPECT_EQ(versions[0]["size"], b.size());
    // Unless A cannot be kept: a folder where its version would go refuses
    // the snapshot, and the restore changes nothing.
    fs::path blocker = srv.root() / "files/.versions" / std::to_string(node) / "3";
    srv.Write(fs::relative(blocker / "x", srv.root()).string(), "x");
    auto refused =
        srv.PostJSON("/api/files/versions/restore", admin, {{"node_id", node}, {"version_id", versions[0]["id"]}});
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_EQ(testproc::Bare(refused.body).value("code", ""), "SNAPSHOT_FAILED") << refused.body;
    EXPECT_EQ(slurpFile(srv.root() / "files/Docs/ab.txt"), a);
    EXPECT_EQ(json::parse(srv.Get(list, admin).body)["versions"].size(), 2u);
    fs::remove_all(blocker);
    ASSERT_EQ(
        srv.PostJSON("/api/files/versions/restore", admin, {{"node_id", node}, {"version_id", versions[0]["id"]}}).status,
        200);
    EXPECT_EQ(slurpFile(srv.root() / "files/Docs/ab.txt"), b);
    EXPECT_EQ(json::parse(srv.Get(list, admin).body)["versions"].size(), 3u);
  }
}

// A restore writes the version's bytes over the file, so it counts against
// the owner's quota as an upload of them would: past the quota it is
// refused with the upload's answer, and the file, its versions and the
// usage figure stay as they were; with room it goes through.
TEST(VersionsRestore, CountsAgainstTheQuota) {
  FmServer srv("versions_quota");
  srv.Write("files/Docs/.keep", "");
  srv.Start({FmServer::AccountRow("cem@versions.test", "cem", "user")});
  std::string cem = srv.SignIn("cem@versions.test");
  auto upload = [&](const std::string& data) {
    std::string form = "--qB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://Docs/\r\n"
                       "--qB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"big.txt\"\r\n\r\n" +
                       data + "\r\n--qB--\r\n";
    return testproc::Send(srv.port(), "POST", "/api/files/manager?q=upload",
                          cem + "Content-Type: multipart/form-data; boundary=qB\r\n", form);
  };
  const std::string large(64 << 10, 'L'), small = "small now\n";
  ASSERT_EQ(upload(large).status, 200) << srv.log();
  ASSERT_EQ(upload(small).status, 200) << srv.log();
  int64_t node = srv.List(cem, "Files://Docs/")["big.txt"].value("id", int64_t{0});
  ASSERT_GT(node, 0);
  const std::string list = "/api/files/versions/?node_id=" + std::to_string(node);
  auto versions = json::parse(srv.Get(list, cem).body)["versions"];
  ASSERT_EQ(versions.size(), 1u) << versions.dump() << srv.log();
  const json restore = {{"node_id", node}, {"version_id", versions[0]["id"]}};
  const std::string usage = "SELECT usage_bytes FROM users WHERE email = 'cem@versions.test'";
  ASSERT_EQ(srv.SQL(usage), std::to_string(small.size()));

  struct {
    const char* why;
    std::string quota;  // bytes
    int status;
    std::string file;
    size_t versions;
  } cases[] = {
      {"the version would pass the quota", std::to_string(small.size() + 1000), 413, small, 1},
      {"exactly the version's size fits", std::to_string(large.size()), 200, large, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(srv.SQL("UPDATE users SET quota_bytes = ? WHERE email = 'cem@versions.test'", {c.quota}), "");
    const std::string usedBefore = srv.SQL(usage);
    auto a = srv.PostJSON("/api/files/versions/restore", cem, restore);
    EXPECT_EQ(a.status, c.status) << a.body << srv.log();
    EXPECT_EQ(slurpFile(srv.root() / "files/Docs/big.txt"), c.file);
    EXPECT_EQ(json::parse(srv.Get(list, cem).body)["versions"].size(), c.versions);
    if (c.status == 413) {
      EXPECT_EQ(testproc::Bare(a.body).value("code", ""), "QUOTA_EXCEEDED") << a.body;
      EXPECT_EQ(srv.SQL(usage), usedBefore);
    } else {
      EXPECT_EQ(srv.SQL(usage), std::to_string(large.size()));
    }
  }
}
