// A test fixture of the real executable for the suites of tenants: a fresh
// data folder, the first administrator (the platform operator) signing in,
// JSON calls as whoever the header given names, reads and writes of the
// catalogue, and API tokens with every scope for the accounts a test makes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/crypto/hash.h"
#include "support/catalogue_sql.h"
#include "support/send_json.h"
#include "support/tavmo_proc.h"

namespace tavmo::testproc {

class TenantExe : public ::testing::Test {
 protected:
  // name names the scratch folder and the process; email and password are
  // the first administrator's.
  TenantExe(std::string name, std::string email, std::string password)
      : name_(std::move(name)), email_(std::move(email)), password_(std::move(password)) {}

  void SetUp() override {
    work = FreshDir(name_);
    std::filesystem::create_directories(work / "data");
  }
  void TearDown() override {
    proc.reset();
    std::filesystem::remove_all(work);
  }

  // Starts the executable (stopping the one before, if any) with the
  // administrator's address and password and env.
  void launch(const std::vector<std::string>& env) {
    proc.reset();
    std::vector<std::string> all = {"TAVMO_ADMIN_PASSWORD=" + password_, "TAVMO_ADMIN_EMAIL=" + email_};
    all.insert(all.end(), env.begin(), env.end());
    proc = std::make_unique<Process>(TAVMO_BIN, Options{all, {"serve"}, name_, std::nullopt, work / "data"});
    ASSERT_TRUE(proc->WaitReady()) << proc->Log();
  }
  // The environment of a first storage "local" on the local driver in
  // the test's folder "files".
  std::vector<std::string> localStorageEnv() {
    std::filesystem::create_directories(work / "files");
    return {"TAVMO_DEFAULT_STORAGE_DRIVER=local", "TAVMO_DEFAULT_STORAGE_NAME=local",
            "TAVMO_DEFAULT_STORAGE_PATH=" + (work / "files").string()};
  }
  // "Cookie: ...\r\n" of a fresh session of the administrator.
  std::string signIn() {
    nlohmann::json body{{"email", email_}, {"password", password_}};
    auto a = Send(proc->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n", body.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    return "Cookie: tavmo_session=" + nlohmann::json::parse(a.body, nullptr, false).value("token", "") + "\r\n";
  }
  std::string sql(const std::string& stmt, const std::vector<std::string>& args = {}) {
    return CatalogueSQL(work / "data/instance.sqlite", stmt, args);
  }
  // An administration token of the account with that address, as the
  // header that presents it.
  std::string tokenOf(const std::string& email, const std::string& token) {
    std::string out = sql(
        "INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', ?, 'read,write,delete,admin' "
        "FROM users WHERE email = ?",
        {tavmo::crypto::Sha256Hex(token), email});
    EXPECT_EQ(out.rfind("error", 0), std::string::npos) << out;
    return "Authorization: Bearer " + token + "\r\n";
  }
  struct reply {
    int status;
    nlohmann::json body;
    std::string text;
  };
  // A JSON call presenting who (a cookie or token header).
  reply call(const std::string& who, const std::string& method, const std::string& path,
             const nlohmann::json& body = nullptr) {
    auto a = SendJSON(proc->port(), method, path, who, body);
    return {a.status, nlohmann::json::parse(a.body, nullptr, false), a.body};
  }

  std::filesystem::path work;
  std::unique_ptr<Process> proc;

 private:
  std::string name_, email_, password_;
};

}  // namespace tavmo::testproc
