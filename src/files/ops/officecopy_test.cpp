#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/testdir.h"
#include "backends/storage/drivers/local/local.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "content/officesave/beside.h"
#include "content/officesave/docs_fixture.h"
#include "files/callerfs/freename.h"

namespace tavmo::ops {
namespace {

namespace fs = std::filesystem;
using namespace tavmo::officesave;

// A storage whose stat answers as told for every path.
struct OfficeStatDriver : storage::Driver {
  bool fails = false;  // an error other than not-found; else every path exists
  storage::Capabilities Capabilities() const override { return {}; }
  base::Status Init(const base::Context&, const storage::Config&) override { return base::Ok(); }
  base::Result<std::vector<storage::Object>> List(const base::Context&, std::string_view) override {
    return std::vector<storage::Object>{};
  }
  std::string Name() const override { return "stat"; }
  base::Result<storage::Reader> Read(const base::Context&, std::string_view) override {
    return base::Fail(storage::ErrNotFound);
  }
  base::Result<storage::Object> Stat(const base::Context&, std::string_view path) override {
    if (fails) return base::Fail(std::string("stat: input/output error"));
    storage::Object o;
    o.Path = std::string(path);
    return o;
  }
};


// The names of copies beside office documents, with the search the server
// installs for them.
class OfficeCopyNames : public officesave::testing::DocsFolderTest {
 protected:
  OfficeCopyNames() : DocsFolderTest("officecopy") {}
  void SetUp() override {
    DocsFolderTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SetFreeSearch(callerfs::createdDest);
  }
  void TearDown() override {
    SetFreeSearch(nullptr);
    DocsFolderTest::TearDown();
  }
  Env env(MayCreateFunc) {
    Env e;
    e.Store = store;
    e.Driver = drv_;
    e.Writer = drv_.get();
    return e;
  }
};

TEST_F(OfficeCopyNames, BesideTheDocumentNextToATakenCopy) {
  put("Letter.doc", "d");
  put("Letter.docx", "x");
  model::Node doc = MakeNode(st_.ID, "/Letter.doc");
  auto t = BesideTarget(ctx, env(nullptr), doc, "docx");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "/Letter (2).docx");
  SetFreeSearch(nullptr);
  auto none = BesideTarget(ctx, env(nullptr), doc, "docx");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNoFreeSearch));
}

TEST_F(OfficeCopyNames, EncryptedNameInEncryptedFolderGetsNoOtherName) {
  put("vault/.tavmo-e2e.json", "{}");
  put("vault/Zm9v.tve", "sealed");
  Env e = env([](int64_t, std::string_view) { return true; });
  auto target = FreeName(ctx, e, st_.ID, "/vault/Zm9v.tve");
  ASSERT_FALSE(target);
  EXPECT_TRUE(base::As<callerfs::EncryptedNameTaken>(target.error()) != nullptr) << target.error().message();
  EXPECT_TRUE(base::Is(target.error(), callerfs::ErrNoFreeName));
  EXPECT_EQ(namesLike("vault"), (std::vector<std::string>{"vault", "vault/.tavmo-e2e.json", "vault/Zm9v.tve"}));
  // Outside an encrypted folder the same name is numbered as any other.
  put("Zm9v.tve", "x");
  auto plain = FreeName(ctx, e, st_.ID, "/Zm9v.tve");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(*plain, "/Zm9v (2).tve");
}

TEST_F(OfficeCopyNames, FreeNameCountsCatalogueRowsAndUnreadableStats) {
  // A live row with nothing on the storage (not scanned away yet) is taken.
  MakeNode(st_.ID, "/docs/q1.xlsx");
  Env e = env(nullptr);
  model::Node q1 = MakeNode(st_.ID, "/docs/q1.csv");
  auto t = BesideTarget(ctx, e, q1, "xlsx");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "/docs/q1 (2).xlsx");

  base::Time when = officesave::testing::UTCTime(2026, 12, 14, 5, 15, 0);
  struct ConflictCase {
    const char* ext;
    const char* want;
  };
  for (const auto& c : std::vector<ConflictCase>{{"xlsx", "/docs/q1.tavmo-conflict-20261214T051500.xlsx"},
                                                 {"csv", "/docs/q1.tavmo-conflict-20261214T051500.csv"},
                                                 {"", "/docs/q1.tavmo-conflict-20261214T051500.csv"}}) {
    auto got = ConflictTarget(ctx, e, q1, c.ext, when);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.ext;
  }

  for (bool fails : {false, true}) {
    auto d = std::make_shared<OfficeStatDriver>();
    d->fails = fails;
    Env all = e;
    all.Driver = d;
    auto r = FreeName(ctx, all, st_.ID, "/Letter.docx");
    ASSERT_FALSE(r) << fails;
    EXPECT_TRUE(base::Is(r.error(), callerfs::ErrNoFreeName)) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with("/Letter.docx")) << r.error().message();
  }
}

}  // namespace
}  // namespace tavmo::ops
