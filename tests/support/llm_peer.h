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

#include "support/tavmo_proc.h"

namespace tavmo::testproc {

class LlmPeer {
 public:
  explicit LlmPeer(const std::string& name, bool tls = false) : dir_(FreshDir("llmpeer_" + name)), tls_(tls) {
    std::string cmd = std::string(tls ? "TLS=on " : "") + "bash '" + script().string() + "' start '" + dir_.string() + "'";
    (void)std::system(cmd.c_str());
    skip_ = ReadText(dir_ / "skip");
    port_ = ReadText(dir_ / "port");
    port_.erase(port_.find_last_not_of(" \n") + 1);
    if (skip_.empty() && port_.empty()) skip_ = "the test model provider wrote no port";
  }
  ~LlmPeer() {
    (void)std::system(("bash '" + script().string() + "' stop '" + dir_.string() + "'").c_str());
    std::filesystem::remove_all(dir_);
  }
  LlmPeer(const LlmPeer&) = delete;
  LlmPeer& operator=(const LlmPeer&) = delete;

  // The script's reason when the peer did not start; "" when it runs.
  const std::string& skip() const { return skip_; }
  // "http://127.0.0.1:PORT", or "https://localhost:PORT" with TLS.
  std::string base() const { return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + port_; }
  std::string ca() const { return (dir_ / "ca.pem").string(); }
  const std::filesystem::path& dir() const { return dir_; }

  // Gives the peer a new script of answers (played from the first) and
  // forgets the requests logged so far.
  void Play(const nlohmann::json& answers) {
    std::ofstream(dir_ / "log", std::ios::trunc).close();
    nlohmann::json doc = {{"id", ++generation_}, {"answers", answers}};
    auto tmp = dir_ / "script.json.tmp";
    std::ofstream(tmp) << doc.dump();
    std::filesystem::rename(tmp, dir_ / "script.json");
  }

  // Every request logged since the last Play, in order.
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
    return (std::filesystem::path(__FILE__).parent_path() / "../../scripts/llm-peer-private.sh").lexically_normal();
  }

  std::filesystem::path dir_;
  bool tls_;
  std::string skip_, port_;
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
