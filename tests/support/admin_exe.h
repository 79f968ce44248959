// A test fixture of the real executable signed in as its first
// administrator: a fresh data folder, the administrator's cookie jar, JSON
// calls and reads of the catalogue. A test gives its scratch name and the
// extra environment in the constructor, or in SetUp before Start.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/catalogue_sql.h"
#include "support/send_json.h"
#include "support/tavmo_proc.h"

namespace tavmo::testproc {

class AdminExe : public ::testing::Test {
 protected:
  AdminExe(std::string name, std::string email, std::vector<std::string> env)
      : name_(std::move(name)), email_(std::move(email)), env_(std::move(env)) {
    work = FreshDir(name_);
    std::filesystem::create_directories(work / "data");
  }

  // Starts the executable with the fixture's environment and more, and
  // signs in as the administrator.
  void Start(const std::vector<std::string>& more = {}) {
    proc = std::make_unique<Process>(TAVMO_BIN, Options{envWith(more), {"serve"}, name_, std::nullopt, work / "data"});
    ASSERT_TRUE(proc->WaitReady()) << proc->Log();
    signIn();
  }
  // As Start, on a port chosen first so that the server's public address
  // (TAVMO_PUBLIC_URL) can name it: http://127.0.0.1:PORT. A port someone
  // took meanwhile is chosen again.
  void StartWithPublicURL(const std::vector<std::string>& more = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const int port = FreePort();
      std::vector<std::string> env = envWith(more);
      env.push_back("TAVMO_LISTEN=127.0.0.1:" + std::to_string(port));
      env.push_back("TAVMO_PUBLIC_URL=http://127.0.0.1:" + std::to_string(port));
      proc = std::make_unique<Process>(TAVMO_BIN, Options{env, {"serve"}, name_, std::nullopt, work / "data"});
      if (proc->WaitReady()) return signIn();
      if (!PortWasTaken(proc->Log())) break;
    }
    FAIL() << proc->Log();
  }
  // The address the server answers at.
  std::string publicURL() const { return "http://127.0.0.1:" + std::to_string(proc->port()); }
  void TearDown() override {
    proc.reset();
    std::filesystem::remove_all(work);
  }

 private:
  std::vector<std::string> envWith(const std::vector<std::string>& more) const {
    std::vector<std::string> env = {"TAVMO_ADMIN_PASSWORD=" + password_, "TAVMO_ADMIN_EMAIL=" + email_};
    env.insert(env.end(), env_.begin(), env_.end());
    env.insert(env.end(), more.begin(), more.end());
    return env;
  }
  void signIn() {
    nlohmann::json body{{"email", email_}, {"password", password_}};
    auto a = Send(proc->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n", body.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    jar = "Cookie: tavmo_session=" + nlohmann::json::parse(a.body, nullptr, false).value("token", "") + "\r\n";
  }

 protected:

  struct reply {
    int status;
    nlohmann::json body;
    std::string text;
  };
  reply call(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    auto a = SendJSON(proc->port(), method, path, jar, body);
    return {a.status, nlohmann::json::parse(a.body, nullptr, false), a.body};
  }
  std::string sql(const std::string& stmt) { return CatalogueSQL(work / "data/instance.sqlite", stmt); }
  const std::string& email() const { return email_; }

  std::filesystem::path work;
  std::string jar;
  std::unique_ptr<Process> proc;

 private:
  std::string name_, email_;
  std::vector<std::string> env_;
  std::string password_ = "first-admin-password-42";
};

}  // namespace tavmo::testproc
