// The project's test release feed (scripts/release-feed-private.sh,
// tests/releasefeed/release_feed.py) in a folder of its own: HTTPS under a
// CA of its own (ca()), serving the files a test puts in it. Keys are made
// and manifests signed with scripts/sign-manifest.sh, as the release
// process does. Stopped and its folder removed when the object goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/script_peer.h"
#include "support/tavmo_proc.h"

namespace tavmo::testproc {

class ReleaseFeed {
 public:
  explicit ReleaseFeed(const std::string& name)
      : peer_(ScriptPeer::Script(__FILE__, "release-feed-private.sh"), "releasefeed_" + name, "",
              "the test release feed") {}

  // The script's reason when the feed did not start; "" when it runs.
  const std::string& skip() const { return peer_.skip(); }
  std::string base() const { return "https://localhost:" + peer_.port(); }
  std::string port() const { return peer_.port(); }
  std::string ca() const { return (dir() / "ca.pem").string(); }
  const std::filesystem::path& dir() const { return peer_.dir(); }

  // Makes the signing key name; answers its public key in Base64.
  std::string NewKey(const std::string& name) const {
    std::string pem = keyFile(name);
    if (sign("new-key '" + pem + "'") != 0) return "";
    (void)std::system(("bash '" + ScriptPeer::Script(__FILE__, "sign-manifest.sh").string() + "' public-key '" + pem +
                       "' >'" + (dir() / (name + ".pub")).string() + "'")
                          .c_str());
    std::string out = ReadText(dir() / (name + ".pub"));
    out.erase(out.find_last_not_of(" \n") + 1);
    return out;
  }

  // Puts bytes at www/name (served as /name).
  void Put(const std::string& name, const std::string& bytes) const {
    auto p = dir() / "www" / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  void Remove(const std::string& name) const { std::filesystem::remove(dir() / "www" / name); }

  // Serves manifest as name and its signature by key as name + ".sig".
  void Publish(const nlohmann::json& manifest, const std::string& key, const std::string& name = "stable.json") const {
    Put(name, manifest.dump(2));
    (void)sign("sign '" + keyFile(key) + "' '" + (dir() / "www" / name).string() + "'");
  }

  // Every request logged since the last ClearLog.
  std::vector<nlohmann::json> Requests() const { return peer_.Requests(); }
  void ClearLog() const { std::ofstream(dir() / "log", std::ios::trunc).close(); }

 private:
  std::string keyFile(const std::string& name) const { return (dir() / (name + ".pem")).string(); }
  int sign(const std::string& args) const {
    return std::system(
        ("bash '" + ScriptPeer::Script(__FILE__, "sign-manifest.sh").string() + "' " + args + " >/dev/null 2>&1")
            .c_str());
  }

  ScriptPeer peer_;
};

}  // namespace tavmo::testproc
