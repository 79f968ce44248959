#include "content/officesave/beside.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "content/notify/event.h"
#include "content/officesave/docs_fixture.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"
#include "backends/storage/drivers/local/local.h"
#include "catalogue/db/store.h"

namespace tavmo::officesave {
namespace {

namespace fs = std::filesystem;

TEST(BesideNames, ExtensionsCopiesAndConflictNames) {
  struct ExtCase {
    const char* path;
    const char* ext;
  };
  for (const auto& c : std::vector<ExtCase>{
           {"Report.DOCX", "docx"}, {"archive.tar.gz", "gz"}, {"notes.d/readme", ""}, {"a/.env", "env"}}) {
    EXPECT_EQ(DocExt(c.path), c.ext) << c.path;
  }
  struct NameCase {
    const char* path;
    const char* ext;
    const char* want;
  };
  for (const auto& c : std::vector<NameCase>{{"docs/q1.csv", "xlsx", "docs/q1.xlsx"},
                                             {"/a/b.c/Letter.doc", "docx", "/a/b.c/Letter.docx"},
                                             {"plain", "odt", "plain.odt"},
                                             {"d/.docx", "xlsx", "d/.xlsx"}}) {
    EXPECT_EQ(BesideName(c.path, c.ext), c.want) << c.path;
  }

  // The stamp is UTC whatever the process's zone.
  const char* oldTZ = std::getenv("TZ");
  std::string kept = oldTZ ? oldTZ : "";
  setenv("TZ", "Pacific/Kiritimati", 1);
  tzset();
  base::Time t = testing::UTCTime(2026, 12, 14, 5, 15, 0);
  EXPECT_EQ(ConflictName("report.docx", t), "report.tavmo-conflict-20261214T051500.docx");
  EXPECT_EQ(ConflictName("README", t), "README.tavmo-conflict-20261214T051500");
  EXPECT_EQ(ConflictName(".env", t), ".env.tavmo-conflict-20261214T051500");
  if (oldTZ) setenv("TZ", kept.c_str(), 1);
  else unsetenv("TZ");
  tzset();

  struct ConflictCase {
    const char* path;
    bool is;
  };
  for (const auto& c : std::vector<ConflictCase>{{"a/report.tavmo-conflict-20261214T051500.docx", true},
                                                 {"report.tavmo-conflict-20261214T051500 (3).docx", true},
                                                 {"README.tavmo-conflict-20261214T051500", true},
                                                 {"report.tavmo-conflict-20261214T0515.docx", false},
                                                 {"report.tavmo-conflict-20261214T051500.tar.gz", false},
                                                 {"report.docx", false}}) {
    EXPECT_EQ(IsConflictName(c.path), c.is) << c.path;
  }

  EXPECT_FALSE(BesideBytesOK(std::string_view("PK\x03", 3)));
  EXPECT_FALSE(BesideBytesOK("%PDF-1.7"));
  EXPECT_TRUE(BesideBytesOK(std::string_view("PK\x03\x04\x14\x00", 6)));
  EXPECT_EQ(FormatName("ods"), "ODS");
}

// A reader that yields some bytes and then fails, as a storage that drops
// the connection part way would.
struct BreaksOff : base::Reader {
  int calls = 0;
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (calls++ > 0) return base::Fail(std::string("connection reset"));
    size_t k = std::min<size_t>(n, 5);
    std::memset(buf, 'x', k);
    return k;
  }
};

class BesideWrite : public testing::DocsFolderTest {
 protected:
  BesideWrite() : DocsFolderTest("officesave") {}
  void SetUp() override {
    DocsFolderTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    hooks_.Configure(events_, nullptr);
    sync_ = std::make_shared<writepath::Syncer>(writepath::New(store, nullptr, nullptr, "onlyoffice"));
    sync_->Hooks = &hooks_;
    sync_->WithResolver([this](int64_t) -> base::Result<storage::DriverPtr> { return drv_; });
    for (const char* mail : {"ann@example.com", "bob@example.com", "cem@example.com"}) {
      auto u = store->CreateUser(ctx, mail, "", "user", "en", "UTC");
      ASSERT_TRUE(u) << u.error().message();
      users_.push_back(u->ID);
    }
    put("Letter.doc", "the document");
    doc_ = MakeNode(st_.ID, "/Letter.doc");
  }
  void TearDown() override {
    pool_.Close();
    DocsFolderTest::TearDown();
  }
  Env env(MayCreateFunc may) {
    Env e;
    e.Store = store;
    e.Driver = drv_;
    e.Writer = drv_.get();
    e.MayCreate = std::move(may);
    e.Sync = sync_;
    e.Origin = "onlyoffice";
    e.Hooks = &hooks_;
    return e;
  }
  Copy copy(std::string path, std::vector<int64_t> editors, std::string body = "PK\x03\x04 new edit") {
    Copy c;
    c.Size = static_cast<int64_t>(body.size());
    c.Body = std::make_shared<base::StringReader>(std::move(body));
    c.Editors = std::move(editors);
    c.Path = std::move(path);
    c.FileType = "docx";
    c.Mime = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
    c.TitleKey = "server.onlyoffice.saved_beside_title";
    c.BodyKey = "server.onlyoffice.saved_beside_body";
    c.Vars = {{"name", "Letter.doc"}, {"saved", "Letter (2).docx"}, {"format", "DOCX"}, {"ext", "doc"}};
    c.Action = "file.office_saved_beside";
    c.Why = "saved in another format";
    return c;
  }
  std::vector<notify::Event> events() {
    pool_.Drain();
    std::lock_guard lk(events_->mu);
    return std::exchange(events_->got, {});
  }
  std::vector<model::AuditEntry> audits() {
    auto rows = store->ListAuditRecent(ctx, 50);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows.value_or(std::vector<model::AuditEntry>{});
  }

