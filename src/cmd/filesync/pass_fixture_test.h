// The fixture of the engine's pass tests: a local folder, a server kept in
// a folder (storage "Srv", the pair's remote "Srv://s"), a store, and the
// engine's log.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "cmd/filesync/dirremote_test.h"
#include "cmd/filesync/engine.h"
#include "cmd/filesync/files_test.h"

namespace tavmo::filesync::testfiles {

class PassFixture : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    local_ = dir_ / "local";
    std::filesystem::create_directories(local_);
    server_ = std::make_unique<DirRemote>(dir_ / "server");
    std::filesystem::create_directories(server_->files() / "s");
    store_.Dir = (dir_ / "store").string();
  }
  Engine engine() {
    Engine e;
    e.Pair.ID = "pair-1";
    e.Pair.Local = local_.string();
    e.Pair.Remote = "Srv://s";
    e.API = server_.get();
    e.Store = &store_;
    e.Log = [this](const std::string& l) {
      std::lock_guard lock(logMu_);
      log_.push_back(l);
    };
    return e;
  }
  std::pair<Result, base::Status> run(Engine e) { return e.Run(base::Background()); }
  Result runOK() { return ok(run(engine())); }
  // The result of a pass that was to succeed without failed items.
  Result ok(const std::pair<Result, base::Status>& ran) {
    const auto& [r, st] = ran;
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_TRUE(r.Errors.empty()) << base::Join(r.Errors, "\n");
    return r;
  }
  std::filesystem::path srv(const std::string& rel) const { return server_->files() / "s" / rel; }
  bool logHas(const std::string& part) {
    std::lock_guard lock(logMu_);
    for (const auto& l : log_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string logText() {
    std::lock_guard lock(logMu_);
    return base::Join(log_, "\n");
  }
  // The files below a folder and their contents (part files included).
  static std::map<std::string, std::string> tree(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::recursive_directory_iterator(root, ec)) {
      if (e.is_regular_file()) out[std::filesystem::relative(e.path(), root).string()] = slurp(e.path());
    }
    return out;
  }
  std::filesystem::path local_;
  std::unique_ptr<DirRemote> server_;
  Store store_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

}  // namespace tavmo::filesync::testfiles
