// The project's test release feed (scripts/release-feed-private.sh,
// tests/releasefeed/release_feed.py) in a folder of its own: HTTPS under a
// CA of its own (ca()), serving the files a test puts in it. Keys are made
// and manifests signed with scripts/sign-manifest.sh, as the release
// process does. Stopped and its folder removed when the object goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/tavmo_proc.h"

namespace tavmo::testproc {

class ReleaseFeed {
 public:
  explicit ReleaseFeed(const std::string& name) : dir_(FreshDir("releasefeed_" + name)) {
    (void)std::system(("bash '" + script("release-feed-private.sh") + "' start '" + dir_.string() + "' 2>/dev/null").c_str());
    skip_ = ReadText(dir_ / "skip");
    port_ = ReadText(dir_ / "port");
    port_.erase(port_.find_last_not_of(" \n") + 1);
    if (skip_.empty() && port_.empty()) skip_ = "the test release feed wrote no port";
  }
  ~ReleaseFeed() {
    (void)std::system(("bash '" + script("release-feed-private.sh") + "' stop '" + dir_.string() + "'").c_str());
    std::filesystem::remove_all(dir_);
  }
  ReleaseFeed(const ReleaseFeed&) = delete;
  ReleaseFeed& operator=(const ReleaseFeed&) = delete;

  // The script's reason when the feed did not start; "" when it runs.
  const std::string& skip() const { return skip_; }
  std::string base() const { return "https://localhost:" + port_; }
  std::string port() const { return port_; }
  std::string ca() const { return (dir_ / "ca.pem").string(); }
  const std::filesystem::path& dir() const { return dir_; }

  // Makes the signing key name; answers its public key in Base64.
  std::string NewKey(const std::string& name) const {
    std::string pem = keyFile(name);
    if (sign("new-key '" + pem + "'") != 0) return "";
    (void)std::system(("bash '" + script("sign-manifest.sh") + "' public-key '" + pem + "' >'" +
                       (dir_ / (name + ".pub")).string() + "'")
                          .c_str());
    std::string out = ReadText(dir_ / (name + ".pub"));
    out.erase(out.find_last_not_of(" \n") + 1);
    return out;
  }

  // Puts bytes at www/name (served as /name).
  void Put(const std::string& name, const std::string& bytes) const {
    auto p = dir_ / "www" / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }
  void Remove(const std::string& name) const { std::filesystem::remove(dir_ / "www" / name); }

  // Serves manifest as name and its signature by key as name + ".sig".
  void Publish(const nlohmann::json& manifest, const std::string& key, const std::string& name = "stable.json") const {
    Put(name, manifest.dump(2));
    (void)sign("sign '" + keyFile(key) + "' '" + (dir_ / "www" / name).string() + "'");
  }

  // Every request logged since the last ClearLog.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadText(dir_ / "log"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }
  void ClearLog() const { std::ofstream(dir_ / "log", std::ios::trunc).close(); }

 private:
  static std::string script(const std::string& name) {
    return (std::filesystem::path(__FILE__).parent_path() / "../../scripts" / name).lexically_normal().string();
  }
  std::string keyFile(const std::string& name) const { return (dir_ / (name + ".pem")).string(); }
  int sign(const std::string& args) const {
    return std::system(("bash '" + script("sign-manifest.sh") + "' " + args + " >/dev/null 2>&1").c_str());
  }

  std::filesystem::path dir_;
  std::string skip_, port_;
};

}  // namespace tavmo::testproc
