// The project's test language-model provider (scripts/llm-peer-private.sh,
// tests/llmpeer/llm_peer.py) in a folder of its own, over HTTP or, with
// tls, HTTPS under a CA of its own (ca()). It is stopped and its folder
// removed when the object goes. A test gives it a script of answers
// (Play) and reads back what it was sent (Requests).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/script_peer.h"
#include "support/tavmo_proc.h"

namespace tavmo::testproc {

class LlmPeer : public ScriptPeer {
 public:
  explicit LlmPeer(const std::string& name, bool tls = false)
      : ScriptPeer(Script(__FILE__, "llm-peer-private.sh"), "llmpeer_" + name, tls ? "TLS=on " : "",
                   "the test model provider"),
        tls_(tls) {}

  // "http://127.0.0.1:PORT", or "https://localhost:PORT" with TLS.
  std::string base() const { return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + port(); }
  std::string ca() const { return (dir() / "ca.pem").string(); }

  // Gives the peer a new script of answers (played from the first) and
  // forgets the requests logged so far.
  void Play(const nlohmann::json& answers) {
    std::ofstream(dir() / "log", std::ios::trunc).close();
    nlohmann::json doc = {{"id", ++generation_}, {"answers", answers}};
    auto tmp = dir() / "script.json.tmp";
    std::ofstream(tmp) << doc.dump();
    std::filesystem::rename(tmp, dir() / "script.json");
  }


 private:
  bool tls_;
  int generation_ = 0;
};

// A suite whose tests share one peer, started before its first test and
// stopped after its last; each test is skipped with the script's reason
// when the peer could not start. Name::kName names the peer's folder.
template <class Name>
class LlmPeerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { peer_ = new LlmPeer(Name::kName); }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    if (!peer_->skip().empty()) GTEST_SKIP() << peer_->skip();
  }
  static inline LlmPeer* peer_ = nullptr;
};

}  // namespace tavmo::testproc
