// Trying storage configurations, looking for folders, syncing now and
// rescanning one folder, through the real executable on a multi-tenant
// data folder with the real peers: a folder of this machine, OpenSSH with
// a client key (and a refused password), a listener that never answers,
// and one working test per remote driver (Apache WebDAV, Samba, vsftpd,
// s3rver). A tenant's administrator gets empty lists for another tenant's
// storage and cannot probe this machine. A peer that cannot start skips
// its part with the reason.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/crypto/hash.h"
#include "support/catalogue_sql.h"
#include "support/command.h"
#include "support/storage_peers.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using testpeers::ReadTrimmed;
using testpeers::WriteFile;

constexpr const char* kProbesAdminPassword = "probes-admin-password-1";
constexpr const char* kProbesAdminEmail = "root@probes.test";
constexpr const char* kWrongPassword = "not-the-sftp-password-8812";

struct Reply {
  int status = 0;
  nlohmann::json body;
  std::string text;
  double seconds = 0;
};

class StorageProbesExe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    work_ = new fs::path(fs::path(tmp ? tmp : "/tmp") / ("storage_probes_" + std::to_string(::getpid())));
    fs::remove_all(*work_);
    fs::create_directories(*work_ / "data");
    for (int i = 0; i < 25; i++) WriteFile(*work_ / "root/docs" / ("f" + std::to_string(i) + ".txt"), "x");
    WriteFile(*work_ / "root/top.txt", "top");
    peers_ = new std::map<std::string, testpeers::Peer>(testpeers::StartPeers(*work_ / "peers"));
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kProbesAdminPassword,
                                    std::string("TAVMO_ADMIN_EMAIL=") + kProbesAdminEmail, "TAVMO_MULTI_TENANT=true",
                                    "TAVMO_SECRET_KEY=storage-probes-test-secret-key-0123456789"};
    proc_ = new testproc::Process(TAVMO_BIN, testproc::Options{env, {"serve"}, "storage_probes", std::nullopt,
                                                               *work_ / "data"});
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Log();
    auto a = testproc::Send(proc_->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                            nlohmann::json{{"email", kProbesAdminEmail}, {"password", kProbesAdminPassword}}.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    root_ = new std::string("Cookie: tavmo_session=" + nlohmann::json::parse(a.body).value("token", "") + "\r\n");
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
    if (peers_) testpeers::StopPeers(*peers_);
    fs::remove_all(*work_);
    delete peers_;
    delete work_;
    delete root_;
  }
  void SetUp() override {
    if (!testcmd::Have("python3")) GTEST_SKIP() << "python3 is not installed";
  }

  static Reply api(const std::string& who, const std::string& method, const std::string& path,
                   const nlohmann::json& body = nullptr) {
    std::string headers = who;
    std::string text;
    if (!body.is_null()) {
      headers += "Content-Type: application/json\r\n";
      text = body.dump();
    }
    auto t0 = std::chrono::steady_clock::now();
    auto a = testproc::SendAsWithin(120, proc_->port(), "127.0.0.1:" + std::to_string(proc_->port()), method, path,
                                    headers, text);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return {a.status, nlohmann::json::parse(a.body, nullptr, false), a.body, took};
  }
  static Reply admin(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    return api(*root_, method, path, body);
  }
  static std::string sql(const std::string& q, const std::vector<std::string>& args = {}) {
    return testproc::CatalogueSQL(*work_ / "data/instance.sqlite", q, args);
  }
  // A local storage in poll mode that syncs by itself only once a day.
  static int64_t addLocal(const std::string& name, const fs::path& folder) {
    auto made = admin("POST", "/api/admin/storages",
                      {{"name", name},
                       {"driver", "local"},
                       {"sync_mode", "poll"},
                       {"sync_interval_s", 86400},
                       {"config", {{"path", folder.string()}}}});
    EXPECT_EQ(made.status, 200) << made.text;
    return made.body.value("id", int64_t{0});
  }
  // Whether the worker says a run of the storage goes on (the storages
  // list's "running"; a run's row is closed a moment before its pass ends).
  static bool workerBusy(int64_t id) {
    auto all = admin("GET", "/api/admin/storages");
    for (const auto& st : all.body)
      if (st.value("id", int64_t{0}) == id) return st.value("running", true);
    return true;
  }
  // Waits until the storage has a finished run and none running.
  static bool settled(int64_t id) {
    std::string sid = std::to_string(id);
    for (int i = 0; i < 600; i++) {
      if (sql("SELECT count(*) FROM sync_runs WHERE storage_id=" + sid + " AND finished_at IS NULL") == "0" &&
          sql("SELECT count(*) FROM sync_runs WHERE storage_id=" + sid) != "0" && !workerBusy(id))
        return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  static inline fs::path* work_ = nullptr;
  static inline std::map<std::string, testpeers::Peer>* peers_ = nullptr;
  static inline testproc::Process* proc_ = nullptr;
  static inline std::string* root_ = nullptr;
};

TEST_F(StorageProbesExe, ALocalFolderIsCountedAndAnUnknownDriverRefused) {
  auto tested = admin("POST", "/api/admin/storages/test",
                      {{"driver", "local"}, {"config", {{"path", (*work_ / "root/docs").string()}}}});
  ASSERT_EQ(tested.status, 200) << tested.text;
  EXPECT_EQ(tested.body["ok"], true) << tested.text;
  EXPECT_EQ(tested.body["object_count"], 25);
  ASSERT_EQ(tested.body["sample_listing"].size(), 10u);
  EXPECT_FALSE(tested.body["sample_listing"][0].value("name", "").empty());
  auto missing = admin("POST", "/api/admin/storages/test",
                       {{"driver", "local"}, {"config", {{"path", (*work_ / "root/top.txt").string()}}}});
  ASSERT_EQ(missing.status, 200) << missing.text;
  EXPECT_EQ(missing.body["ok"], false);
  EXPECT_FALSE(missing.body.value("error", "").empty());

  struct Refused {
    nlohmann::json body;
    std::string path;
    std::string error;
  };
  const Refused refusals[] = {
      {{{"driver", "nosuch"}}, "test", "unknown driver"},
      {{{"driver", "nosuch"}}, "discover", "unknown driver"},
      {{{"driver", "local"}, {"config", "not an object"}}, "test", "bad json"},
      {{{"driver", "local"}, {"id", 999999}}, "test", "not found"},
  };
  for (const auto& c : refusals) {
    auto r = admin("POST", "/api/admin/storages/" + c.path, c.body);
    EXPECT_EQ(r.status, c.error == "not found" ? 404 : 400) << c.body << ": " << r.text;
    EXPECT_EQ(r.body.value("error", ""), c.error) << c.body << ": " << r.text;
  }
}

TEST_F(StorageProbesExe, AServerThatNeverAnswersTimesOutAfterTenSeconds) {
  fs::path portFile = *work_ / "silent.port";
  std::string listener =
      "import socket,sys\n"
      "s=socket.socket(); s.bind(('127.0.0.1',0)); s.listen(16)\n"
      "open(sys.argv[1],'w').write(str(s.getsockname()[1]))\n"
      "held=[]\n"
      "while True:\n"
      "  c,_=s.accept(); held.append(c)\n";
  fs::path script = *work_ / "silent.py";
  WriteFile(script, listener);
  ASSERT_EQ(std::system(("timeout 30 python3 '" + script.string() + "' '" + portFile.string() + "' &").c_str()), 0);
  for (int i = 0; i < 600 && ReadTrimmed(portFile).empty(); i++) std::this_thread::sleep_for(50ms);
  std::string port = ReadTrimmed(portFile);
  ASSERT_FALSE(port.empty());
  auto r = admin("POST", "/api/admin/storages/test",
                 {{"driver", "webdav"},
                  {"config", {{"url", "http://127.0.0.1:" + port + "/dav"}, {"user", "u"}, {"password", "p"},
                              {"root", "files"}}}});
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.body["ok"], false);
  EXPECT_EQ(r.body.value("error", "").rfind("timed out after 10s - the endpoint did not answer: ", 0), 0u) << r.text;
  EXPECT_LT(r.seconds, 12.0);
  EXPECT_GE(r.seconds, 9.0);
}

