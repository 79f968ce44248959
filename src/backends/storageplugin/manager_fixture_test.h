// Test fixture of the manager: a real SQLite catalogue behind a wrapper
// that counts the saves and can fail the listing, a plug-in folder in a
// fresh test folder, rows whose executable is the reference plug-in, and
// waits for an entry's state.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "backends/storageplugin/dirplug_test.h"
#include "backends/storageplugin/manager.h"
#include "backends/storageplugin/manager_impl.h"
#include "base/strings.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "lib/crypto/hash.h"

namespace tavmo::storageplugin::plugtest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr std::string_view kManagerSecret = "storage-plugin-manager-test-secret-key-0123";

inline std::string fileDigest(const fs::path& p) { return base::HexEncode(crypto::Sha256(ReadText(p))); }

// The plug-in rows the manager reads, counting the saves and failing the
// listing on request; everything else is the real catalogue's.
class countedPluginRows final : public db::StoragePluginsStore {
 public:
  explicit countedPluginRows(std::shared_ptr<db::Store> s) : s_(std::move(s)) {}
  base::Result<model::Plugin> CreatePlugin(const base::Context& ctx, const model::Plugin& p) override {
    return s_->CreatePlugin(ctx, p);
  }
  base::Result<void> DeletePlugin(const base::Context& ctx, int64_t id) override { return s_->DeletePlugin(ctx, id); }
  base::Result<model::Plugin> GetPlugin(const base::Context& ctx, int64_t id) override { return s_->GetPlugin(ctx, id); }
  base::Result<model::Plugin> GetPluginByName(const base::Context& ctx, std::string_view name) override {
    if (failGet) return base::Fail(base::Error("catalogue unreachable"));
    return s_->GetPluginByName(ctx, name);
  }
  base::Result<std::vector<model::Plugin>> ListPlugins(const base::Context& ctx) override {
    if (failList) return base::Fail(base::Error("catalogue unreachable"));
    return s_->ListPlugins(ctx);
  }
  base::Result<void> UpdatePlugin(const base::Context& ctx, const model::Plugin& p) override {
    ++saves;
    if (beforeUpdate) beforeUpdate(p);
    auto st = s_->UpdatePlugin(ctx, p);
    if (afterUpdate) afterUpdate(p);
    return st;
  }
  std::atomic<int> saves{0};
  // Run before and after each save reaches the catalogue (set before the
  // manager saves anything).
  std::function<void(const model::Plugin&)> beforeUpdate, afterUpdate;
  std::atomic<bool> failList{false};
  std::atomic<bool> failGet{false};

 private:
  std::shared_ptr<db::Store> s_;
};

class PluginManagerTest : public db::sqlstore::StoreTest {
 public:
  void SetUp() override {
    StoreTest::SetUp();
    folder = base::MakeTestDir("plugin-manager");
    dir = folder / "plugins";
    rows = std::make_shared<countedPluginRows>(store);
  }
  void TearDown() override {
    if (m) m->Shutdown();
    m.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
    StoreTest::TearDown();
  }

  // A row named name whose executable is the reference plug-in, installed
  // in its folder; sha "" pins the installed file's digest.
  model::Plugin binaryRow(const std::string& name, bool enabled = true, std::string sha = "") {
    fs::create_directories(dir / name);
    fs::path exe = dir / name / "dirplug";
    fs::copy_file(DirplugPath(), exe, fs::copy_options::overwrite_existing);
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    model::Plugin p;
    p.Name = name;
    p.Kind = "binary";
    p.Binary = "dirplug";
    p.SHA256 = sha.empty() ? fileDigest(exe) : sha;
    p.Enabled = enabled;
    auto r = store->CreatePlugin(ctx, p);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(p);
  }
  model::Plugin remoteRow(const std::string& name, const std::string& address, const std::string& token,
                          std::string_view key = kManagerSecret) {
    model::Plugin p;
    p.Name = name;
    p.Kind = "remote";
    p.Address = address;
    p.TokenSealed = secretbox::Box::New(key).value().Seal(token).value();
    p.Enabled = true;
    auto r = store->CreatePlugin(ctx, p);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(p);
  }
  std::shared_ptr<Manager> manager(std::string mode = "enforce",
                                   std::function<base::Status(const base::Context&, base::Duration)> sleep = {}) {
    Options o;
    o.Store = rows;
    o.Storages = store;
    o.Dir = dir.string();
    o.SecretKey = std::string(kManagerSecret);
    o.Logger = log.TextLogger();
    o.Conformance = std::move(mode);
    o.Sleep = std::move(sleep);
    if (tweak) tweak(o);
    auto made = Manager::New(std::move(o));
    EXPECT_TRUE(made) << made.error().message();
    m = *made;
    return m;
  }
  std::shared_ptr<entry> entryOf(int64_t id) { return m->entryFor(ctx, id).value(); }
  Status status(int64_t id) { return m->statusOf(ctx, entryOf(id)); }
  // Waits for the entry to reach state; false (with the state seen) when
  // it did not within 60 seconds.
  ::testing::AssertionResult reaches(int64_t id, std::string_view state) {
    Status last;
    if (WaitUntil([&] { return (last = status(id)).State == state; }, 60s)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "state " << last.State << " (" << last.StateError << "), want " << state
                                         << "\n" << log.Text();
  }
  void clearRows() {
    std::vector<model::Plugin> all = store->ListPlugins(ctx).value();
    for (const auto& row : all) ASSERT_TRUE(store->DeletePlugin(ctx, row.ID));
  }
  // Waits until the row shows what adoption saved.
  bool rowSaved(int64_t id) {
    return WaitUntil([&] { return !store->GetPlugin(ctx, id).value().Driver.empty(); });
  }
  std::string lastError(int64_t id) { return store->GetPlugin(ctx, id).value().LastError; }
  // The pid of the running child of name, from its socket's name.
  int childPid(const std::string& name) {
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(dir / name / "run", ec)) {
      std::string n = f.path().filename().string();
      if (n.starts_with("dirplug-") && n.ends_with(".sock")) return std::stoi(n.substr(8, n.size() - 13));
    }
    return 0;
  }

  fs::path folder, dir;
  // Changes the options manager() builds with.
  std::function<void(Options&)> tweak;
  std::shared_ptr<countedPluginRows> rows;
  base::CapturedLog log;
  std::shared_ptr<Manager> m;
};


inline bool processGone(int pid) {
  std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

}  // namespace tavmo::storageplugin::plugtest
