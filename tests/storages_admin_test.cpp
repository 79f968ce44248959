// Storage administration through the real executable against the real
// peers: `tavmo serve` starts with no storage and a secret key, and the
// first administrator adds a storage of every driver through the API - a
// folder of this machine, Apache WebDAV with a password, OpenSSH with a
// client key, Samba, vsftpd with TLS and s3rver - each of whose files are
// then listed over the executable's WebDAV server, and uploads land on the
// peer. Credentials never come back and are sealed in the catalogue; a
// saved password follows a change only to the same address; the order
// holds; after a restart the storages still read and write; deleting one
// takes its catalogue rows and leaves its files. A peer that cannot start
// skips its part with the reason.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/crypto/hash.h"
#include "support/catalogue_sql.h"
#include "support/command.h"
#include "support/send_json.h"
#include "support/storage_peers.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using testpeers::kDAVPassword;
using testpeers::ReadTrimmed;
using testpeers::WriteFile;

constexpr const char* kStoragesAdminPassword = "storages-admin-password-1";
constexpr const char* kStoragesAdminEmail = "root@storages.test";

class StoragesAdminExe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    work_ = new fs::path(fs::path(tmp ? tmp : "/tmp") / ("storages_admin_" + std::to_string(::getpid())));
    fs::remove_all(*work_);
    fs::create_directories(*work_ / "data");
    peers_ = new std::map<std::string, testpeers::Peer>();
    for (const char* f : {"one.txt", "two.txt", "docs/three.txt"}) WriteFile(*work_ / "local" / f, f);
    *peers_ = testpeers::StartPeers(*work_);
    start();
    signIn();
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
    testpeers::StopPeers(*peers_);
    fs::remove_all(*work_);
    delete peers_;
    delete work_;
    delete cookie_;
  }

  static void start() {
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kStoragesAdminPassword,
                                    std::string("TAVMO_ADMIN_EMAIL=") + kStoragesAdminEmail,
                                    "TAVMO_SECRET_KEY=storages-admin-test-secret-key-0123456789"};
    proc_ = new testproc::Process(TAVMO_BIN, testproc::Options{env, {"serve"}, "storages_admin", std::nullopt,
                                                               *work_ / "data"});
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Log();
  }
  static void restart() {
    proc_->Signal(SIGTERM);
    ASSERT_TRUE(proc_->Exited(60s)) << proc_->Log();
    delete proc_;
    proc_ = nullptr;
    start();
    signIn();
  }
  static void signIn() {
    auto a = testproc::Send(proc_->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                            nlohmann::json{{"email", kStoragesAdminEmail}, {"password", kStoragesAdminPassword}}.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    delete cookie_;
    cookie_ = new std::string("Cookie: tavmo_session=" + nlohmann::json::parse(a.body).value("token", "") + "\r\n");
  }

  struct Reply {
    int status = 0;
    nlohmann::json body;
    std::string text;
  };
  static Reply api(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    std::string headers = *cookie_;
    std::string text;
    if (!body.is_null()) {
      headers += "Content-Type: application/json\r\n";
      text = body.dump();
    }
    auto a = testproc::SendAsWithin(60, proc_->port(), "127.0.0.1:" + std::to_string(proc_->port()), method, path,
                                    headers, text);
    return {a.status, nlohmann::json::parse(a.body, nullptr, false), a.body};
  }
  static std::string sql(const std::string& q) {
    return testproc::CatalogueSQL(*work_ / "data/instance.sqlite", q);
  }
  // curl's status for a WebDAV request on /dav/<storage>/<path>, the body
  // written to out or sent from in.
  static std::string dav(const std::string& method, const std::string& storage, const std::string& path,
                         const fs::path& out = {}, const fs::path& in = {}) {
    std::vector<std::string> argv{"curl", "-s", "-u", std::string(kStoragesAdminEmail) + ":" + kStoragesAdminPassword, "-X", method,
                                  "-w", "%{http_code}"};
    if (method == "PROPFIND") argv.insert(argv.end(), {"-H", "Depth: 1"});
    if (!in.empty()) argv.insert(argv.end(), {"-T", in.string()});
    argv.insert(argv.end(), {"-o", out.empty() ? "/dev/null" : out.string()});
    argv.push_back("http://127.0.0.1:" + std::to_string(proc_->port()) + "/dav/" + storage + "/" + path);
    return testcmd::Run(argv, "", 120s).out;
  }
  // The names the storage lists at its root over WebDAV, once they hold
  // every name of want (waiting up to a minute for its first scan).
  static std::string listedWith(const std::string& storage, const std::vector<std::string>& want) {
    fs::path out = *work_ / ("propfind-" + storage + ".xml");
    std::string body;
    for (int i = 0; i < 300; i++) {
      if (dav("PROPFIND", storage, "", out) == "207") {
        body = ReadTrimmed(out);
        bool all = true;
        for (const auto& n : want) all = all && body.find(n) != std::string::npos;
        if (all) return body;
      }
      std::this_thread::sleep_for(200ms);
    }
    return body;
  }
  // Whether a file of that name lies anywhere below folder.
  static bool landed(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename().string().find(name) != std::string::npos) return true;
    }
    return false;
  }
  void SetUp() override {
    if (!testcmd::Have("curl")) GTEST_SKIP() << "curl is not installed";
  }

  static inline fs::path* work_ = nullptr;
  static inline std::map<std::string, testpeers::Peer>* peers_ = nullptr;
  static inline testproc::Process* proc_ = nullptr;
  static inline std::string* cookie_ = nullptr;
};

