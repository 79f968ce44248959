// The project's test app store (scripts/store-peer-private.sh,
// tests/support/store_peer.py) in a folder of its own, over HTTPS under a
// CA of its own (ca(); bundle() adds the system's roots, for
// SSL_CERT_FILE). It is stopped and its folder removed when the object
// goes. A test steers it through its control API (Control) and reads back
// the store requests it got (Requests).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "lib/http/client.h"
#include "support/tavmo_proc.h"

namespace tavmo::testproc {

class StorePeer {
 public:
  explicit StorePeer(const std::string& name, bool tls = true) : dir_(FreshDir("storepeer_" + name)), tls_(tls) {
    std::string cmd = std::string(tls ? "" : "TLS=off ") + "bash '" + script().string() + "' start '" + dir_.string() + "'";
    (void)std::system(cmd.c_str());
    skip_ = ReadText(dir_ / "skip");
    port_ = ReadText(dir_ / "port");
    port_.erase(port_.find_last_not_of(" \n") + 1);
    if (skip_.empty() && port_.empty()) skip_ = "the test app store wrote no port";
    http::ClientOptions o;
    if (tls) o.ca_file = ca();
    control_ = std::make_unique<http::Client>(o);
  }
  ~StorePeer() {
    (void)std::system(("bash '" + script().string() + "' stop '" + dir_.string() + "'").c_str());
    std::filesystem::remove_all(dir_);
  }
  StorePeer(const StorePeer&) = delete;
  StorePeer& operator=(const StorePeer&) = delete;

  // The script's reason when the peer did not start; "" when it runs.
  const std::string& skip() const { return skip_; }
  // "https://127.0.0.1:PORT" (plain http without TLS).
  std::string origin() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + port_; }
  const std::string& port() const { return port_; }
  std::string ca() const { return (dir_ / "ca.pem").string(); }
  std::string bundle() const { return (dir_ / "bundle.pem").string(); }
  const std::filesystem::path& dir() const { return dir_; }

  // One call of the control API; the answer's JSON (null when it did not
  // answer 200 with JSON).
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object()) const {
    auto req = http::ClientRequest::WithBody(method, origin() + path, method == "GET" ? "" : body.dump());
    auto resp = control_->Do(base::Background(), std::move(req));
    if (!resp || resp->status() != 200) return nullptr;
    auto text = resp->ReadBody();
    if (!text) return nullptr;
    return nlohmann::json::parse(*text, nullptr, false);
  }
  // Publishes these keys (see store_peer.py); answers their public keys
  // and seeds by id.
  nlohmann::json Keys(const nlohmann::json& specs) const { return Control("POST", "/_peer/keys", {{"keys", specs}}); }
  nlohmann::json Intent(const nlohmann::json& link) const { return Control("POST", "/_peer/intents", link); }
  void Fault(const std::string& route, const nlohmann::json& fault) const {
    Control("POST", "/_peer/faults", {{route, fault}});
  }
  void Reset() const { Control("POST", "/_peer/reset"); }

  // Every store request since the start or the last Reset, in order.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadText(dir_ / "log"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

 private:
  static std::filesystem::path script() {
    return (std::filesystem::path(__FILE__).parent_path() / "../../scripts/store-peer-private.sh").lexically_normal();
  }

  std::filesystem::path dir_;
  bool tls_;
  std::string skip_, port_;
  std::unique_ptr<http::Client> control_;
};

}  // namespace tavmo::testproc
