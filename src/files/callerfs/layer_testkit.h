// What this package's tests share: a catalogue with one local storage and
// two accounts, the caller's file system over them, and FaultyDriver, a
// storage::Driver wrapper that fails its n-th call (an error, a transient
// error, or a short write that claims the whole body) the way SQLite's
// test VFS and LevelDB's fault-injection environment fail theirs.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "access/acl/acl.h"
#include "access/perm/loader.h"
#include "backends/storage/drivers/local/local.h"
#include "backends/storage/storage.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store_hooks.h"
#include "content/filebody/filebody.h"
#include "content/quota/quota.h"
#include "files/callerfs/caller.h"
#include "files/callerfs/callerfs.h"
#include "files/callerfs/files.h"
#include "files/callerfs/relocate.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"
#include "signin/principal/principal.h"

namespace tavmo::callerfs::test {

namespace fs = std::filesystem;

// How the n-th call fails.
enum class FaultKind {
  kError,      // an I/O error
  kTransient,  // the storage did not answer (storage::ErrUnavailable)
  kShortWrite  // a write keeps half the body and claims it all (other calls fail as kError)
};

// A driver of the local storage's shapes whose calls are counted; the
// n-th one (from 1) fails as set. Safe for concurrent use.
class FaultyDriver final : public storage::Driver,
                           public storage::Writer,
                           public storage::RangeReader,
                           public storage::Mover,
                           public storage::ExclusiveMover,
                           public storage::Copier,
                           public storage::Deleter,
                           public storage::Mkdirer,
                           public storage::Toucher,
                           public storage::LocalFileWriter,
                           public storage::LinkFollower {
 public:
  explicit FaultyDriver(std::shared_ptr<storage::local::Driver> inner) : in_(std::move(inner)) {}

  // Fails the n-th call from now on (0: none).
  void FailAt(int64_t n, FaultKind kind) {
    calls_ = 0;
    failAt_ = n;
    kind_ = kind;
    hit_ = false;
  }
  int64_t Calls() const { return calls_; }
  // Called as the storage is asked to rename (before it does).
  std::function<void()> OnRename;
  // Whether the fault was met since FailAt.
  bool Hit() const { return hit_; }

  storage::Capabilities Capabilities() const override { return in_->Capabilities(); }
  base::Status Init(const base::Context& ctx, const storage::Config& c) override { return in_->Init(ctx, c); }
  std::string Name() const override { return in_->Name(); }
  base::Result<std::vector<storage::Object>> List(const base::Context& ctx, std::string_view folder) override {
    TRY(fault("list", folder));
    return in_->List(ctx, folder);
  }
  base::Result<storage::Reader> Read(const base::Context& ctx, std::string_view path) override {
    TRY(fault("read", path));
    return in_->Read(ctx, path);
  }
  base::Result<storage::Object> Stat(const base::Context& ctx, std::string_view path) override {
    TRY(fault("stat", path));
    return in_->Stat(ctx, path);
  }
  base::Status Write(const base::Context& ctx, std::string_view path, base::Reader& r, int64_t size) override {
    if (due()) {
      if (kind_ != FaultKind::kShortWrite) return base::Fail(injected("write", path));
      base::LimitReader half(r, size / 2);
      TRY(in_->Write(ctx, path, half, size / 2));
      return base::Ok();
    }
    return in_->Write(ctx, path, r, size);
  }
  base::Result<storage::Reader> ReadRange(const base::Context& ctx, std::string_view path, int64_t offset,
                                          int64_t length) override {
    TRY(fault("read", path));
    return in_->ReadRange(ctx, path, offset, length);
  }
  base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to) override {
    TRY(fault("rename", from));
    if (OnRename) OnRename();
    return in_->Move(ctx, from, to);
  }
  base::Status MoveNoReplace(const base::Context& ctx, std::string_view from, std::string_view to) override {
    TRY(fault("rename", from));
    if (OnRename) OnRename();
    return in_->MoveNoReplace(ctx, from, to);
  }
  base::Status Copy(const base::Context& ctx, std::string_view from, std::string_view to) override {
    TRY(fault("copy", from));
    return in_->Copy(ctx, from, to);
  }
  base::Status Delete(const base::Context& ctx, std::string_view path) override {
    TRY(fault("delete", path));
    return in_->Delete(ctx, path);
  }
  base::Status Mkdir(const base::Context& ctx, std::string_view path) override {
    TRY(fault("mkdir", path));
    return in_->Mkdir(ctx, path);
  }
  base::Status SetMtime(const base::Context& ctx, std::string_view path, base::Time t) override {
    TRY(fault("utimes", path));
    return in_->SetMtime(ctx, path, t);
  }
  base::Result<int64_t> WriteFromLocal(const base::Context& ctx, std::string_view path, base::File& src,
                                       const Options& opt) override {
    if (due()) {
      if (kind_ != FaultKind::kShortWrite) return base::Fail(injected("write", path));
      // Half of the file lands under the name; the call claims the whole.
      auto whole = TRY(src.Seek(0, base::Whence::kEnd));
      TRY(src.Seek(0, base::Whence::kStart));
      base::LimitReader half(src, whole / 2);
      TRY(in_->Write(ctx, path, half, whole / 2));
      return whole;
    }
    return in_->WriteFromLocal(ctx, path, src, opt);
  }
  base::Result<storage::Reach> ReachOf(const base::Context& ctx, std::string_view path) override {
    return in_->ReachOf(ctx, path);
  }