TEST_F(StoragesAdminExe, StoragesOfEveryDriverAreAddedChangedOrderedAndDeleted) {
  // 1. Nothing yet; six drivers with their fields.
  auto empty = api("GET", "/api/admin/storages");
  ASSERT_EQ(empty.status, 200) << empty.text;
  EXPECT_EQ(empty.body, nlohmann::json::array());
  auto drivers = api("GET", "/api/admin/storage-drivers");
  ASSERT_EQ(drivers.status, 200) << drivers.text;
  std::map<std::string, nlohmann::json> byDriver;
  for (const auto& d : drivers.body) byDriver[d["driver"]] = d;
  for (const char* name : {"local", "s3", "sftp", "smb", "ftp", "webdav"}) {
    ASSERT_TRUE(byDriver.contains(name)) << name << ": " << drivers.text;
    EXPECT_FALSE(byDriver[name]["fields"].empty()) << name;
    EXPECT_EQ(byDriver[name]["default_sync_mode"], std::string(name) == "local" ? "lazy" : "poll") << name;
    EXPECT_EQ(byDriver[name].contains("lazy_fields"), std::string(name) == "local") << name;
  }

  // 2. A folder of this machine: lazy, 900 s, enabled, and its files listed.
  fs::path local = *work_ / "local";
  auto loc = api("POST", "/api/admin/storages",
                 {{"name", "loc"}, {"driver", "local"}, {"config", {{"path", local.string()}}}});
  ASSERT_EQ(loc.status, 200) << loc.text;
  EXPECT_EQ(loc.body["sync_mode"], "lazy");
  EXPECT_EQ(loc.body["sync_interval_s"], 900);
  EXPECT_EQ(loc.body["enabled"], true);
  EXPECT_EQ(loc.body["interval_advice"]["state"], "lazy");
  int64_t locID = loc.body["id"];
  EXPECT_EQ(sql("SELECT sync_mode || '|' || sync_interval_s || '|' || enabled FROM storages WHERE name='loc'"),
            "lazy|900|1");
  std::string listed = listedWith("loc", {"one.txt", "two.txt", "docs"});
  EXPECT_NE(listed.find("one.txt"), std::string::npos) << listed << proc_->Log();
  for (const fs::path& bad : {*work_ / "data", *work_, *work_ / "data" / "sub"}) {
    auto refused = api("POST", "/api/admin/storages",
                       {{"name", "bad"}, {"driver", "local"}, {"config", {{"path", bad.string()}}}});
    EXPECT_EQ(refused.status, 400) << bad << ": " << refused.text;
    EXPECT_EQ(refused.body["error"], "DATA_FOLDER_FORBIDDEN") << refused.text;
  }
  EXPECT_EQ(sql("SELECT count(*) FROM storages"), "1");

  // 3. One storage per remote driver on its peer.
  std::map<std::string, int64_t> ids;
  for (auto& [name, peer] : *peers_) {
    if (!peer.skip.empty()) {
      std::cout << "[ SKIPPED  ] the " << peer.driver << " peer: " << peer.skip << "\n";
      continue;
    }
    auto added = api("POST", "/api/admin/storages", {{"name", name}, {"driver", peer.driver}, {"config", peer.config}});
    ASSERT_EQ(added.status, 200) << name << ": " << added.text;
    ids[name] = added.body["id"];
    for (const auto& [k, v] : peer.config.items()) {
      if (std::find(peer.secrets.begin(), peer.secrets.end(), v.is_string() ? v.get<std::string>() : "") !=
              peer.secrets.end() ||
          (k == "private_key")) {
        EXPECT_EQ(added.body["config"][k], "***") << name << "." << k;
      }
    }
    for (const auto& s : peer.secrets) {
      EXPECT_EQ(added.text.find(s), std::string::npos) << name;
      EXPECT_EQ(sql("SELECT count(*) FROM storages WHERE instr(config_json, '" + s + "') > 0"), "0") << name;
    }
    std::string got = listedWith(name, peer.served);
    for (const auto& f : peer.served) EXPECT_NE(got.find(f), std::string::npos) << name << ": " << got << proc_->Log();
    fs::path up = *work_ / ("up-" + name + ".txt");
    WriteFile(up, "uploaded to " + name);
    EXPECT_EQ(dav("PUT", name, "up-" + name + ".txt", {}, up), "201") << name << proc_->Log();
    EXPECT_TRUE(landed(peer.landing, "up-" + name)) << name << " in " << peer.landing;
  }
  auto all = api("GET", "/api/admin/storages");
  ASSERT_EQ(all.status, 200);
  for (auto& [name, peer] : *peers_)
    for (const auto& s : peer.secrets) EXPECT_EQ(all.text.find(s), std::string::npos) << name;

  // 4. Refusals: the whole SFTP server, a saved password to another address,
  // another driver; the row stays as it was.
  if (ids.contains("sftp")) {
    nlohmann::json cfg = (*peers_)["sftp"].config;
    cfg["root"] = "/";
    auto whole = api("POST", "/api/admin/storages", {{"name", "sftp-root"}, {"driver", "sftp"}, {"config", cfg}});
    EXPECT_EQ(whole.status, 400) << whole.text;
    EXPECT_EQ(whole.body["error"], "ROOT_PATH_FORBIDDEN");
  }
  if (ids.contains("dav")) {
    int64_t id = ids["dav"];
    std::string path = "/api/admin/storages/" + std::to_string(id);
    nlohmann::json cfg = api("GET", path).body["config"];
    ASSERT_EQ(cfg["password"], "***");
    auto kept = api("PATCH", path, {{"config", cfg}});
    EXPECT_EQ(kept.status, 200) << kept.text;
    fs::path up = *work_ / "after-patch.txt";
    WriteFile(up, "still the saved password");
    EXPECT_EQ(dav("PUT", "dav", "after-patch.txt", {}, up), "201") << proc_->Log();
    EXPECT_TRUE(fs::exists((*peers_)["dav"].landing / "after-patch.txt"));
    std::string row = sql("SELECT config_json FROM storages WHERE id=" + std::to_string(id));
    nlohmann::json moved = cfg;
    moved["url"] = "http://127.0.0.1:1/elsewhere";
    auto needed = api("PATCH", path, {{"config", moved}});
    EXPECT_EQ(needed.status, 400) << needed.text;
    EXPECT_EQ(needed.body["error"], "SECRET_NEEDED");
    EXPECT_EQ(needed.body["field"], "password");
    EXPECT_FALSE(needed.body.value("message", "").empty());
    auto driver = api("PATCH", path, {{"driver", "local"}});
    EXPECT_EQ(driver.status, 400) << driver.text;
    EXPECT_EQ(sql("SELECT config_json FROM storages WHERE id=" + std::to_string(id)), row);
    EXPECT_EQ(sql("SELECT driver FROM storages WHERE id=" + std::to_string(id)), "webdav");
  }

  // 5. The order, the advice, the sync runs' paging.
  int64_t other = ids.empty() ? 0 : ids.begin()->second;
  if (other != 0) {
    auto order = api("PUT", "/api/admin/storages/order", {{"ids", {other, locID}}});
    ASSERT_EQ(order.status, 200) << order.text;
    EXPECT_EQ(order.body, (nlohmann::json{{"ok", true}, {"ids", {other, locID}}}));
    auto now = api("GET", "/api/admin/storages?stats=none");
    ASSERT_GE(now.body.size(), 2u);
    EXPECT_EQ(now.body[0]["id"], other);
    EXPECT_EQ(now.body[1]["id"], locID);
  }
  auto twice = api("PUT", "/api/admin/storages/order", {{"ids", {locID, locID}}});
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body["error"], "duplicate storage id " + std::to_string(locID));
  auto advice = api("GET", "/api/admin/storages/interval-advice?driver=s3");
  ASSERT_EQ(advice.status, 200) << advice.text;
  EXPECT_EQ(advice.body["state"], "unmeasured");
  EXPECT_EQ(advice.body["mode"], "poll");
  EXPECT_EQ(advice.body["interval_s"], 900);
  EXPECT_EQ(advice.body["default_interval"], true);
  EXPECT_EQ(api("GET", "/api/admin/storages/interval-advice?interval_s=-5").status, 400);
  auto runs = api("GET", "/api/admin/sync-runs?limit=0&offset=-1");
  ASSERT_EQ(runs.status, 200) << runs.text;
  EXPECT_EQ(runs.body["limit"], 50);
  EXPECT_EQ(runs.body["offset"], 0);

  // 6. After a restart the remote storages still read and write.
  restart();
  for (const auto& [name, id] : ids) {
    auto& peer = (*peers_)[name];
    std::string got = listedWith(name, {"up-" + name + ".txt"});
    EXPECT_NE(got.find("up-" + name + ".txt"), std::string::npos) << name << ": " << got << proc_->Log();
    fs::path up = *work_ / ("again-" + name + ".txt");
    WriteFile(up, "after the restart");
    EXPECT_EQ(dav("PUT", name, "again-" + name + ".txt", {}, up), "201") << name << proc_->Log();
    EXPECT_TRUE(landed(peer.landing, "again-" + name)) << name;
  }
  // Deleting takes the catalogue's rows; the folder's files stay.
  EXPECT_NE(sql("SELECT count(*) FROM nodes WHERE storage_id=" + std::to_string(locID)), "0");
  auto gone = api("DELETE", "/api/admin/storages/" + std::to_string(locID));
  ASSERT_EQ(gone.status, 200) << gone.text;
  EXPECT_EQ(gone.body, (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(sql("SELECT count(*) FROM nodes WHERE storage_id=" + std::to_string(locID)), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM storages WHERE id=" + std::to_string(locID)), "0");
  EXPECT_TRUE(fs::exists(local / "docs/three.txt"));
}

}  // namespace

namespace {

// A tenant's administrator on a multi-tenant server: no storage on the
// server's own disk, no connection to this machine or a private network.
class TenantStoragesExe : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    work = fs::path(tmp ? tmp : "/tmp") / ("tenant_storages_" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work / "data");
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kStoragesAdminPassword,
                                    std::string("TAVMO_ADMIN_EMAIL=") + kStoragesAdminEmail, "TAVMO_MULTI_TENANT=true",
                                    "TAVMO_SECRET_KEY=tenant-storages-test-secret-key-0123456789"};
    proc = std::make_unique<testproc::Process>(
        TAVMO_BIN, testproc::Options{env, {"serve"}, "tenant_storages", std::nullopt, work / "data"});
    ASSERT_TRUE(proc->WaitReady()) << proc->Log();
  }
  void TearDown() override {
    proc.reset();
    fs::remove_all(work);
  }
  std::string signIn(const std::string& email, const std::string& password) {
    nlohmann::json body{{"email", email}, {"password", password}};
    auto a = testproc::Send(proc->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                            body.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return "Cookie: tavmo_session=" + nlohmann::json::parse(a.body, nullptr, false).value("token", "") + "\r\n";
  }
  testproc::Answer call(const std::string& who, const std::string& method, const std::string& path,
                        const nlohmann::json& body) {
    return testproc::SendJSON(proc->port(), method, path, who, body);
  }
  fs::path work;
  std::unique_ptr<testproc::Process> proc;
};

