// The executable serving one default storage of a given driver, for the
// remote-storage tests: started with the storage's configuration, signed in
// as the first administrator when asked, and the outcome of its first sync
// run read from the catalogue.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/tavmo_proc.h"

namespace tavmo::testproc {

struct StorageExe {
  std::filesystem::path data;
  std::unique_ptr<Process> proc;
  std::string cookie;  // "Cookie: ...\r\n" once signed in

  void Start(const std::string& driver, const nlohmann::json& cfg, const std::string& adminPassword, bool signIn,
             const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env = {"TAVMO_DEFAULT_STORAGE_DRIVER=" + driver,
                                    "TAVMO_DEFAULT_STORAGE_CONFIG=" + cfg.dump(),
                                    "TAVMO_ADMIN_PASSWORD=" + adminPassword};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    proc = std::make_unique<Process>(TAVMO_BIN, Options{env, {"serve"}, driver + "_exe", std::nullopt, data});
    ASSERT_TRUE(proc->WaitReady()) << proc->Log();
    if (!signIn) return;
    auto a = Send(proc->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                  nlohmann::json{{"email", "admin"}, {"password", adminPassword}}.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    cookie = "Cookie: tavmo_session=" + nlohmann::json::parse(a.body).value("token", "") + "\r\n";
  }

  // The first sync run's status, error and seconds taken, once finished.
  std::tuple<std::string, std::string, double> FirstRun() {
    using namespace std::chrono_literals;
    for (int i = 0; i < 1500; i++) {
      sqlite3* h = nullptr;
      std::optional<std::tuple<std::string, std::string, double>> out;
      if (sqlite3_open_v2((data / "instance.sqlite").c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(h, 5000);
        sqlite3_stmt* st = nullptr;
        const char* q =
            "SELECT status, COALESCE(error,''), (julianday(finished_at)-julianday(started_at))*86400 FROM sync_runs "
            "WHERE finished_at IS NOT NULL ORDER BY id LIMIT 1";
        if (sqlite3_prepare_v2(h, q, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
          out = std::tuple{std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))),
                           std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))),
                           sqlite3_column_double(st, 2)};
        }
        sqlite3_finalize(st);
      }
      sqlite3_close(h);
      if (out) return *out;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no finished sync run\n" << proc->Log();
    return {};
  }
};

}  // namespace tavmo::testproc
