// The project's test app store (scripts/store-peer-private.sh,
// tests/support/store_peer.py) in a folder of its own, over HTTPS under a
// CA of its own (ca(); bundle() adds the system's roots, for
// SSL_CERT_FILE). It is stopped and its folder removed when the object
// goes. A test steers it through its control API (Control) and reads back
// the store requests it got (Requests).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "lib/http/client.h"
#include "support/script_peer.h"
#include "support/tavmo_proc.h"

namespace tavmo::testproc {

class StorePeer : public ScriptPeer {
 public:
  explicit StorePeer(const std::string& name, bool tls = true)
      : ScriptPeer(Script(__FILE__, "store-peer-private.sh"), "storepeer_" + name, tls ? "" : "TLS=off ",
                   "the test app store"),
        tls_(tls) {
    http::ClientOptions o;
    if (tls) o.ca_file = ca();
    control_ = std::make_unique<http::Client>(o);
  }

  // "https://127.0.0.1:PORT" (plain http without TLS).
  std::string origin() const { return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + port(); }
  std::string ca() const { return (dir() / "ca.pem").string(); }
  std::string bundle() const { return (dir() / "bundle.pem").string(); }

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
  // Publishes a file of the release host at path (see store_peer.py:
  // "json", "text" or "base64", and its faults); answers its SHA-256.
  std::string Release(const std::string& path, nlohmann::json spec) const {
    spec["path"] = path;
    nlohmann::json r = Control("POST", "/_peer/release", spec);
    return r.is_object() ? r.value("sha256", "") : "";
  }

 private:
  bool tls_;
  std::unique_ptr<http::Client> control_;
};

}  // namespace tavmo::testproc