  model::Node doc_;
  std::vector<int64_t> users_;
  std::shared_ptr<testing::KeptNotices> events_ = std::make_shared<testing::KeptNotices>();
  jobpool::Pool pool_{"officesave-test", 1, 64};
  writehook::Hooks hooks_{&pool_};
  std::shared_ptr<writepath::Syncer> sync_;
};

TEST_F(BesideWrite, CopyTakesTheNextFreeNameAndIsRecordedAnnouncedAndAudited) {
  put("Letter.docx", "someone else's");
  const int64_t a = users_[0], b = users_[1], c = users_[2];
  Env e = env([&](int64_t user, std::string_view) { return user == c; });

  // The free name as the file operations' search gives it (tested with the
  // search where it lives).
  auto target = std::optional<std::string>("/Letter (2).docx");

  Written w;
  auto st = Write(ctx, e, doc_, copy(*target, {a, b, c}), w);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(w.For, (std::vector<int64_t>{c, a, b}));
  EXPECT_GT(w.Node.ID, 0);
  EXPECT_EQ(w.Size, 13);
  EXPECT_EQ(read("Letter (2).docx"), "PK\x03\x04 new edit");
  EXPECT_EQ(read("Letter.docx"), "someone else's");
  EXPECT_EQ(read("Letter.doc"), "the document");

  // The copy has its catalogue row; the file it stepped aside for was never
  // catalogued and still is not.
  auto row = store->GetNodeByPath(ctx, st_.ID, pathkey::Hash(st_.ID, "/Letter (2).docx"));
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->ID, w.Node.ID);
  EXPECT_EQ(row->Name, "Letter (2).docx");
  EXPECT_FALSE(store->GetNodeByPath(ctx, st_.ID, pathkey::Hash(st_.ID, "/Letter.docx")).has_value());

