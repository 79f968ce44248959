// The private ACME authority of the TLS tests (scripts/pebble-private.sh)
// in a folder of the test's: started, its challenge ports and directory
// read, stopped again; Skip holds the reason when it could not start.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/tavmo_proc.h"

namespace tavmo::testproc {

struct PebblePeer {
  std::filesystem::path dir;  // the peer's files: directory, ca.pem, root.pem, pebble.log
  std::string Skip;
  int http_port = 0;  // where the authority validates http-01 challenges
  int tls_port = 0;   // ... and tls-alpn-01 ones

  void Start(const std::filesystem::path& d) {
    dir = d;
    if (std::system(("bash '" + script() + "' start '" + dir.string() + "' >/dev/null 2>&1").c_str()) != 0) {
      Skip = "pebble-private.sh failed";
    } else if (std::filesystem::exists(dir / "skip")) {
      Skip = ReadText(dir / "skip");
    }
    if (!Skip.empty()) return;
    http_port = std::stoi(ReadText(dir / "http_port"));
    tls_port = std::stoi(ReadText(dir / "tls_port"));
  }
  void Stop() {
    if (dir.empty()) return;
    (void)std::system(("bash '" + script() + "' stop '" + dir.string() + "' >/dev/null 2>&1").c_str());
  }
  // The ACME directory's address.
  std::string Directory() const {
    std::string d = ReadText(dir / "directory");
    while (!d.empty() && (d.back() == '\n' || d.back() == ' ')) d.pop_back();
    return d;
  }

 private:
  static std::string script() {
    return (std::filesystem::path(__FILE__).parent_path() / "../../scripts/pebble-private.sh").lexically_normal().string();
  }
};

}  // namespace tavmo::testproc
