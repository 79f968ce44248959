// The executable serving one local storage "team" over a real folder,
// signed in with an API token of the bootstrap administrator. The first
// start makes the catalogue; the storage and the token go in before the
// second.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/crypto/hash.h"
#include "support/catalogue_sql.h"
#include "support/tavmo_proc.h"

namespace tavmo::testproc {

class TeamServer {
 public:
  // env is added to the second start's environment.
  explicit TeamServer(const std::string& name, std::vector<std::string> env = {}) : name_(name), env_(std::move(env)) {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    root = fs::path(tmp ? tmp : fs::temp_directory_path().string()) / (name + "_" + std::to_string(::getpid()));
    fs::remove_all(root);
    files = root / "files";
    fs::create_directories(files);
    db = root / "data" / "instance.sqlite";
  }
  ~TeamServer() {
    server.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // False with the reason in why.
  bool Start(std::string& why) {
    using namespace std::chrono_literals;
    {
      Process first(TAVMO_BIN, Options{{}, {"serve"}, name_, std::nullopt, root / "data"});
      if (!first.WaitReady()) return why = "first start: " + first.Log(), false;
      first.Signal(SIGTERM);
      if (!first.Exited(20s)) return why = "first start did not stop", false;
    }
    std::string made = SQL("INSERT INTO storages (name, driver, mount_path, config_json) VALUES ('team', 'local', "
                           "'/team', ?)",
                           {R"({"path":")" + files.string() + "\"}"});
    if (!made.empty()) return why = made, false;
    storage = SQL("SELECT id FROM storages WHERE name='team'");
    std::string tok = SQL("INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', ?, "
                          "'read,write,delete,admin' FROM users WHERE role='admin' ORDER BY id LIMIT 1",
                          {crypto::Sha256Hex(name_ + "-token")});
    if (!tok.empty()) return why = tok, false;
    admin = SQL("SELECT id FROM users WHERE role='admin' ORDER BY id LIMIT 1");
    auth = "X-Tavmo-Token: " + name_ + "-token\r\n";
    return Restart(why);
  }

  // Stops the running server (if any) and starts it again on the same data.
  bool Restart(std::string& why) {
    server.reset();
    server = std::make_unique<Process>(TAVMO_BIN, Options{env_, {"serve"}, name_, std::nullopt, root / "data"});
    if (!server->WaitReady()) return why = server->Log(), false;
    return true;
  }

  std::string SQL(const std::string& stmt, const std::vector<std::string>& args = {}) const {
    return CatalogueSQL(db, stmt, args);
  }
  // A request as the administrator; json adds the JSON content type.
  Answer Call(const std::string& method, const std::string& path, const std::string& body = "", bool json = true) {
    return Send(server->port(), method, path, auth + (json ? "Content-Type: application/json\r\n" : ""), body);
  }

  fs::path root, files, db;
  std::string storage, admin, auth;
  std::unique_ptr<Process> server;

 private:
  std::string name_;
  std::vector<std::string> env_;
};

}  // namespace tavmo::testproc
