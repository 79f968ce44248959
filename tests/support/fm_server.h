// One running executable for the file manager's endpoints: local storages
// in a scratch folder, the first administrator and further accounts with
// the same password, cookies of signed-in sessions, and statements on its
// SQLite catalogue.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/catalogue_sql.h"
#include "support/tavmo_proc.h"

namespace tavmo::testproc {

class FmServer {
 public:
  static constexpr const char* kPassword = "fm-server-password-1";

  // name: the scratch folder's prefix. The default storage "Files" lives in
  // root()/"files"; extra storages and accounts are written while the
  // server is down after its first start (which migrates the catalogue).
  explicit FmServer(const std::string& name) {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    root_ = std::filesystem::path(tmp ? tmp : "/tmp") / (name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "files");
    std::filesystem::create_directories(root_ / "data");
  }
  ~FmServer() {
    proc_.reset();
    std::filesystem::remove_all(root_);
  }

  // RLIMIT_FSIZE of the server from its next start: a write past it fails
  // the way a full disk fails it.
  std::optional<rlim_t> file_size_limit;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data() const { return root_ / "data"; }
  int port() const { return proc_->port(); }
  pid_t pid() const { return proc_->Pid(); }
  std::string log() const { return proc_ ? proc_->Log() : std::string(); }

  void Write(const std::string& rel, const std::string& body) {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << body;
  }

  // Starts, stops again to run setup (SQL on the migrated catalogue), then
  // starts for the test.
  void Start(const std::vector<std::string>& setup = {}, const std::vector<std::string>& env = {}) {
    env_ = env;
    launch();
    proc_->Signal(SIGTERM);
    ASSERT_TRUE(proc_->Exited(std::chrono::seconds(60))) << proc_->Log();
    proc_.reset();
    for (const auto& stmt : setup) {
      std::string out = SQL(stmt);
      ASSERT_FALSE(out.starts_with("error:")) << stmt << ": " << out;
    }
    launch();
  }

  // Stops the running server, runs setup on its catalogue and starts it
  // again on the same data.
  void Restart(const std::vector<std::string>& setup = {}) {
    proc_->Signal(SIGTERM);
    ASSERT_TRUE(proc_->Exited(std::chrono::seconds(60))) << proc_->Log();
    proc_.reset();
    for (const auto& stmt : setup) {
      std::string out = SQL(stmt);
      ASSERT_FALSE(out.starts_with("error:")) << stmt << ": " << out;
    }
    launch();
  }

  // Sends sig to the running server.
  void Signal(int sig) { proc_->Signal(sig); }
  // Waits for the server to end (however it was ended) and starts it again
  // on the same data, with nothing run in between.
  void Relaunch() {
    AwaitExit();
    launch();
  }
  // The same on the port it had, so that clients keep its address (a
  // process that took the port meanwhile makes the start fail).
  void RelaunchOnItsPort() {
    const int was = port();
    AwaitExit();
    env_.push_back("TAVMO_LISTEN=127.0.0.1:" + std::to_string(was));
    launch();
  }
  // Waits for the server to end, however it was ended; its log stays.
  void AwaitExit() {
    if (!proc_ || ended_) return;
    ASSERT_TRUE(proc_->Exited(std::chrono::seconds(60))) << proc_->Log();
    ended_ = true;
  }

  // A storage row for the local folder root()/dir.
  static std::string StorageRow(const std::string& name, const std::filesystem::path& dir, bool rbac) {
    return "INSERT INTO storages (name, driver, mount_path, config_json, sync_mode, rbac_enabled, uid) VALUES ('" +
           name + "', 'local', '/" + name + "', '{\"path\":\"" + dir.string() + "\"}', 'lazy', " + (rbac ? "1" : "0") +
           ", 'uid-" + name + "')";
  }
  // An account of role with the administrator's password.
  static std::string AccountRow(const std::string& email, const std::string& username, const std::string& role) {
    return "INSERT INTO users (email, username, password_hash, role, provider_id, enabled) SELECT '" + email + "', '" +
           username + "', password_hash, '" + role + "', provider_id, 1 FROM users WHERE role = 'admin' ORDER BY id LIMIT 1";
  }

  std::string SQL(const std::string& stmt, const std::vector<std::string>& args = {}) {
    return CatalogueSQL(data() / "instance.sqlite", stmt, args);
  }

  // The "Cookie: ..." header line of a fresh session of login.
  std::string SignIn(const std::string& login) {
    auto a = PostJSON("/api/auth/login", "", nlohmann::json{{"email", login}, {"password", kPassword}});
    EXPECT_EQ(a.status, 200) << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    std::string token = j.is_object() && j.contains("token") ? j["token"].get<std::string>() : "";
    return "Cookie: tavmo_session=" + token + "\r\n";
  }

  // How long Get and PostJSON wait for each read of an answer; a test of
  // large folders gives a loaded machine more.
  int answer_wait_s = 10;

  Answer Get(const std::string& path, const std::string& headers = "") {
    return SendAsWithin(answer_wait_s, port(), hostPort(), "GET", path, headers, "");
  }
  Answer PostJSON(const std::string& path, const std::string& headers, const nlohmann::json& body) {
    return SendAsWithin(answer_wait_s, port(), hostPort(), "POST", path,
                        headers + "Content-Type: application/json\r\n", body.dump());
  }
  std::string hostPort() { return "127.0.0.1:" + std::to_string(port()); }

  // The listing of "Storage://folder" as caller: name -> entry.
  std::map<std::string, nlohmann::json> List(const std::string& cookie, const std::string& where) {
    auto a = Get("/api/files/manager?q=index&path=" + where, cookie);
    EXPECT_EQ(a.status, 200) << where << ": " << a.body;
    std::map<std::string, nlohmann::json> out;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    if (j.is_object() && j.contains("files"))
      for (const auto& f : j["files"]) out[f.value("basename", "")] = f;
    return out;
  }

  // The file operation an answer {"op": {"id": N}} started, polled as
  // cookie until it is no longer waiting or running (up to a minute).
  nlohmann::json WaitOp(const std::string& cookie, const nlohmann::json& answer) {
    int64_t id = answer.is_object() && answer.contains("op") ? answer["op"].value("id", int64_t{0}) : 0;
    for (int i = 0; i < 600 && id > 0; ++i) {
      auto j = nlohmann::json::parse(Get("/api/files/ops/" + std::to_string(id), cookie).body, nullptr, false);
      nlohmann::json op = j.is_object() && j.contains("op") ? j["op"] : j;
      std::string st = op.is_object() ? op.value("status", "") : "";
      if (st != "pending" && st != "running" && st != "queued") return op;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nlohmann::json();
  }

  static std::string Header(const Answer& a, const std::string& name) {
    size_t at = a.head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return a.head.substr(at, a.head.find("\r\n", at) - at);
  }

 private:
  void launch() {
    std::vector<std::string> env = {"TAVMO_DEFAULT_STORAGE_DRIVER=local",
                                    "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + (root_ / "files").string() + "\"}",
                                    std::string("TAVMO_ADMIN_PASSWORD=") + kPassword};
    env.insert(env.end(), env_.begin(), env_.end());
    ended_ = false;
    proc_ = std::make_unique<Process>(
        TAVMO_BIN, Options{env, {"serve"}, root_.filename().string(), std::nullopt, data(), file_size_limit});
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Log();
  }

  std::filesystem::path root_;
  std::vector<std::string> env_;
  std::unique_ptr<Process> proc_;
  bool ended_ = false;
};

}  // namespace tavmo::testproc