  // The copy is announced as a new file to each editor, the creator first,
  // with the notice in every built-in language.
  auto got = events();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Event, "file.uploaded");
    EXPECT_EQ(got[i].UserID, w.For[i]);
    EXPECT_EQ(got[i].Meta->value("title_en", ""), "Your edit was saved as Letter (2).docx");
    EXPECT_EQ(got[i].Meta->value("title_tr", ""), "Düzenlemeniz Letter (2).docx olarak kaydedildi");
    EXPECT_NE(got[i].Meta->value("body_tr", ""), "");
    EXPECT_EQ(got[i].Meta->value("saved_beside", ""), "/Letter.doc");
    EXPECT_EQ(got[i].Meta->value("filetype", ""), "docx");
  }

  auto rowsA = audits();
  ASSERT_EQ(rowsA.size(), 1u);
  EXPECT_EQ(rowsA[0].Action, "file.office_saved_beside");
  EXPECT_EQ(rowsA[0].UserID, c);
  EXPECT_EQ(rowsA[0].TargetID, std::to_string(w.Node.ID));
  auto meta = nlohmann::json::parse(rowsA[0].Metadata.text);
  EXPECT_EQ(meta.value("target_name", ""), "/Letter (2).docx");
  EXPECT_EQ(meta.value("original", ""), "/Letter.doc");
  EXPECT_EQ(meta["editors"], nlohmann::json({c, a, b}));
}

TEST_F(BesideWrite, RefusalsWriteNothing) {
  const int64_t a = users_[0], b = users_[1];
  struct Case {
    const char* name;
    std::string path;
    std::vector<int64_t> editors;
    MayCreateFunc may;
    const base::Sentinel* want;
  };
  MayCreateFunc everyone = [](int64_t, std::string_view) { return true; };
  std::vector<Case> cases{
      {"reserved folder", "/.tavmo-trash/Letter.docx", {a}, everyone, &syspath::kErrReserved},
      {"no editors", "/Letter.docx", {}, everyone, &ErrNoEditor},
      {"nobody may create", "/Letter.docx", {a, b}, [](int64_t, std::string_view) { return false; },
       &ErrNoCreator},
      {"no creation test", "/Letter.docx", {a, b}, nullptr, &ErrNoCreator},
  };
  for (auto& c : cases) {
    Written w;
    auto st = Write(ctx, env(c.may), doc_, copy(c.path, c.editors), w);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(base::Is(st.error(), *c.want)) << c.name << ": " << st.error().message();
    EXPECT_EQ(w.For, c.editors) << c.name;
    EXPECT_EQ(namesLike(".tavmo-trash"), std::vector<std::string>{}) << c.name;
    EXPECT_FALSE(fs::exists(root_ / "Letter.docx")) << c.name;
  }
  // The gate's refusal says where it came from and still unwraps.
  Written w;
  auto st = Write(ctx, env(everyone), doc_, copy("/.tavmo-trash/Letter.docx", {a}), w);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("officesave: beside the document: ")) << st.error().message();
  EXPECT_NE(base::As<GateError>(st.error()), nullptr);
  EXPECT_TRUE(syspath::IsReserved(st.error()));
  EXPECT_EQ(events().size(), 0u);
  EXPECT_EQ(audits().size(), 0u);
}

TEST_F(BesideWrite, DraftFolderIsJudgedAsItsOwnersDraft) {
  const int64_t a = users_[0];
  MayCreateFunc everyone = [](int64_t, std::string_view) { return true; };
  const std::string own = "/.tavmo-drafts/" + std::to_string(a) + "/0a1b2c3d/Letter.docx";
  Written w;
  auto st = Write(ctx, env(everyone), doc_, copy(own, {a}), w);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(read(own.substr(1)), "PK\x03\x04 new edit");
  // A drafts path that names nobody is no draft: a plain write there is
  // refused.
  st = Write(ctx, env(everyone), doc_, copy("/.tavmo-drafts/x/0a1b2c3d/Letter.docx", {a}), w);
  ASSERT_FALSE(st);
  EXPECT_TRUE(syspath::IsReserved(st.error())) << st.error().message();
  EXPECT_EQ(syspath::SaveVerb(own).verb, syspath::VerbDraft);
  EXPECT_EQ(syspath::SaveVerb(own).person, a);
  EXPECT_EQ(syspath::SaveVerb("/docs/Letter.docx").verb, syspath::VerbUpload);
}