TEST_F(StorageProbesExe, SFTPRefusesAWrongPasswordAndListsTheFoldersToPickFrom) {
  const auto& peer = (*peers_)["sftp"];
  if (!peer.skip.empty()) GTEST_SKIP() << "the sshd peer: " << peer.skip;
  nlohmann::json wrong = peer.config;
  wrong.erase("private_key");
  wrong["password"] = kWrongPassword;
  auto refused = admin("POST", "/api/admin/storages/test", {{"driver", "sftp"}, {"config", wrong}});
  ASSERT_EQ(refused.status, 200) << refused.text;
  EXPECT_EQ(refused.body["ok"], false) << refused.text;
  EXPECT_FALSE(refused.body.value("error", "").empty());
  EXPECT_EQ(refused.text.find(kWrongPassword), std::string::npos) << refused.text;

  fs::path data = *work_ / "peers/sftp/root/data";
  fs::create_directories(data / "photos");
  fs::create_directories(data / ".hidden");
  WriteFile(data / "file.txt", "a file");
  std::string user = ReadTrimmed(*work_ / "peers/sftp/peer/user");
  (void)std::system(("chown -R " + user + " '" + data.string() + "' 2>/dev/null").c_str());
  nlohmann::json cfg = peer.config;
  cfg["root"] = data.string() + "/";
  auto found = admin("POST", "/api/admin/storages/discover", {{"driver", "sftp"}, {"config", cfg}});
  ASSERT_EQ(found.status, 200) << found.text;
  EXPECT_EQ(found.body, (nlohmann::json{{"ok", true},
                                        {"root_key", "root"},
                                        {"folders", {{{"name", "photos"}, {"root", data.string() + "/photos"}}}}}))
      << found.text;

  // A saved storage's key fills "***"; another address with it is refused.
  cfg["root"] = data.string();
  auto saved = admin("POST", "/api/admin/storages", {{"name", "sftp-saved"}, {"driver", "sftp"}, {"config", cfg}});
  ASSERT_EQ(saved.status, 200) << saved.text;
  int64_t id = saved.body["id"];
  nlohmann::json masked = saved.body["config"];
  ASSERT_EQ(masked["private_key"], "***");
  auto kept = admin("POST", "/api/admin/storages/test", {{"driver", "sftp"}, {"config", masked}, {"id", id}});
  ASSERT_EQ(kept.status, 200) << kept.text;
  EXPECT_EQ(kept.body["ok"], true) << kept.text;
  EXPECT_EQ(kept.body["object_count"], 3);
  nlohmann::json moved = masked;
  moved["host"] = "localhost";
  auto needed = admin("POST", "/api/admin/storages/test", {{"driver", "sftp"}, {"config", moved}, {"id", id}});
  EXPECT_EQ(needed.status, 400) << needed.text;
  EXPECT_EQ(needed.body.value("error", ""), "SECRET_NEEDED") << needed.text;
  auto without = admin("POST", "/api/admin/storages/test", {{"driver", "sftp"}, {"config", masked}});
  ASSERT_EQ(without.status, 200) << without.text;
  EXPECT_EQ(without.body["ok"], false) << "a \"***\" key without the saved storage must not sign in";
}

