// The test code host (tests/codehost_fake.py) as the registry's tests start
// it: one private instance per object, stopped when it goes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/strings.h"
#include "base/testdir.h"

namespace tavmo::runtime {

inline std::string sourcesSlurp(const std::filesystem::path& p) { return base::ReadFile(p.string()).value_or(""); }

inline void sourcesPut(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// One private code host, stopped when the object goes.
class CodeHost {
 public:
  explicit CodeHost(const std::string& env = "") {
    dir_ = base::MakeTestDir("codehost");
    const std::string script = (std::filesystem::path(TAVMO_SOURCE_DIR) / "scripts/codehost-fake-private.sh").string();
    stop_ = script + " stop " + dir_.string() + " 2>&1";
    std::string out = base::CommandOutput(env + " " + script + " start " + dir_.string() + " 2>&1");
    if (std::filesystem::exists(dir_ / "skip")) {
      skip_ = sourcesSlurp(dir_ / "skip");
      return;
    }
    std::string port(base::TrimSpace(sourcesSlurp(dir_ / "port")));
    if (port.empty()) {
      error_ = "no port after start: " + out;
      return;
    }
    port_ = port;
  }
  ~CodeHost() {
    (void)base::CommandOutput(stop_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string base() const { return "http://127.0.0.1:" + port_; }
  std::string hostPort() const { return "127.0.0.1:" + port_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::string& skip() const { return skip_; }
  const std::string& error() const { return error_; }
  // The paths asked for, in order.
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "log");
    for (std::string line; std::getline(in, line);) {
      // The fake writes "path" as its second key; paths hold no quotes.
      const std::string_view key = "\"path\": \"";
      const size_t at = line.find(key);
      if (at == std::string::npos) continue;
      const size_t from = at + key.size();
      out.push_back(line.substr(from, line.find('"', from) - from));
    }
    return out;
  }
  void ClearLog() const { std::ofstream(dir_ / "log", std::ios::trunc); }

 private:
  std::filesystem::path dir_;
  std::string port_, skip_, error_, stop_;
};

#define START_CODEHOST(name, env)                         \
  CodeHost name(env);                                     \
  if (!name.skip().empty()) GTEST_SKIP() << name.skip();  \
  ASSERT_TRUE(name.error().empty()) << name.error()


}  // namespace tavmo::runtime
