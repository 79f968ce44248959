// Upload names and preconditions, destination names and display names on a
// real catalogue, over a storage that ignores letter case.
#include "httpapi/handlers/kit/uploads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_forwarding.h"
#include "catalogue/model/accounts.h"
#include "kit/leafname/leafname.h"
#include "httpapi/handlers/kit/names.h"
#include "files/callerfs/relocate.h"

namespace tavmo::handlers::kit {
namespace {

// Files by path; lookups ignore ASCII letter case, as some file systems do.
class foldingDriver final : public storage::Driver {
 public:
  std::map<std::string, storage::Object> objects;  // path as stored -> object
  bool broken = false;

  void Put(std::string path, int64_t size, int64_t mtime_ms, std::string_view kind = storage::KindFile) {
    storage::Object o;
    o.Path = path;
    o.Name = base::PathBase(path);
    o.Size = size;
    o.Kind = std::string(kind);
    o.Mtime = base::FromUnixMillis(mtime_ms);
    objects[path] = o;
  }
  storage::Capabilities Capabilities() const override { return {}; }
  base::Status Init(const base::Context&, const storage::Config&) override { return base::Ok(); }
  std::string Name() const override { return "folding"; }
  base::Result<storage::Reader> Read(const base::Context&, std::string_view) override {
    return base::Fail(storage::ErrUnsupported);
  }
  base::Result<std::vector<storage::Object>> List(const base::Context&, std::string_view folder) override {
    std::vector<storage::Object> out;
    for (const auto& [p, o] : objects)
      if (base::PathDir(p) == (folder.empty() ? std::string(".") : std::string(folder))) out.push_back(o);
    return out;
  }
  base::Result<storage::Object> Stat(const base::Context&, std::string_view path) override {
    if (broken) return base::Fail(base::Error("dial tcp: connection refused"));
    std::string want = base::ToLower(base::Trim(path, "/"));
    for (const auto& [p, o] : objects)
      if (base::ToLower(p) == want) return o;
    return base::Fail(storage::ErrNotFound);
  }
};

class UploadKitTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    st = MakeStorage("docs");
    drv = std::make_shared<foldingDriver>();
    resolver = [this](int64_t) -> base::Result<storage::DriverPtr> { return storage::DriverPtr(drv); };
  }
  model::Node Row(std::string path, std::string_view type, int64_t size, int64_t mtime_ms) {
    model::Node n = MakeNode(st.ID, path, type, std::nullopt, size);
    EXPECT_TRUE(store->UpdateNodeMeta(ctx, n.ID, size, "", "", base::FromUnixMillis(mtime_ms)));
    return *store->GetNode(ctx, n.ID);
  }
  bool Holds(std::string_view path, std::string_view expect, bool with_resolver = true) {
    return UploadExpectHolds(ctx, store.get(), with_resolver ? resolver : StorageResolverFunc(), st.ID, path, expect);
  }

  model::Storage st;
  std::shared_ptr<foldingDriver> drv;
  StorageResolverFunc resolver;
};