 private:
  // Counts a call; whether it is the one that fails.
  bool due() {
    int64_t n = ++calls_;
    if (failAt_ <= 0 || n != failAt_) return false;
    hit_ = true;
    return true;
  }
  base::Error injected(std::string_view op, std::string_view path) const {
    if (kind_ == FaultKind::kTransient) {
      return base::Error("storage: the storage did not answer (injected)").WithSentinel(storage::ErrUnavailable);
    }
    return storage::ErrnoError(op, path, EIO);
  }
  base::Status fault(std::string_view op, std::string_view path) {
    if (!due()) return base::Ok();
    return base::Fail(injected(op, path));
  }

  std::shared_ptr<storage::local::Driver> in_;
  std::atomic<int64_t> calls_{0};
  std::atomic<int64_t> failAt_{0};
  std::atomic<FaultKind> kind_{FaultKind::kError};
  std::atomic<bool> hit_{false};
};

// A storage that can neither move nor copy: it keeps no trash, so a
// removal there deletes for good.
class NoTrashDriver final : public storage::Driver,
                            public storage::Writer,
                            public storage::Deleter,
                            public storage::Mkdirer {
 public:
  explicit NoTrashDriver(std::shared_ptr<storage::local::Driver> inner) : in_(std::move(inner)) {}
  storage::Capabilities Capabilities() const override { return in_->Capabilities(); }
  base::Status Init(const base::Context& ctx, const storage::Config& c) override { return in_->Init(ctx, c); }
  std::string Name() const override { return "notrash"; }
  base::Result<std::vector<storage::Object>> List(const base::Context& ctx, std::string_view folder) override {
    return in_->List(ctx, folder);
  }
  base::Result<storage::Reader> Read(const base::Context& ctx, std::string_view path) override {
    return in_->Read(ctx, path);
  }
  base::Result<storage::Object> Stat(const base::Context& ctx, std::string_view path) override {
    return in_->Stat(ctx, path);
  }
  base::Status Write(const base::Context& ctx, std::string_view path, base::Reader& r, int64_t size) override {
    return in_->Write(ctx, path, r, size);
  }
  base::Status Delete(const base::Context& ctx, std::string_view path) override { return in_->Delete(ctx, path); }
  base::Status Mkdir(const base::Context& ctx, std::string_view path) override { return in_->Mkdir(ctx, path); }

 private:
  std::shared_ptr<storage::local::Driver> in_;
};

// The fault a failed result carries; none when it succeeded.
template <class R>
std::optional<Fault> FaultIn(const R& r) {
  if (r) return std::nullopt;
  return FaultOf(r.error());
}

