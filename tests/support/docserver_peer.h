// One private test document server (tests/docserver_fake.py, started by
// scripts/docserver-fake-private.sh on a free loopback port); stopped when
// the object goes. skip_ holds the reason it could not start.
#pragma once

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/command.h"
#include "support/tavmo_proc.h"

namespace tavmo::testproc {

inline std::string DocserverScript() {
  return (std::filesystem::path(TAVMO_SOURCE_DIR) / "scripts/docserver-fake-private.sh").string();
}

class Docserver {
 public:
  // secret empty: unsigned requests are taken (JWT=off).
  Docserver(const std::string& name, const std::vector<std::string>& env, const std::string& secret) {
    using namespace std::chrono_literals;
    dir_ = FreshDir("office_ds_" + name);
    std::vector<std::string> all;
    if (secret.empty()) all.push_back("JWT=off");
    else all = {"JWT=on", "JWT_SECRET=" + secret};
    all.insert(all.end(), env.begin(), env.end());
    auto r = testcmd::Run({DocserverScript(), "start", dir_.string()}, "", 60s, all);
    if (std::filesystem::exists(dir_ / "skip")) {
      skip_ = ReadText(dir_ / "skip");
      return;
    }
    port_ = std::atoi(ReadText(dir_ / "port").c_str());
    if (port_ == 0) error_ = "no port: " + r.out;
  }
  ~Docserver() {
    using namespace std::chrono_literals;
    (void)testcmd::Run({DocserverScript(), "stop", dir_.string()}, "", 30s);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<nlohmann::json> Log() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_ / "log");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }
  std::string RawLog() const { return ReadText(dir_ / "log"); }
  std::string skip_, error_;
  int port_ = 0;
  std::filesystem::path dir_;
};

}  // namespace tavmo::testproc
