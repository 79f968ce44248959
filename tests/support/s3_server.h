// The real executable set up for S3 clients: two local storages ("media",
// open to every account, and "vault", under per-path access control), a
// second account (bob) beside the administrator, a secret key so access
// keys can be minted, and helpers that sign in, mint keys through the
// credential routes and run client programs (awscli, python3 with boto3)
// against it with a private configuration.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/crypto/bcrypt.h"
#include "support/catalogue_sql.h"
#include "support/tavmo_proc.h"

namespace tavmo::testproc {

inline constexpr const char* kS3AdminEmail = "root@example.test";
inline constexpr const char* kS3AdminPassword = "an s3 admin password";
inline constexpr const char* kS3BobEmail = "bob@example.test";
inline constexpr const char* kS3BobPassword = "bob's long password";
inline constexpr const char* kAWS = "/usr/bin/aws";
inline constexpr const char* kSystemPython = "/usr/bin/python3";

struct S3Key {
  std::string ID;
  std::string Secret;
  int64_t Row = 0;
};

// What a client program did.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs argv with exactly env, stdout and stderr kept; killed after timeout.
inline Ran RunTool(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& scratch,
                   std::chrono::seconds timeout = 300s) {
  static int seq = 0;
  fs::create_directories(scratch);
  fs::path out = scratch / ("tool-" + std::to_string(seq) + ".out"), err = scratch / ("tool-" + std::to_string(seq) + ".err");
  seq++;
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> av, ev;
  for (auto& s : a) av.push_back(s.data());
  av.push_back(nullptr);
  for (auto& s : e) ev.push_back(s.data());
  ev.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int er = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(er, 2);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  Ran r;
  auto until = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  while (::waitpid(pid, &st, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &st, 0);
      r.err = "killed after the timeout\n";
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  r.out = ReadText(out);
  r.err += ReadText(err);
  return r;
}

class S3Server {
 public:
  // extra_env goes to the serving process; root is the test's folder.
  explicit S3Server(const std::string& name, std::vector<std::string> extra_env = {}) {
    root_ = FreshDir(name);
    fs::create_directories(root_ / "media");
    fs::create_directories(root_ / "vault");
    std::vector<std::string> env{std::string("TAVMO_ADMIN_EMAIL=") + kS3AdminEmail,
                                 std::string("TAVMO_ADMIN_PASSWORD=") + kS3AdminPassword};
    // The first start makes the catalogue; storages and bob go in before the second.
    {
      Process first(TAVMO_BIN, Options{env, {"serve"}, name, std::nullopt, root_ / "data"});
      if (!first.WaitReady()) {
        setup_ = "first start failed: " + first.Log();
        return;
      }
      first.Signal(SIGTERM);
      (void)first.Exited(20s);
    }
    auto sql = [&](const std::string& s, const std::vector<std::string>& args = {}) {
      std::string r = SQL(s, args);
      if (r.starts_with("error")) setup_ += s + ": " + r + "\n";
    };
    sql("INSERT INTO storages (name, driver, mount_path, config_json, enabled) VALUES ('media', 'local', '/media', ?, 1)",
        {R"({"path":")" + (root_ / "media").string() + "\"}"});
    sql("INSERT INTO storages (name, driver, mount_path, config_json, enabled, rbac_enabled) VALUES ('vault', 'local', "
        "'/vault', ?, 1, 1)",
        {R"({"path":")" + (root_ / "vault").string() + "\"}"});
    sql("INSERT INTO users (email, password_hash, role) VALUES (?, ?, 'user')",
        {kS3BobEmail, crypto::BcryptHash(kS3BobPassword, crypto::kBcryptMinCost).value()});
    env.push_back("TAVMO_SECRET_KEY=s3 test secret key of 32 bytes!!");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    proc_ = std::make_unique<Process>(TAVMO_BIN, Options{env, {"serve"}, name, std::nullopt, root_ / "data"});
    if (!proc_->WaitReady()) setup_ += "start failed: " + proc_->Log();
  }
  ~S3Server() {
    proc_.reset();
    fs::remove_all(root_);
  }

  // Empty when the server is up with its storages and accounts.
  const std::string& SetupError() const { return setup_; }
  Process& proc() { return *proc_; }
  int port() const { return proc_->port(); }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port()) + "/s3"; }
  fs::path Root() const { return root_; }
  fs::path Media() const { return root_ / "media"; }
  std::string SQL(const std::string& stmt, const std::vector<std::string>& args = {}) const {
    return CatalogueSQL(root_ / "data" / "instance.sqlite", stmt, args);
  }

  // The session cookie header of an account, or "" when sign-in failed.
  std::string SignIn(const std::string& email, const std::string& password) {
    Answer a = Send(port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                    nlohmann::json{{"email", email}, {"password", password}}.dump());
    if (a.status != 200) return "";
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    if (!j.is_object() || !j.contains("token")) return "";
    return "Cookie: tavmo_session=" + j["token"].get<std::string>() + "\r\n";
  }
  // Mints an access key through the credential route as who (a cookie or
  // token header); an empty ID when the route refused (its answer in why).
  S3Key Mint(const std::string& who, const nlohmann::json& body, std::string* why = nullptr) {
    Answer a = Send(port(), "POST", "/api/auth/s3-keys", who + "Content-Type: application/json\r\n", body.dump());
    S3Key k;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    if (a.status != 201 || !j.is_object()) {
      if (why) *why = std::to_string(a.status) + " " + a.body;
      return k;
    }
    k.ID = j["key"]["access_key_id"];
    k.Secret = j["secret"];
    k.Row = j["key"]["id"];
    return k;
  }

  // The environment of a client program signing with key: nothing of the
  // machine's own AWS configuration, path-style addressing.
  std::vector<std::string> ClientEnv(const S3Key& key, const std::string& region = "eu-central-1") {
    fs::path home = root_ / "client-home";
    fs::create_directories(home);
    std::ofstream(home / "aws-config") << "[default]\ns3 =\n  addressing_style = path\n";
    return {"PATH=/usr/bin:/bin",
            "HOME=" + home.string(),
            "LANG=C.UTF-8",
            "AWS_ACCESS_KEY_ID=" + key.ID,
            "AWS_SECRET_ACCESS_KEY=" + key.Secret,
            "AWS_DEFAULT_REGION=" + region,
            "AWS_CONFIG_FILE=" + (home / "aws-config").string(),
            "AWS_SHARED_CREDENTIALS_FILE=" + (home / "no-credentials").string(),
            "AWS_PAGER=",
            "AWS_EC2_METADATA_DISABLED=true",
            "S3_ENDPOINT=" + Endpoint()};
  }
  // awscli with key against this server.
  Ran AWS(const S3Key& key, std::vector<std::string> args, std::vector<std::string> env_prefix = {}) {
    std::vector<std::string> argv = std::move(env_prefix);
    argv.push_back(kAWS);
    argv.push_back("--endpoint-url");
    argv.push_back(Endpoint());
    argv.insert(argv.end(), args.begin(), args.end());
    return RunTool(argv, ClientEnv(key), root_ / "scratch");
  }
  // The system's python3 (with Debian's boto3) running script.
  Ran Python(const S3Key& key, const std::string& script) {
    fs::path file = root_ / "scratch" / "script.py";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << script;
    return RunTool({kSystemPython, file.string()}, ClientEnv(key), root_ / "scratch");
  }

 private:
  fs::path root_;
  std::unique_ptr<Process> proc_;
  std::string setup_;
};

}  // namespace tavmo::testproc