// No rule settings: no per-file upload limit.
class noUploadRules final : public db::RuleSettingsSource {
 public:
  base::Result<model::PermRuleSettings> RuleSettings(const base::Context&, const model::User&) override {
    return model::PermRuleSettings{};
  }
};

// A catalogue with the storage "files" (a local folder, served through a
// FaultyDriver) and the accounts "admin@t.test" and "user@t.test", and the
// caller's file system of either.
class LayerTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root = base::MakeTestDir("callerfs-root");
    spool = base::MakeTestDir("callerfs-spool");
    auto local = std::make_shared<storage::local::Driver>();
    ASSERT_TRUE(local->InitAt(ctx, root.string()));
    drv = std::make_shared<FaultyDriver>(local);
    model::Storage s;
    s.Name = "files";
    s.Driver = "local";
    s.MountPath = "/files";
    s.SyncMode = "poll";
    s.ConfigJSON = "{}";
    s.Enabled = true;
    auto made = store->CreateStorage(ctx, s);
    ASSERT_TRUE(made) << made.error().message();
    st = *made;
    for (auto [email, role] : {std::pair{"admin@t.test", "admin"}, std::pair{"user@t.test", "user"}}) {
      auto u = store->CreateUser(ctx, email, "", role, "en", "UTC");
      ASSERT_TRUE(u) << u.error().message();
      users[email] = *u;
    }
    svc.Store = store;
    auto access = std::make_shared<acl::Resolver>(store, perm::NewLoader(store));
    // The sets judge links by where the storage says they lead.
    access->AttachDrivers([this](int64_t) -> base::Result<storage::DriverPtr> { return storage::DriverPtr(drv); });
    svc.ACL = access;
    svc.Resolver = [this](int64_t id) -> base::Result<storage::DriverPtr> {
      if (auto it = others.find(id); it != others.end()) return it->second;
      return storage::DriverPtr(drv);
    };
    svc.Body = std::make_shared<filebody::Resolver>(store, nullptr);
    svc.Quota = std::make_shared<quota::Service>(store, std::make_shared<noUploadRules>());
    svc.Trash = PutInTrash;
    svc.SpoolDir = spool.string();
    ASSERT_TRUE(Prepare(svc, "callerfs test", 1LL << 30));
    rows = std::make_unique<writepath::Syncer>(NewSyncer(svc, "test"));
  }
  void TearDown() override {
    files.reset();
    caller.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    fs::remove_all(spool, ec);
    for (const auto& d : extraRoots) fs::remove_all(d, ec);
    StoreTest::TearDown();
  }

 public:
  // The file system of the account with that address (the record shaped
  // by shape), replacing the one before.
  Files& As(const std::string& email,
            const std::function<void(principal::Principal&)>& shape = nullptr) {
    files.reset();
    caller.reset();
    auto p = std::make_shared<principal::Principal>(users.at(email), svc.ACL, base::Duration::zero());
    if (shape) shape(*p);
    CallerOptions o;
    o.Parent = ctx;
    caller = std::make_unique<Caller>(svc, std::move(p), o);
    FilesOptions fo;
    fo.Origin = "test";
    fo.Rows = rows.get();
    files = std::make_unique<Files>(svc, *caller, std::move(fo));
    return *files;
  }
  // A storage more, named name, over a folder of its own through the
  // driver wrap makes of a local driver there.
  model::Storage AddStorage(const std::string& name,
                            const std::function<storage::DriverPtr(std::shared_ptr<storage::local::Driver>)>& wrap) {
    fs::path dir = root.parent_path() / (root.filename().string() + "-" + name);
    fs::create_directories(dir);
    auto local = std::make_shared<storage::local::Driver>();
    EXPECT_TRUE(local->InitAt(ctx, dir.string()));
    model::Storage s;
    s.Name = name;
    s.Driver = "local";
    s.MountPath = "/" + name;
    s.SyncMode = "poll";
    s.ConfigJSON = "{}";
    s.Enabled = true;
    auto made = store->CreateStorage(ctx, s);
    EXPECT_TRUE(made) << made.error().message();
    others[made->ID] = wrap(local);
    extraRoots.push_back(dir);
    return *made;
  }
  // An account more, of role ("user"), with these permission overrides
  // (none: "{}").
  void AddUser(const std::string& email, const std::string& role, const std::string& overrides_json = "") {
    auto u = store->CreateUser(ctx, email, "", role, "en", "UTC");
    ASSERT_TRUE(u) << u.error().message();
    users[email] = *u;
    if (!overrides_json.empty()) Deny(email, overrides_json);
  }
  // The account's permission overrides ({"files.modify":"deny"}).
  void Deny(const std::string& email, const std::string& overrides_json) {
    Exec("INSERT INTO user_permissions (user_id, overrides_json) VALUES (?, ?)", users.at(email).ID,
         overrides_json);
  }

  void Write(const std::string& rel, const std::string& data) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << data;
  }
  std::string Read(const std::string& rel) {
    std::ifstream in(root / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The live row at the storage path, if any.
  std::optional<model::Node> Row(const std::string& rel) {
    std::string normal = writepath::NormalizePath(rel);
    auto r = store->GetNodeByPath(ctx, st.ID, pathkey::Hash(st.ID, normal));
    if (!r || r->DeletedAt) return std::nullopt;
    return *r;
  }
  // The one rename of from to to on the storage.
  base::Result<std::string> Relocated(const std::string& from, const std::string& to, Collision c,
                                      bool resumed = false) {
    Relocation r;
    r.From = from;
    r.To = to;
    r.Collide = c;
    r.Resumed = resumed;
    return Relocate(ctx, *rows, st, *drv, r);
  }
  // Stores data at path through the layer as the administrator.
  void Put(const std::string& path, const std::string& data) {
    base::StringReader body(data);
    ASSERT_TRUE(As("admin@t.test").Put(path, body, static_cast<int64_t>(data.size()), {})) << path;
  }

  // What the storage holds outside the server's own folders, and what the
  // catalogue's live rows say it holds: path -> size ("dir" for folders).
  std::map<std::string, std::string> OnStorage() {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
      std::string rel = fs::relative(it->path(), root).string();
      if (syspath::InDir(rel)) {
        if (it->is_directory()) it.disable_recursion_pending();
        continue;
      }
      out[rel] = it->is_directory() ? "dir" : std::to_string(fs::file_size(it->path()));
    }
    return out;
  }
  std::map<std::string, std::string> InCatalogue() {
    std::map<std::string, std::string> out;
    std::function<void(std::optional<int64_t>, int)> walk = [&](std::optional<int64_t> parent, int depth) {
      if (depth > 64) return;
      auto kids = store->ListNodesByParent(ctx, st.ID, parent ? db::OptID(*parent) : std::nullopt);
      if (!kids) return;
      for (const auto& n : *kids) {
        std::string rel(base::Trim(n.Path, "/"));
        if (n.DeletedAt || rel.empty() || syspath::InDir(rel)) continue;
        out[rel] = n.Type == model::NodeTypeDir ? "dir" : std::to_string(n.Size);
        if (n.Type == model::NodeTypeDir) walk(n.ID, depth + 1);
      }
    };
    walk(std::nullopt, 0);
    return out;
  }
  // Files left in the spool folder.
  std::vector<std::string> Spooled() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(spool)) out.push_back(e.path().filename().string());
    return out;
  }

  fs::path root, spool;
  std::vector<fs::path> extraRoots;
  std::shared_ptr<FaultyDriver> drv;
  // Drivers of the storages a test adds, by id.
  std::map<int64_t, storage::DriverPtr> others;
  model::Storage st;
  std::map<std::string, model::User> users;
  Services svc;
  std::unique_ptr<writepath::Syncer> rows;
  std::unique_ptr<Caller> caller;
  std::unique_ptr<Files> files;
};

}  // namespace tavmo::callerfs::test
