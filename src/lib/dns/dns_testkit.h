// Test programs only: the private DNS server (scripts/dns-peer-private.sh)
// in a folder of its own, its zone written by the test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace tavmo::dns::testing {

class Peer {
 public:
  // source is the __FILE__ of a file in src/<area>/<package>/ or tests/.
  explicit Peer(std::string_view folder, std::filesystem::path script) : script_(std::move(script)) {
    dir_ = std::filesystem::temp_directory_path() /
           ("tavmo-dns-" + std::string(folder) + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    (void)std::system(("bash '" + script_.string() + "' start '" + dir_.string() + "' 2>/dev/null").c_str());
    skip_ = read(dir_ / "skip");
    port_ = read(dir_ / "port");
    while (!port_.empty() && (port_.back() == '\n' || port_.back() == ' ')) port_.pop_back();
    if (skip_.empty() && port_.empty()) skip_ = "the test DNS server wrote no port";
  }
  ~Peer() {
    (void)std::system(("bash '" + script_.string() + "' stop '" + dir_.string() + "'").c_str());
    std::filesystem::remove_all(dir_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // The script from a file two folders below src/ (src/lib/dns/x.cpp).
  static std::filesystem::path ScriptFrom(std::string_view source, std::string_view up) {
    return (std::filesystem::path(source).parent_path() / std::string(up) / "scripts/dns-peer-private.sh")
        .lexically_normal();
  }

  const std::string& skip() const { return skip_; }
  // "127.0.0.1:PORT".
  std::string address() const { return "127.0.0.1:" + port_; }
  // Replaces the zone (one record a line, see tests/support/dnspeer.py).
  void Zone(std::string_view text) const {
    std::filesystem::path tmp = dir_ / "zone.partial";
    std::ofstream(tmp) << text;
    std::filesystem::rename(tmp, dir_ / "zone");
  }

 private:
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path script_, dir_;
  std::string skip_, port_;
};

}  // namespace tavmo::dns::testing
