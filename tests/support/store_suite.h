// The suites that run against the project's test app store (StorePeer):
// the store is started once per suite, in a folder named after the suite,
// and reset before each test, which then finds the store's origin in O and
// the keys the suite publishes (publishedKeys) in keys: their public
// halves by id in hexOf, their fingerprint lines in fingerprint.
//
// StoreSuite<AdminExe> is the executable beside the store: trustStore
// trusts the store's index key as an administrator does, and a server
// still running when a test ends is stopped with SIGTERM before its folder
// goes. StoreSuite<::testing::Test> serves tests of the store's services
// in this process: SSL_CERT_FILE names the store's CA while the suite runs.
#pragma once

#include <stdlib.h>

#include <cctype>
#include <chrono>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "support/admin_exe.h"
// Named beside this file, so that the peer's header knows its own place
// (the store's script is found from it) however the build names paths.
#include "store_peer.h"

namespace tavmo::testproc {

template <class Base>
class StoreSuite : public Base {
 protected:
  using Base::Base;

  static constexpr bool kExe = std::is_base_of_v<AdminExe, Base>;

  static void SetUpTestSuite() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_suite()->name();
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    peer_ = new StorePeer(name);
    if constexpr (!kExe) {
      if (peer_->skip().empty()) ::setenv("SSL_CERT_FILE", peer_->bundle().c_str(), 1);
    }
  }
  static void TearDownTestSuite() {
    if constexpr (!kExe) ::unsetenv("SSL_CERT_FILE");
    delete peer_;
    peer_ = nullptr;
  }
  void SetUp() override {
    if (!peer_->skip().empty()) GTEST_SKIP() << peer_->skip();
    peer_->Reset();
    O = peer_->origin();
    const nlohmann::json specs = publishedKeys();
    if (specs.is_null()) return;
    keys = peer_->Keys(specs);
    ASSERT_TRUE(keys.is_object()) << "the peer took no keys";
  }
  void TearDown() override {
    if constexpr (kExe) {
      if (this->proc && !this->proc->Exited(std::chrono::milliseconds(0))) {
        this->proc->Signal(SIGTERM);
        EXPECT_TRUE(this->proc->Exited(std::chrono::seconds(60))) << this->proc->Log();
      }
    }
    Base::TearDown();
  }

  // The keys the store publishes before each test (see store_peer.py);
  // none: it publishes none.
  virtual nlohmann::json publishedKeys() const { return nullptr; }

  // The public key hex the store made for an id ("" when it made none).
  std::string hexOf(const std::string& id) const {
    if (!keys.is_object() || !keys.contains("keys")) return "";
    for (const auto& k : keys["keys"])
      if (k.value("id", "") == id) return k.value("public_hex", "");
    return "";
  }
  // "use:id:fingerprint" of the key the store made for an id, worked out
  // here as an administrator compares it.
  std::string fingerprint(const std::string& use, const std::string& id) const {
    return use + ":" + id + ":" + crypto::Sha256Hex(base::HexDecode(hexOf(id)).value_or(""));
  }
  // The running executable trusts the store with its index key k1.
  void trustStore() {
    auto t = this->call("POST", "/api/admin/app-plugins/stores", {{"store", O}, {"fingerprints", {fingerprint("index", "k1")}}});
    ASSERT_EQ(t.status, 200) << t.text;
  }

  static inline StorePeer* peer_ = nullptr;
  std::string O;
  nlohmann::json keys;
};

}  // namespace tavmo::testproc
