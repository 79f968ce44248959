// For tests: Ed25519 keys and detached signatures made by the openssl
// command line in a folder of their own, the way an operator, a plug-in's
// author or a store makes them, independently of the code under test.
#pragma once

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "base/testdir.h"

namespace tavmo::plugsig {

class TestKeys {
 public:
  // Makes one key per name; ok() is false when openssl cannot.
  TestKeys(std::string_view prefix, std::initializer_list<const char*> names) : dir_(base::MakeTestDir(prefix)) {
    if (dir_.empty() || base::CommandOutput("command -v openssl").empty()) return;
    ok_ = true;
    for (const char* name : names) {
      base::CommandOutput("openssl genpkey -algorithm ed25519 -out " + pem(name) + " 2>/dev/null");
      ok_ = ok_ && std::filesystem::exists(pem(name));
    }
  }
  ~TestKeys() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  TestKeys(const TestKeys&) = delete;
  TestKeys& operator=(const TestKeys&) = delete;

  bool ok() const { return ok_; }
  std::string pem(std::string_view name) const { return (dir_ / (std::string(name) + ".pem")).string(); }
  // The raw public key in Base64 (the form operators paste).
  std::string PublicBase64(std::string_view name) const {
    return std::string(base::TrimSpace(
        base::CommandOutput("openssl pkey -in " + pem(name) + " -pubout -outform DER | tail -c 32 | base64 -w0")));
  }
  // The same in lower-case hex.
  std::string PublicHex(std::string_view name) const {
    return base::HexEncode(base::Base64Decode(PublicBase64(name)).value_or(""));
  }
  // The key's signature of the bytes, in Base64.
  std::string Sign(std::string_view name, std::string_view bytes) const {
    std::filesystem::path m = dir_ / "message";
    std::ofstream(m, std::ios::binary | std::ios::trunc) << bytes;
    return std::string(base::TrimSpace(base::CommandOutput("openssl pkeyutl -sign -inkey " + pem(name) +
                                                           " -rawin -in " + m.string() + " | base64 -w0")));
  }

 private:
  std::filesystem::path dir_;
  bool ok_ = false;
};

}  // namespace tavmo::plugsig