TEST_F(StorageProbesExe, EveryRemoteDriverWorksOnItsPeer) {
  for (const char* name : {"dav", "smb", "ftp", "s3"}) {
    const auto& peer = (*peers_)[name];
    if (!peer.skip.empty()) {
      std::cout << "[ SKIPPED  ] the " << peer.driver << " peer: " << peer.skip << "\n";
      continue;
    }
    auto r = admin("POST", "/api/admin/storages/test", {{"driver", peer.driver}, {"config", peer.config}});
    ASSERT_EQ(r.status, 200) << name << ": " << r.text;
    EXPECT_EQ(r.body["ok"], true) << name << ": " << r.text;
    std::string names;
    for (const auto& e : r.body["sample_listing"]) names += e.value("name", "") + " ";
    for (const auto& f : peer.served) EXPECT_NE(names.find(f), std::string::npos) << name << ": " << r.text;
    for (const auto& s : peer.secrets) EXPECT_EQ(r.text.find(s), std::string::npos) << name;
  }
}

TEST_F(StorageProbesExe, SyncNowStartsOneRunAndAFolderRescanReportsWhatItChanged) {
  fs::path big = *work_ / "big";
  for (int d = 0; d < 20; d++)
    for (int i = 0; i < 1000; i++) WriteFile(big / ("d" + std::to_string(d)) / ("f" + std::to_string(i)), "");
  int64_t bigID = addLocal("big", big);
  ASSERT_NE(bigID, 0);
  ASSERT_TRUE(settled(bigID)) << proc_->Log();
  std::string sid = std::to_string(bigID);
  std::string runsBefore = sql("SELECT count(*) FROM sync_runs WHERE storage_id=" + sid);
  // Open runs sampled while the two requests race: never more than one.
  std::atomic<bool> racing{true};
  std::atomic<int> mostOpen{0};
  std::thread sampler([&] {
    while (racing) {
      std::string n = sql("SELECT count(*) FROM sync_runs WHERE storage_id=" + sid + " AND finished_at IS NULL");
      if (!n.empty() && std::isdigit(static_cast<unsigned char>(n[0]))) mostOpen = std::max(mostOpen.load(), std::stoi(n));
    }
  });
  auto one = std::async(std::launch::async, [&] { return admin("POST", "/api/admin/storages/" + sid + "/sync"); });
  auto two = std::async(std::launch::async, [&] { return admin("POST", "/api/admin/storages/" + sid + "/sync"); });
  Reply a = one.get(), b = two.get();
  ASSERT_TRUE(settled(bigID));
  racing = false;
  sampler.join();
  EXPECT_EQ(a.status, 202) << a.text;
  EXPECT_EQ(b.status, 202) << b.text;
  std::multiset<std::string> states{a.body.value("status", ""), b.body.value("status", "")};
  EXPECT_EQ(states, (std::multiset<std::string>{"running", "started"})) << a.text << b.text;
  EXPECT_LE(mostOpen.load(), 1);
  EXPECT_EQ(sql("SELECT count(*) FROM sync_runs WHERE storage_id=" + sid),
            std::to_string(std::stoll(runsBefore) + 1));

  int64_t id = addLocal("root", *work_ / "root");
  ASSERT_TRUE(settled(id)) << proc_->Log();
  std::string path = "/api/admin/storages/" + std::to_string(id);
  WriteFile(*work_ / "root/docs/new.txt", "x\n");
  auto rescan = admin("POST", path + "/sync?path=/docs");
  ASSERT_EQ(rescan.status, 200) << rescan.text;
  EXPECT_EQ(rescan.body["ok"], true);
  EXPECT_EQ(rescan.body["added"], 1) << rescan.text;
  EXPECT_EQ(rescan.body["path"], "/docs");
  EXPECT_EQ(sql("SELECT count(*) FROM nodes WHERE storage_id=? AND name='new.txt'", {std::to_string(id)}), "1");

  struct Case {
    std::string query;
    int status;
    std::string errorEnd;
  };
  const Case cases[] = {
      {"?path=/a/../b", 400, ""},
      {"?path=/nosuch", 404, "; rescan the folder above it, or run a full scan"},
      {"?path=/top.txt", 400, ""},
  };
  for (const auto& c : cases) {
    auto r = admin("POST", path + "/sync" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.text;
    std::string err = r.body.value("error", "");
    EXPECT_FALSE(err.empty()) << c.query;
    EXPECT_TRUE(err.ends_with(c.errorEnd)) << c.query << ": " << err;
  }
  // The root is no folder rescan but a full sync.
  auto whole = admin("POST", path + "/sync?path=/");
  EXPECT_EQ(whole.status, 202) << whole.text;
  EXPECT_EQ(whole.body.value("status", ""), "started") << whole.text;
  EXPECT_FALSE(whole.body.contains("added")) << whole.text;
  ASSERT_TRUE(settled(id));
  auto unknown = admin("POST", "/api/admin/storages/999999/sync");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body.value("error", ""), "storage not found") << unknown.text;
  auto off = admin("PATCH", path, {{"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.text;
  for (const char* q : {"", "?path=/docs"}) {
    auto r = admin("POST", path + "/sync" + q);
    EXPECT_EQ(r.status, 404) << q << ": " << r.text;
    EXPECT_EQ(r.body.value("error", ""), "storage not found") << q << ": " << r.text;
  }

  // The runs with their peaks, the drift, and the limits' fallbacks.
  auto runs = admin("GET", path + "/sync-runs?limit=501");
  ASSERT_EQ(runs.status, 200) << runs.text;
  EXPECT_GE(runs.body["total"].get<int64_t>(), 1);
  EXPECT_LE(runs.body["entries"].size(), 50u);
  EXPECT_EQ(runs.body["entries"][0]["storage_id"], id);
  auto drift = admin("GET", path + "/drift?limit=1001");
  ASSERT_EQ(drift.status, 200) << drift.text;
  EXPECT_TRUE(drift.body["entries"].is_array()) << drift.text;
  EXPECT_EQ(admin("GET", "/api/admin/storages/x/sync-runs").status, 400);
}

TEST_F(StorageProbesExe, ATenantsAdministratorSeesNoOtherTenantsRunsAndCannotProbeThisMachine) {
  std::string out = sql("INSERT INTO providers (slug, name) VALUES ('acme', 'Acme') RETURNING id");
  ASSERT_EQ(out.rfind("error", 0), std::string::npos) << out;
  auto made = admin("POST", "/api/admin/users",
                    {{"email", "boss@acme.test"}, {"password", "acme-boss-password-42"}, {"role", "admin"},
                     {"provider_id", std::stoll(out)}});
  ASSERT_EQ(made.status, 200) << made.text;
  out = sql("INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', ?, 'read,write,admin' FROM "
            "users WHERE email = 'boss@acme.test'",
            {crypto::Sha256Hex("acme-boss-token")});
  ASSERT_EQ(out.rfind("error", 0), std::string::npos) << out;
  std::string boss = "Authorization: Bearer acme-boss-token\r\n";
  int64_t id = addLocal("platform-only", *work_ / "root/docs");
  ASSERT_TRUE(settled(id));
  std::string path = "/api/admin/storages/" + std::to_string(id);
  auto runs = api(boss, "GET", path + "/sync-runs");
  ASSERT_EQ(runs.status, 200) << runs.text;
  EXPECT_EQ(runs.body, (nlohmann::json{{"entries", nlohmann::json::array()}, {"total", 0}}));
  auto drift = api(boss, "GET", path + "/drift");
  ASSERT_EQ(drift.status, 200) << drift.text;
  EXPECT_EQ(drift.body, (nlohmann::json{{"entries", nlohmann::json::array()}}));
  auto sync = api(boss, "POST", path + "/sync");
  EXPECT_EQ(sync.status, 404) << sync.text;
  EXPECT_EQ(sql("SELECT count(*) FROM sync_runs WHERE storage_id=" + std::to_string(id)), "1");

  auto loop = api(boss, "POST", "/api/admin/storages/test",
                  {{"driver", "webdav"},
                   {"config", {{"url", "http://127.0.0.1:" + std::to_string(proc_->port()) + "/dav/"}, {"user", "x"},
                               {"password", "y"}, {"root", "files"}}}});
  EXPECT_EQ(loop.status, 400) << loop.text;
  EXPECT_EQ(loop.body.value("error", ""), "ADDRESS_REFUSED") << loop.text;
  auto local = api(boss, "POST", "/api/admin/storages/discover",
                   {{"driver", "local"}, {"config", {{"path", (*work_ / "root").string()}}}});
  EXPECT_EQ(local.status, 403) << local.text;
  EXPECT_EQ(local.body.value("error", ""), "supertenant_only") << local.text;
  auto other = api(boss, "POST", "/api/admin/storages/test", {{"driver", "local"}, {"id", id}, {"config", {{"path", "/"}}}});
  EXPECT_EQ(other.status, 404) << other.text;
}

}  // namespace
