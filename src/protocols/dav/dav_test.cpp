// The WebDAV file system over storages that lack some abilities: reads
// with and without ranges, deletes where no trash can be kept, folder moves
// on storages that move files only, and names a storage finds too long.
// Requests go through the Handler in process over a real catalogue.
#include "protocols/dav/dav.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/perm/loader.h"
#include "backends/storage/drivers/local/local.h"
#include "base/defer.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "kit/pathkey/pathkey.h"
#include "lib/crypto/bcrypt.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"

namespace tavmo::dav {
namespace {

namespace fs = std::filesystem;

// The local driver's core, with the abilities a test gives it.
class coreDriver : public storage::Driver {
 public:
  explicit coreDriver(std::shared_ptr<storage::local::Driver> d) : d_(std::move(d)) {}
  storage::Capabilities Capabilities() const override { return {}; }
  base::Status Init(const base::Context&, const storage::Config&) override { return base::Ok(); }
  base::Result<std::vector<storage::Object>> List(const base::Context& ctx, std::string_view f) override {
    return d_->List(ctx, f);
  }
  std::string Name() const override { return "core"; }
  base::Result<storage::Reader> Read(const base::Context& ctx, std::string_view p) override {
    std::lock_guard lk(mu);
    ++reads;
    return d_->Read(ctx, p);
  }
  base::Result<storage::Object> Stat(const base::Context& ctx, std::string_view p) override { return d_->Stat(ctx, p); }

  std::mutex mu;
  int reads = 0;
  std::vector<int64_t> ranges;

 protected:
  std::shared_ptr<storage::local::Driver> d_;
};

class rangingDriver final : public coreDriver, public storage::RangeReader {
 public:
  using coreDriver::coreDriver;
  base::Result<storage::Reader> ReadRange(const base::Context& ctx, std::string_view p, int64_t off,
                                          int64_t len) override {
    std::lock_guard lk(mu);
    ranges.push_back(off);
    return d_->ReadRange(ctx, p, off, len);
  }
};

// Writes, deletes and makes folders; can neither move nor copy, so keeps
// no trash.
class noTrashDriver final : public coreDriver, public storage::Writer, public storage::Deleter, public storage::Mkdirer {
 public:
  using coreDriver::coreDriver;
  base::Status Write(const base::Context& ctx, std::string_view p, base::Reader& r, int64_t n) override {
    return d_->Write(ctx, p, r, n);
  }
  base::Status Delete(const base::Context& ctx, std::string_view p) override { return d_->Delete(ctx, p); }
  base::Status Mkdir(const base::Context& ctx, std::string_view p) override { return d_->Mkdir(ctx, p); }
};

// Moves files but not folders.
class fileMoverDriver final : public coreDriver,
                              public storage::Writer,
                              public storage::Deleter,
                              public storage::Mkdirer,
                              public storage::Mover {
 public:
  using coreDriver::coreDriver;
  base::Status Write(const base::Context& ctx, std::string_view p, base::Reader& r, int64_t n) override {
    return d_->Write(ctx, p, r, n);
  }
  base::Status Delete(const base::Context& ctx, std::string_view p) override { return d_->Delete(ctx, p); }
  base::Status Mkdir(const base::Context& ctx, std::string_view p) override { return d_->Mkdir(ctx, p); }
  base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to) override {
    if (auto o = d_->Stat(ctx, from); o && o->Kind == storage::KindDir) {
      return base::Fail(storage::ErrnoError("move", from, EISDIR));
    }
    std::string parent = base::PathDir(to);
    if (parent != "." && parent != "/") (void)d_->Mkdir(ctx, parent);
    return d_->Move(ctx, from, to);
  }
};

// Refuses every name as too long.
class shortNamesDriver final : public coreDriver, public storage::Writer {
 public:
  using coreDriver::coreDriver;
  base::Status Write(const base::Context&, std::string_view p, base::Reader&, int64_t) override {
    return base::Fail(storage::ErrnoError("open", p, ENAMETOOLONG));
  }
};

class DavFS : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    files_ = base::MakeTestDir("davfs");
    local_ = std::make_shared<storage::local::Driver>();
    ASSERT_TRUE(local_->Init(ctx, storage::Config{{"path", files_.string()}}));
    model::Storage st;
    st.Name = "s";
    st.Driver = "local";
    st.MountPath = "/s";
    st.SyncMode = "poll";
    st.Enabled = true;
    auto made = store->CreateStorage(ctx, st);
    ASSERT_TRUE(made) << made.error().message();
    sid_ = made->ID;
    std::string hash = crypto::BcryptHash("pw", crypto::kBcryptMinCost).value();
    for (auto [email, role] : {std::pair{"admin@t.test", "admin"}, std::pair{"user@t.test", "user"}}) {
      auto u = store->CreateUser(ctx, email, hash, role, "en", "UTC");
      ASSERT_TRUE(u) << u.error().message();
      ids_[email] = u->ID;
    }
  }
  void TearDown() override {
    h_.reset();
    std::error_code ec;
    fs::remove_all(files_, ec);
    db::sqlstore::StoreTest::TearDown();
  }

  void use(std::shared_ptr<storage::Driver> d) {
    drv_ = std::move(d);
    Config c;
    c.Store = store;
    c.Resolver = [this](int64_t) -> base::Result<storage::DriverPtr> { return drv_; };
    c.ACL = std::make_shared<acl::Resolver>(store, perm::NewLoader(store));
    c.Body = std::make_shared<filebody::Resolver>(store, nullptr);
    h_ = NewHandler(std::move(c));
  }

  http::ResponseRecorder serve(const std::string& who, const std::string& method, const std::string& path,
                               std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    http::Request r = http::NewRequest(method, path, body);
    r.content_length = static_cast<int64_t>(body.size());
    r.host = "127.0.0.1";
    r.header.Set("Authorization", "Basic " + base::Base64Encode(who + ":pw"));
    for (auto& [k, v] : headers) r.header.Set(k, v);
    http::ResponseRecorder w;
    AsHTTP(h_)(w, r);
    return w;
  }

  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((files_ / rel).parent_path());
    std::ofstream(files_ / rel, std::ios::binary) << text;
  }

  fs::path files_;
  std::shared_ptr<storage::local::Driver> local_;
  std::shared_ptr<storage::Driver> drv_;
  std::shared_ptr<Handler> h_;
  std::map<std::string, int64_t> ids_;
  int64_t sid_ = 0;
};