TEST_F(UploadKitTest, ExpectPrecondition) {
  model::Node row = Row("/a.txt", "file", 1024, 1700000000123);
  ASSERT_EQ(ListingMtimeMillis(row), 1700000000123);
  Row("/dir", "dir", 1024, 1700000000123);
  drv->Put("gone.txt", 5, 1);                   // on the storage, not catalogued
  drv->Put("b.txt", 1024, 1700000000123);       // the storage agrees with an expectation the row does not
  Row("/b.txt", "file", 999, 1);
  struct Case {
    std::string path, expect;
    bool want;
  } cases[] = {
      {"a.txt", "", true},
      {"a.txt", "  ", true},
      {"a.txt", "none", false},  // catalogued, although the storage no longer has it
      {"new.txt", "none", true},
      {"gone.txt", "none", false},
      {"a.txt", " 1024:1700000000123 ", true},
      {"a.txt", "1024:1700000000124", false},
      {"dir", "1024:1700000000123", false},
      {"b.txt", "1024:1700000000123", true},
      {"a.txt", "1024", false},
      {"a.txt", "x:1", false},
      {"/a.txt/", "1024:1700000000123", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Holds(c.path, c.expect), c.want) << c.path << " " << c.expect;
  // A storage that cannot be asked does not make "none" fail.
  drv->broken = true;
  EXPECT_TRUE(Holds("elsewhere.txt", "none"));
  EXPECT_TRUE(Holds("elsewhere.txt", "none", false));
  EXPECT_FALSE(Holds("elsewhere.txt", "5:1"));
}

TEST(UploadNames, GivenNamesPartNamesAndControlCharacters) {
  auto names = UploadNames({"one.txt", "two.txt"}, {"a", "b", "c"}, nullptr);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b", "c"}));
  names = UploadNames({"dir/one.txt", "two.txt"}, {"a", "b"}, nullptr);
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"one.txt", "two.txt"}));

  auto refused = UploadNames({}, {"tab\there.txt"}, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(leafname::IsNotAllowed(refused.error()));
  int asked = 0;
  auto kept = UploadNames({}, {"up/tab\there.txt"}, [&](std::string_view n) {
    ++asked;
    return n == "tab\there.txt";
  });
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, (std::vector<std::string>{"tab\there.txt"}));
  EXPECT_FALSE(UploadNames({}, {"other\tname"}, [](std::string_view) { return false; }));
  // Only control characters may be kept; a slash-only or dot name never.
  EXPECT_FALSE(UploadNames({}, {".."}, [](std::string_view) { return true; }));
  EXPECT_FALSE(UploadNames({}, {"dir/"}, [](std::string_view) { return true; }));
  EXPECT_EQ(asked, 1);
}

TEST_F(UploadKitTest, DestinationNames) {
  drv->Put("Report.pdf", 1, 1);
  drv->Put("other.pdf", 1, 1);
  drv->Put("Other.PDF", 1, 1);
  Row("/catalogued-only.txt", "file", 1, 1);
  struct Case {
    const char* name;
    std::string from, to;
    bool taken;
  } cases[] = {
      {"free", "", "new.pdf", false},
      {"on the storage", "", "report.pdf", true},
      {"catalogue only", "", "catalogued-only.txt", true},
      {"catalogue under its normal form", "", "//catalogued-only.txt/", true},
      {"case-only rename of itself", "Report.pdf", "REPORT.pdf", false},
      {"case-only rename onto another entry", "other.pdf", "Other.PDF", true},
      {"rename into another folder", "Report.pdf", "sub/REPORT.pdf", false},
  };
  for (const auto& c : cases) {
    auto taken = callerfs::NameTaken(ctx, store.get(), *drv, st.ID, c.from, c.to);
    ASSERT_TRUE(taken) << c.name << ": " << taken.error().message();
    EXPECT_EQ(*taken, c.taken) << c.name;
  }
  drv->broken = true;
  EXPECT_FALSE(callerfs::NameTaken(ctx, nullptr, *drv, st.ID, "", "x"));
}

// Counts the display-name reads.
class namesCountingStore final : public db::ForwardingStore {
 public:
  using db::ForwardingStore::ForwardingStore;
  std::vector<int64_t> asked;
  int reads = 0;
  base::Result<db::IDMap<std::string>> GetUserDisplayNames(const base::Context& ctx, const db::IDs& ids) override {
    ++reads;
    asked = ids;
    return inner().GetUserDisplayNames(ctx, ids);
  }
};

TEST_F(UploadKitTest, PersonNamesReadOnceForDistinctIds) {
  auto u = store->CreateUser(ctx, "ann@x.test", "", "user", "en", "UTC");
  ASSERT_TRUE(u);
  ASSERT_TRUE(store->UpdateUserDisplayName(ctx, u->ID, "Ann"));
  namesCountingStore counting(store);
  auto names = personNames(ctx, &counting, {0, u->ID, u->ID, -1, 98765});
  EXPECT_EQ(counting.reads, 1);
  EXPECT_EQ(counting.asked, (std::vector<int64_t>{u->ID, 98765}));
  EXPECT_EQ(names, (std::map<int64_t, std::string>{{u->ID, "Ann"}}));
  EXPECT_TRUE(personNames(ctx, &counting, {0, -1}).empty());
  EXPECT_EQ(counting.reads, 1);
}

}  // namespace
}  // namespace tavmo::handlers::kit