TEST_F(BesideWrite, FailedStorageWriteLeavesTheDocumentAndAnnouncesNothing) {
  Env e = env([](int64_t, std::string_view) { return true; });
  Copy c = copy("/Letter.docx", {users_[0]});
  c.Body = std::make_shared<BreaksOff>();
  c.Size = 100;
  Written w;
  auto st = Write(ctx, e, doc_, c, w);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("write beside: ")) << st.error().message();
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(read("Letter.doc"), "the document");
  EXPECT_FALSE(store->GetNodeByPath(ctx, st_.ID, pathkey::Hash(st_.ID, "/Letter.docx")).has_value());
  EXPECT_EQ(events().size(), 0u);
  EXPECT_EQ(audits().size(), 0u);
}

TEST_F(BesideWrite, WithoutProtocolWritePathTheBuiltRecordIsAnnounced) {
  Env e = env([](int64_t, std::string_view) { return true; });
  e.Sync = nullptr;
  Written w;
  auto st = Write(ctx, e, doc_, copy("/sub/Letter.docx", {users_[1]}), w);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(w.Node.ID, 0);
  EXPECT_EQ(w.Node.Name, "Letter.docx");
  EXPECT_EQ(w.Node.Path, "/sub/Letter.docx");
  EXPECT_FALSE(store->GetNodeByPath(ctx, st_.ID, pathkey::Hash(st_.ID, "/sub/Letter.docx")).has_value());
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Event, "file.uploaded");
  auto rows = audits();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].TargetID, "0");
}

TEST_F(BesideWrite, ACallersWriteStoresTheCopyAndItsRefusalWritesNothing) {
  // The caller's file system stands in the storage's place: here one that
  // writes through the driver and records the row as it does, and one
  // that refuses (the quota full, say) before a byte of the body.
  Env e = env([](int64_t, std::string_view) { return true; });
  e.Writer = nullptr;
  std::vector<std::string> put;
  e.Put = [&](const base::Context& c, std::string_view path, base::Reader& body, int64_t size,
              std::string_view mime) -> base::Result<storage::Object> {
    put.emplace_back(path);
    TRY(drv_->Write(c, std::string(path), body, size));
    auto st = store->GetStorage(c, st_.ID);
    if (!st) return base::Fail(st.error());
    sync_->WriteWithoutNotification(c, *st, path, size, mime);
    return drv_->Stat(c, std::string(path));
  };
  Written w;
  auto st = Write(ctx, e, doc_, copy("/Letter.docx", {users_[0]}), w);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(put, std::vector<std::string>{"/Letter.docx"});
  EXPECT_EQ(read("Letter.docx"), "PK\x03\x04 new edit");
  EXPECT_EQ(w.Size, 13);
  EXPECT_GT(w.Node.ID, 0);
  auto got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Meta->value("saved_beside", ""), "/Letter.doc");
  ASSERT_EQ(audits().size(), 1u);

  const base::Sentinel full{"quota full"};
  e.Put = [&](const base::Context&, std::string_view, base::Reader&, int64_t,
              std::string_view) -> base::Result<storage::Object> { return base::Fail(base::Error(full)); };
  st = Write(ctx, e, doc_, copy("/Other.docx", {users_[0]}), w);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), full)) << st.error().message();
  EXPECT_FALSE(fs::exists(root_ / "Other.docx"));
  EXPECT_EQ(events().size(), 0u);
  EXPECT_EQ(audits().size(), 1u);
}

}  // namespace
}  // namespace tavmo::officesave
