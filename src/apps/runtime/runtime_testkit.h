// What the runtime's tests share: the test guests of tests/guests, one
// runtime per test with the process's shared compilation cache, an
// installed app, and a storage served from a local folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/runtime/runtime.h"
#include "apps/runtime/scope.h"
#include "backends/storage/drivers/local/local.h"
#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/testdir.h"
#include "content/appmanifest/manifest.h"
#include "content/appmanifest/permissions.h"
#include "content/notify/event.h"

namespace tavmo::runtime::testkit {

// A notification sink that keeps what it is sent; each event's id is its
// place in Sent, counting from 1.
struct KeptNotices final : notify::Service {
  std::mutex mu;
  std::vector<notify::Event> Sent;
  base::Result<int64_t> Send(const base::Context&, const notify::Event& e) override {
    std::lock_guard lock(mu);
    Sent.push_back(e);
    return static_cast<int64_t>(Sent.size());
  }
};

// Zips the named files (name -> content) into one archive below work, as an
// author does with zip -X -r; returns its bytes.
inline std::string ZipOf(const std::filesystem::path& work,
                         const std::vector<std::pair<std::string, std::string>>& files) {
  namespace fs = std::filesystem;
  fs::path src = work / "zip-src";
  fs::remove_all(src);
  fs::create_directories(src);
  for (const auto& [name, data] : files) {
    fs::create_directories((src / name).parent_path());
    std::ofstream(src / name, std::ios::binary) << data;
  }
  fs::path zip = work / "zip-out.zip";
  fs::remove(zip);
  base::CommandOutput("cd '" + src.string() + "' && zip -q -X -r '" + zip.string() + "' .");
  std::ifstream in(zip, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string Guest(std::string_view name) {
  return (std::filesystem::path(TAVMO_GUESTS_DIR) / (std::string(name) + ".wasm")).string();
}

// The compilation cache every runtime of this process shares, so each
// guest is translated once.
inline const std::string& SharedCache() {
  static const std::string* dir = new std::string((base::MakeTestDir("runtime-cache") / "cache").string());
  return *dir;
}

// An installed manifest with the permissions (parsed) and limits.
inline appmanifest::Manifest AppManifest(std::string name, std::vector<std::string> perms = {},
                                         int64_t memory_pages = 0, int64_t call_timeout_s = 0) {
  appmanifest::Manifest m;
  m.ManifestVersion = 1;
  m.Name = std::move(name);
  m.Version = "1.0.0";
  m.Permissions = perms;
  for (const std::string& p : perms) m.Perms.push_back(appmanifest::ParsePermission(p).value());
  m.Limits.MemoryPages = memory_pages;
  m.Limits.CallTimeoutS = call_timeout_s;
  return m;
}

// A storage read straight from a local folder by its driver: what the
// caller's file system answers for a caller who may read everything there.
class FolderStorage final : public CallStorage {
 public:
  explicit FolderStorage(const std::filesystem::path& root) {
    EXPECT_TRUE(drv_.InitAt(base::Background(), root.string()));
  }
  base::Result<storage::Reader> Open(const base::Context& ctx, std::string_view rel) override {
    ++opens;
    return drv_.Read(ctx, rel);
  }
  base::Result<storage::Object> Stat(const base::Context& ctx, std::string_view rel) override {
    return drv_.Stat(ctx, rel);
  }
  int opens = 0;

 private:
  storage::local::Driver drv_;
};

// A runtime over a fresh app plug-in folder.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = base::MakeTestDir("runtime");
    auto folders = PrepareAppFolder((dir / "app-plugins").string());
    ASSERT_TRUE(folders) << folders.error().message();
    spool = folders->Spool;
    files = dir / "files";
    std::filesystem::create_directories(files);
    folder = std::make_shared<FolderStorage>(files);
  }
  void TearDown() override {
    if (rt) (void)rt->Close(ctx);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The runtime with the options (cache and spool filled in).
  void start(Options opt = {}) {
    opt.CacheDir = SharedCache();
    opt.SpoolDir = spool;
    auto r = Runtime::New(std::move(opt));
    ASSERT_TRUE(r) << r.error().message();
    rt = *r;
  }

  CompiledPtr compile(std::string_view guest, appmanifest::Manifest m, GuestLogger logger = nullptr) {
    if (!rt) start();
    auto c = rt->Compile(ctx, Guest(guest), "", std::move(m), std::move(logger));
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  std::shared_ptr<AppHost> app(const appmanifest::Manifest& m, std::vector<std::string> extra = {}) {
    auto a = std::make_shared<AppHost>();
    a->ID = 7;
    a->Name = m.Name;
    a->Manifest = m;
    std::vector<std::string> perms = m.Perms;
    perms.insert(perms.end(), extra.begin(), extra.end());
    a->Grants = appmanifest::Grants(perms);
    return a;
  }

  // A scope on the folder storage.
  ScopePtr scope(std::shared_ptr<const AppHost> a, bool writable = true) {
    if (!rt) start();
    ScopeOptions so;
    so.App = std::move(a);
    so.Writable = writable;
    so.Storage = folder;
    so.StorageID = 1;
    auto s = rt->NewScope(std::move(so));
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return nullptr;
    (*s)->StorageName = "files";
    return *s;
  }

  void put(const std::string& rel, const std::string& bytes) {
    std::filesystem::create_directories((files / rel).parent_path());
    std::ofstream(files / rel, std::ios::binary) << bytes;
  }

  // The entries of the spool area.
  size_t spoolEntries() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(spool)) ++n;
    return n;
  }

  base::Context ctx = base::Background();
  std::filesystem::path dir, files;
  std::string spool;
  std::shared_ptr<FolderStorage> folder;
  RuntimePtr rt;
};

// The call error of a failed result.
template <class T>
CallError CallErrorOf(const base::Result<T>& r) {
  if (r) return CallError{"(none)", "", "the call answered", std::nullopt};
  const CallError* c = AsCallError(r.error());
  if (c == nullptr) return CallError{"(no call error)", "", r.error().message(), std::nullopt};
  return *c;
}

}  // namespace tavmo::runtime::testkit