TEST_F(TenantStoragesExe, ATenantsAdministratorReachesOnlyPublicRemoteServers) {
  std::string out = testproc::CatalogueSQL(work / "data/instance.sqlite",
                                           "INSERT INTO providers (slug, name) VALUES ('acme', 'Acme') RETURNING id");
  ASSERT_EQ(out.rfind("error", 0), std::string::npos) << out;
  int64_t acme = std::stoll(out);
  std::string root = signIn(kStoragesAdminEmail, kStoragesAdminPassword);
  auto made = call(root, "POST", "/api/admin/users",
                   {{"email", "boss@acme.test"}, {"password", "acme-boss-password-42"}, {"role", "admin"},
                    {"provider_id", acme}});
  ASSERT_EQ(made.status, 200) << made.body;
  // The tenant's administrator calls with an administration token.
  out = testproc::CatalogueSQL(work / "data/instance.sqlite",
                               "INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', ?, "
                               "'read,write,admin' FROM users WHERE email = 'boss@acme.test'",
                               {crypto::Sha256Hex("acme-boss-token")});
  ASSERT_EQ(out.rfind("error", 0), std::string::npos) << out;
  std::string boss = "Authorization: Bearer acme-boss-token\r\n";
  auto mine = call(boss, "GET", "/api/admin/storages", nullptr);
  ASSERT_EQ(mine.status, 200) << mine.body;

  fs::create_directories(work / "theirs");
  auto local = call(boss, "POST", "/api/admin/storages",
                    {{"name", "disk"}, {"driver", "local"}, {"config", {{"path", (work / "theirs").string()}}}});
  EXPECT_EQ(local.status, 403) << local.body;
  EXPECT_EQ(nlohmann::json::parse(local.body, nullptr, false).value("error", ""), "supertenant_only") << local.body;
  auto loop = call(boss, "POST", "/api/admin/storages",
                   {{"name", "dav"},
                    {"driver", "webdav"},
                    {"config", {{"url", "http://127.0.0.1:" + std::to_string(proc->port()) + "/dav/"},
                                {"user", "x"}, {"password", "y"}, {"root", "files"}}}});
  EXPECT_EQ(loop.status, 400) << loop.body;
  auto refused = nlohmann::json::parse(loop.body, nullptr, false);
  EXPECT_EQ(refused.value("error", ""), "ADDRESS_REFUSED") << loop.body;
  EXPECT_EQ(refused.value("field", ""), "url");
  EXPECT_EQ(testproc::CatalogueSQL(work / "data/instance.sqlite", "SELECT count(*) FROM storages"), "0");
  // The platform's administrator may.
  auto platform = call(root, "POST", "/api/admin/storages",
                       {{"name", "disk"}, {"driver", "local"}, {"config", {{"path", (work / "theirs").string()}}}});
  EXPECT_EQ(platform.status, 200) << platform.body;
}

}  // namespace
