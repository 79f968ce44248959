// A test peer that one of the project's scripts starts and stops
// ("scripts/NAME start DIR", "... stop DIR") in a folder of its own under
// the test folder: the script's reason when it could not start (DIR/skip)
// and the port it listens on (DIR/port), and the JSON lines it logs
// (DIR/log). The peer is stopped and its folder
// removed when the object goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/tavmo_proc.h"

namespace tavmo::testproc {

class ScriptPeer {
 public:
  // script is the script's path (Script gives it); env is put before the
  // command ("TLS=on "); what names the peer in the reason given when it
  // wrote no port.
  ScriptPeer(std::filesystem::path script, const std::string& folder, std::string_view env, std::string_view what)
      : script_(std::move(script)), dir_(FreshDir(folder)) {
    std::string cmd = std::string(env) + "bash '" + script_.string() + "' start '" + dir_.string() + "'";
    (void)std::system(cmd.c_str());
    skip_ = ReadText(dir_ / "skip");
    port_ = ReadText(dir_ / "port");
    port_.erase(port_.find_last_not_of(" \n") + 1);
    if (skip_.empty() && port_.empty()) skip_ = std::string(what) + " wrote no port";
  }
  ~ScriptPeer() {
    (void)std::system(("bash '" + script_.string() + "' stop '" + dir_.string() + "'").c_str());
    std::filesystem::remove_all(dir_);
  }
  ScriptPeer(const ScriptPeer&) = delete;
  ScriptPeer& operator=(const ScriptPeer&) = delete;

  // The script of that name in scripts/, found from a file of
  // tests/support (a header passes its own __FILE__, which names it as the
  // test file that includes it found it).
  static std::filesystem::path Script(std::string_view support_file, std::string_view name) {
    return (std::filesystem::path(support_file).parent_path() / "../../scripts" / name).lexically_normal();
  }

  // The script's reason when the peer did not start; "" when it runs.
  const std::string& skip() const { return skip_; }
  const std::string& port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The lines of DIR/log, one JSON record each, in order: what the peer
  // was asked (since its last reset).
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadText(dir_ / "log"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  std::filesystem::path script_, dir_;
  std::string skip_, port_;
};

}  // namespace tavmo::testproc
