// Test programs only: a private Web Push receiver (scripts/webpush-private.sh)
// that decrypts every push it takes, with the subscription it hands out.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/strings.h"
#include "content/webpush/webpush.h"

namespace tavmo::webpush::testkit {

namespace fs = std::filesystem;

// One private receiver (scripts/webpush-private.sh) in its own folder.
class Receiver {
 public:
  // source: the calling test's __FILE__ (an absolute path in src/<area>/<package>).
  explicit Receiver(const fs::path& source) {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    dir_ = fs::path(tmp != nullptr && *tmp != 0 ? tmp : fs::temp_directory_path().string()) /
           ("webpush_" + std::to_string(::getpid()) + "_" + std::to_string(++seq_));
    fs::create_directories(dir_);
    script_ = (source.parent_path() / "../../../scripts/webpush-private.sh").lexically_normal();
    (void)std::system(("bash '" + script_.string() + "' start '" + dir_.string() + "' 2>/dev/null").c_str());
    skip_ = read(dir_ / "skip");
    port_ = base::TrimSpace(read(dir_ / "port"));
  }
  ~Receiver() {
    (void)std::system(("bash '" + script_.string() + "' stop '" + dir_.string() + "'").c_str());
    fs::remove_all(dir_);
  }
  const std::string& skip() const { return skip_; }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + port_ + std::string(path); }
  Subscription sub(std::string_view path) const {
    return {url(path), read(dir_ / "p256dh"), read(dir_ / "auth")};
  }
  // The n-th push it took (from 1), or null. J is a parameter so that this
  // header only declares the library: the tests include it.
  template <class J = nlohmann::json>
  J push(int n) const {
    std::string t = read(dir_ / "push" / (std::to_string(n) + ".json"));
    return t.empty() ? J() : J::parse(t);
  }
  int count() const {
    int n = 0;
    while (fs::exists(dir_ / "push" / (std::to_string(n + 1) + ".json"))) ++n;
    return n;
  }

 private:
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static inline int seq_ = 0;
  fs::path dir_, script_;
  std::string skip_, port_;
};


}  // namespace tavmo::webpush::testkit
