// The project's test card-payment provider (scripts/paypeer-private.sh,
// tests/paypeer/pay_peer.py) in a folder of its own: checkout sessions
// taken with the key "sk_test", events signed with "whsec" and posted to
// the address given with PostEventsTo. Stopped and its folder removed when
// the object goes.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/script_peer.h"

namespace tavmo::testproc {

class PayPeer {
 public:
  explicit PayPeer(const std::string& name)
      : peer_(ScriptPeer::Script(__FILE__, "paypeer-private.sh"), "paypeer_" + name, "",
              "the test payment provider") {}

  // The script's reason when the peer did not start; "" when it runs.
  const std::string& skip() const { return peer_.skip(); }
  std::string base() const { return "http://127.0.0.1:" + peer_.port(); }
  int port() const { return std::stoi(peer_.port()); }
  const std::filesystem::path& dir() const { return peer_.dir(); }

  void PostEventsTo(const std::string& url) const { std::ofstream(dir() / "webhook_url", std::ios::trunc) << url << "\n"; }
  // While frozen, checkout requests get no answer.
  void Freeze(bool on) const {
    if (on) std::ofstream(dir() / "freeze").close();
    else std::filesystem::remove(dir() / "freeze");
  }

  // Every request and delivery logged so far.
  std::vector<nlohmann::json> Log() const { return peer_.Requests(); }
  // The last logged line that has key.
  nlohmann::json Last(const std::string& key) const {
    auto all = Log();
    for (auto it = all.rbegin(); it != all.rend(); ++it)
      if (it->contains(key)) return *it;
    return nullptr;
  }

 private:
  ScriptPeer peer_;
};

}  // namespace tavmo::testproc
