// Test helpers: the reference plug-in (tests/plugins/dirplug.py) started
// under a Process in a fresh folder, with its client, its request log and
// the lines logged while it ran.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backends/storageplugin/process.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "lib/crypto/random.h"

namespace tavmo::storageplugin::plugtest {

inline std::string DirplugPath() { return std::string(TAVMO_SOURCE_DIR) + "/tests/plugins/dirplug.py"; }

inline std::string NewToken() {
  auto b = crypto::RandomBytes(32);
  return b ? base::HexEncode(*b) : std::string(64, 'a');
}

inline std::string ReadText(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// "ok", or the error's text.
inline std::string messageOf(const base::Status& st) { return st ? std::string("ok") : st.error().message(); }
template <class T>
std::string messageOf(const base::Result<T>& r) {
  return r ? std::string("ok") : r.error().message();
}

// Waits up to limit for cond, checking every 10 ms.
template <class F>
bool WaitUntil(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A fresh test folder, removed with the object.
struct ScratchDir {
  std::filesystem::path path;
  explicit ScratchDir(std::string_view prefix) : path(base::MakeTestDir(prefix)) {}
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// One dirplug under a Process named name, in a test folder of its own
// (socket folder "run", a storage folder "root").
class Plug {
 public:
  explicit Plug(std::string name, std::filesystem::path dir = {}) : token(NewToken()) {
    folder = dir.empty() ? base::MakeTestDir("dirplug") : dir;
    root = folder / "root";
    std::filesystem::create_directories(root);
    proc.Name = std::move(name);
    proc.Binary = DirplugPath();
    proc.Token = crypto::Secret(token);
    proc.SockDir = (folder / "run").string();
    proc.Log = log.TextLogger();
    proc.RestartBackoff = std::chrono::milliseconds(50);
  }
  ~Plug() {
    proc.Stop();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }

  // Starts it; the client once it came up, or nullptr when a run ended
  // first (then Err tells why).
  std::shared_ptr<Client> Up() {
    proc.Start(base::Background());
    WaitUntil([&] { return proc.Client() != nullptr || proc.Err().has_value(); });
    return proc.Client();
  }

  std::string Requests() const { return ReadText(folder / "run" / "requests.log"); }
  std::vector<std::string> RequestLines() const { return base::Split(base::TrimSpace(Requests()), "\n"); }
  void ClearRequests() const { std::filesystem::remove(folder / "run" / "requests.log"); }

  std::string token;
  std::filesystem::path folder, root;
  base::CapturedLog log;
  Process proc;
};

}  // namespace tavmo::storageplugin::plugtest