TEST_F(DavFS, ReadsStartWhereTheRangeDoes) {
  std::string body(2'000'000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
  write("big.bin", body);
  for (bool ranged : {true, false}) {
    std::shared_ptr<coreDriver> d = ranged ? std::shared_ptr<coreDriver>(std::make_shared<rangingDriver>(local_))
                                           : std::make_shared<coreDriver>(local_);
    use(d);
    auto w = serve("user@t.test", "GET", "/dav/s/big.bin", {{"Range", "bytes=1000000-1000009"}});
    ASSERT_EQ(w.code, 206) << w.body;
    EXPECT_EQ(w.body, body.substr(1000000, 10));
    if (ranged) {
      EXPECT_EQ(d->reads, 0);
      EXPECT_EQ(d->ranges, std::vector<int64_t>{1000000});
    } else {
      // The whole body is opened once and read past the first 1,000,000 bytes.
      EXPECT_EQ(d->reads, 1);
    }
    auto whole = serve("user@t.test", "GET", "/dav/s/big.bin");
    EXPECT_EQ(whole.code, 200);
    EXPECT_EQ(whole.body.size(), body.size());
  }
}

TEST_F(DavFS, WithoutATrashOnlyPurgersDelete) {
  use(std::make_shared<noTrashDriver>(local_));
  write("gone.txt", "x");
  write("dir/inner.txt", "y");
  ASSERT_TRUE(store->SetUserPermissionOverrides(ctx, ids_["user@t.test"], {{"files.purge", "deny"}},
                                                ids_["admin@t.test"]));
  EXPECT_EQ(serve("user@t.test", "DELETE", "/dav/s/gone.txt").code, 405);
  EXPECT_TRUE(fs::exists(files_ / "gone.txt"));
  EXPECT_EQ(serve("admin@t.test", "DELETE", "/dav/s/gone.txt").code, 204);
  EXPECT_FALSE(fs::exists(files_ / "gone.txt"));
  EXPECT_EQ(serve("admin@t.test", "DELETE", "/dav/s/dir").code, 204);
  EXPECT_FALSE(fs::exists(files_ / "dir"));
}

TEST_F(DavFS, FoldersMoveFileByFileWhereTheStorageCannotMoveThem) {
  use(std::make_shared<fileMoverDriver>(local_));
  write("a/x.txt", "x");
  write("a/sub/y.txt", "y");
  auto w = serve("user@t.test", "MOVE", "/dav/s/a", {{"Destination", "http://127.0.0.1/dav/s/b"}});
  EXPECT_EQ(w.code, 201) << w.body;
  EXPECT_TRUE(fs::exists(files_ / "b/x.txt"));
  EXPECT_TRUE(fs::exists(files_ / "b/sub/y.txt"));
  EXPECT_FALSE(fs::exists(files_ / "a"));
}

// The replaced file is kept as a version once, when the new content is
// stored; a version that cannot be kept leaves the file as it was.
TEST_F(DavFS, AReplacementAsksTheVersionGuardOnceAndAnswers503WhenItRefuses) {
  use(local_);
  write("kept.txt", "old");
  auto text = [&](const char* name) {
    std::ifstream f(files_ / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  int asked = 0;
  bool refuse = true;
  base::Defer unguard{[] { writehook::Default().ConfigureOverwriteGuard(nullptr); }};
  writehook::Default().ConfigureOverwriteGuard(
      [&](const base::Context&, int64_t, std::string_view path) -> base::Result<writehook::Hold> {
        ++asked;
        EXPECT_EQ(path, "kept.txt");
        if (refuse) return base::Fail(base::Error("the version store is down"));
        return writehook::Hold();
      });
  auto refused = serve("user@t.test", "PUT", "/dav/s/kept.txt", {}, "new content");
  EXPECT_EQ(refused.code, 503) << refused.body;
  EXPECT_EQ(text("kept.txt"), "old");
  refuse = false;
  asked = 0;
  auto stored = serve("user@t.test", "PUT", "/dav/s/kept.txt", {}, "new content");
  EXPECT_EQ(stored.code, 204) << stored.body;
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(text("kept.txt"), "new content");
  // A new file replaces nothing: the guard is not asked.
  EXPECT_EQ(serve("user@t.test", "PUT", "/dav/s/fresh.txt", {}, "x").code, 201);
  EXPECT_EQ(asked, 1);
}

// Uploads that arrive together have their catalogue rows written in shared
// commits, and each is answered only once its own row stands.
TEST_F(DavFS, UploadsAtOnceAreAnsweredOnceTheirRowsAreWritten) {
  use(local_);
  constexpr int kFiles = 24;
  std::vector<int> codes(kFiles);
  std::vector<int64_t> sizes(kFiles, -1);
  std::vector<std::thread> ts;
  for (int i = 0; i < kFiles; ++i) {
    ts.emplace_back([&, i] {
      std::string name = "at-once-" + std::to_string(i) + ".txt";
      codes[i] = serve("user@t.test", "PUT", "/dav/s/" + name, {}, std::string(100 + i, 'x')).code;
      if (auto n = store->GetNodeByPath(ctx, sid_, pathkey::Hash(sid_, "/" + name))) sizes[i] = n->Size;
    });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(codes[i], 201) << i;
    EXPECT_EQ(sizes[i], 100 + i) << "the row of upload " << i << " was not there at its answer";
  }
}

TEST_F(DavFS, NamesTooLongForTheStorageAnswer400) {
  use(std::make_shared<shortNamesDriver>(local_));
  auto w = serve("user@t.test", "PUT", "/dav/s/some-name.txt", {}, "body");
  EXPECT_EQ(w.code, 400);
  EXPECT_EQ(w.body, "a name in this path is too long for this storage\n");
}

}  // namespace
}  // namespace tavmo::dav
