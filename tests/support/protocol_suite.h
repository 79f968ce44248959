// What the suites that drive one file-protocol server of the executable
// share (FTP, SFTP, NFS): a fresh work folder, the executable started with
// the protocol's environment and waited for until its listener says so,
// SQL written into the catalogue while the server is down, and signing in
// over the JSON API for a session cookie.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/tavmo_proc.h"

namespace tavmo::testproto {

namespace fs = std::filesystem;

// The executable serving with its data in data; ready once HTTP answers
// and its log holds the protocol listener's start line (the message
// listening, "sftp: listening"; Process::LoggedPort reads its port). Null
// when it never got ready, with the log in the test's failure.
inline std::unique_ptr<testproc::Process> StartServer(const fs::path& data, std::vector<std::string> env,
                                                      const std::string& name, const std::string& listening) {
  auto p = std::make_unique<testproc::Process>(TAVMO_BIN,
                                               testproc::Options{std::move(env), {"serve"}, name, std::nullopt, data});
  if (!p->WaitReady()) {
    ADD_FAILURE() << "the server did not start: " << p->Log();
    return nullptr;
  }
  if (p->LoggedPort(listening) == 0) {
    ADD_FAILURE() << "the server logged no \"" << listening << "\" line: " << p->Log();
    return nullptr;
  }
  return p;
}

// Ends the server with SIGTERM and waits for it.
inline void StopServer(std::unique_ptr<testproc::Process>& p) {
  if (!p) return;
  p->Signal(SIGTERM);
  EXPECT_TRUE(p->Exited(std::chrono::seconds(60))) << p->Log();
  p.reset();
}

// Runs q on the SQLite catalogue in data.
inline void ExecSQL(const fs::path& data, const std::string& q) {
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((data / "instance.sqlite").c_str(), &h), SQLITE_OK);
  // The running server may hold the write lock for a moment.
  sqlite3_busy_timeout(h, 10000);
  char* err = nullptr;
  int rc = sqlite3_exec(h, q.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(h);
  ASSERT_EQ(rc, SQLITE_OK) << msg;
}

// The "Cookie: ..." header line of a session signed in with the password.
inline std::string SignInCookie(int port, const std::string& login, const std::string& password) {
  auto a = testproc::Send(port, "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                          nlohmann::json{{"email", login}, {"password", password}}.dump());
  EXPECT_EQ(a.status, 200) << a.body;
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  return "Cookie: tavmo_session=" + (j.contains("token") ? j["token"].get<std::string>() : "") + "\r\n";
}

}  // namespace tavmo::testproto
