#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "access/perm/loader.h"
#include "catalogue/db/store_hooks.h"
#include "content/filebody/filebody.h"
#include "files/callerfs/callerfs.h"
#include "httpapi/handlers/fm/fm_testkit.h"
#include "httpapi/handlers/fm/newdoc_action.h"
#include "httpapi/handlers/fm/upload_kit.h"
#include "kit/pathkey/pathkey.h"
#include "backends/storage/drivers/local/local.h"
#include "catalogue/db/store.h"
#include "content/writehook/writehook.h"

namespace tavmo::handlers::fm {
namespace {

namespace fs = std::filesystem;

// Rule settings with an optional per-file limit.
class uploadRules final : public db::RuleSettingsSource {
 public:
  std::optional<int64_t> limit;
  base::Result<model::PermRuleSettings> RuleSettings(const base::Context&, const model::User&) override {
    model::PermRuleSettings s;
    s.MaxUploadBytes = limit;
    return s;
  }
};

struct uploadPart {
  std::string field, filename, data;
};

std::string uploadBody(const std::vector<uploadPart>& parts, const std::string& boundary) {
  std::string b;
  for (const auto& p : parts) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
    if (!p.filename.empty()) b += "; filename=\"" + p.filename + "\"";
    b += "\r\n\r\n" + p.data + "\r\n";
  }
  return b + "--" + boundary + "--\r\n";
}

class UploadTest : public fm::test::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    root = dir_ + "/files";
    fs::create_directories(root + "/docs");
    st = MakeStorage("local");
    auto d = std::make_shared<storage::local::Driver>();
    ASSERT_TRUE(d->Init(ctx, storage::Config{{"path", root}}));
    drv = d;
    m->StorageResolver = [this](int64_t) -> base::Result<storage::DriverPtr> { return drv; };
    // Uploads are stored through the caller's file system over the same
    // catalogue and storage.
    auto layer = std::make_shared<callerfs::Services>();
    layer->Store = store;
    layer->ACL = std::make_shared<acl::Resolver>(store, perm::NewLoader(store));
    layer->Resolver = m->StorageResolver;
    layer->Body = std::make_shared<filebody::Resolver>(store, nullptr);
    layer->SpoolDir = dir_;
    ASSERT_TRUE(callerfs::Prepare(*layer, "upload_test", int64_t{1} << 30));
    m->Layer = layer;
    auto u = store->CreateUser(ctx, "u@x.test", "", "user", "", "");
    ASSERT_TRUE(u) << u.error().message();
    user = *u;
    writehook::Default().ObserveWrites("upload_test", [this](const base::Context&, int64_t, const model::Node& n,
                                                             const std::string& origin, bool replaced) {
      std::lock_guard lock(eventsMu);
      events.push_back(n.Name + (replaced ? " updated " : " uploaded ") + origin);
    });
  }
  void TearDown() override {
    writehook::Default().ObserveWrites("upload_test", nullptr);
    ManagerTest::TearDown();
  }

  http::ResponseRecorder Upload(const std::vector<uploadPart>& parts) {
    auto r = http::NewRequest("POST", "/api/files/manager?q=upload", uploadBody(parts, "XyZ"));
    r.header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
    r.SetContext(auth::WithUser(r.Context(), user));
    return http::Serve([this](http::ResponseWriter& w, http::Request& rq) { m->vfUpload(w, rq); }, r);
  }
  http::ResponseRecorder NewFile(const nlohmann::json& body) {
    auto r = http::NewRequest("POST", "/api/files/manager?q=newfile", body.dump());
    r.SetContext(auth::WithUser(r.Context(), user));
    return http::Serve([this](http::ResponseWriter& w, http::Request& rq) { m->vfNewFile(w, rq); }, r);
  }
  std::string Read(const std::string& rel) {
    std::ifstream in(root + "/" + rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::optional<model::Node> Row(const std::string& path) {
    auto n = store->GetNodeByPath(ctx, st.ID, pathkey::Hash(st.ID, path));
    if (!n || n->DeletedAt) return std::nullopt;
    return *n;
  }
  // Every entry of the storage folder, hidden ones included.
  std::vector<std::string> Entries(const std::string& rel) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root + "/" + rel)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string root;
  model::Storage st;
  model::User user;
  storage::DriverPtr drv;
  std::mutex eventsMu;
  std::vector<std::string> events;
};

TEST_F(UploadTest, FilesLandUnderTheirNamesWithRowsAndEvents) {
  struct Case {
    std::string label;
    std::vector<uploadPart> parts;
    std::vector<std::pair<std::string, std::string>> want;  // path, body
  };
  const Case cases[] = {
      {"two names for two files",
       {{"path", "", "local://docs"}, {"file[]", "a.txt", "A"}, {"file[]", "b.txt", "B"}, {"name[]", "", "one.txt"},
        {"name[]", "", "two.txt"}},
       {{"docs/one.txt", "A"}, {"docs/two.txt", "B"}}},
      {"one name for two files",
       {{"path", "", "local://docs"}, {"file[]", "c.txt", "C"}, {"file[]", "d.txt", "D"}, {"name[]", "", "x.txt"}},
       {{"docs/c.txt", "C"}, {"docs/d.txt", "D"}}},
      {"folders in a part's name", {{"path", "", "local://docs"}, {"file", "../e.txt", "E"}}, {{"docs/e.txt", "E"}}},
      // The folder arrives after the file: the body waits in memory.
      {"path after the file", {{"file", "late.txt", "L"}, {"path", "", "local://docs"}}, {{"docs/late.txt", "L"}}},
  };
  for (const auto& c : cases) {
    auto rec = Upload(c.parts);
    ASSERT_EQ(rec.code, 200) << c.label << ": " << rec.body;
    for (const auto& [path, data] : c.want) {
      EXPECT_EQ(Read(path), data) << c.label << " " << path;
      auto row = Row("/" + path);
      ASSERT_TRUE(row) << c.label << " " << path;
      EXPECT_EQ(row->Size, static_cast<int64_t>(data.size()));
      EXPECT_EQ(row->Mime, "text/plain; charset=utf-8");
      ASSERT_TRUE(row->ParentID);
    }
  }
  EXPECT_FALSE(fs::exists(root + "/docs/x.txt"));
  // Only the final names are left: no temporaries.
  EXPECT_EQ(Entries("docs"),
            (std::vector<std::string>{"c.txt", "d.txt", "e.txt", "late.txt", "one.txt", "two.txt"}));
}

TEST_F(UploadTest, ReplacingKeepsTheRowAndSaysUpdated) {
  ASSERT_EQ(Upload({{"path", "", "local://docs"}, {"file", "r.txt", "first"}}).code, 200);
  auto before = Row("/docs/r.txt");
  ASSERT_TRUE(before);
  ASSERT_EQ(Upload({{"path", "", "local://docs"}, {"file", "r.txt", "second, longer"}}).code, 200);
  auto after = Row("/docs/r.txt");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->ID, before->ID);
  EXPECT_EQ(after->Size, 14);
  EXPECT_EQ(Read("docs/r.txt"), "second, longer");
  std::lock_guard lock(eventsMu);
  EXPECT_EQ(events, (std::vector<std::string>{"r.txt uploaded manager", "r.txt updated manager"}));
}

TEST_F(UploadTest, RefusalsLeaveNothingBehind) {
  std::ofstream(root + "/docs/kept.txt") << "kept";
  std::ofstream(root + "/docs/tab\there.txt") << "old";
  fs::create_directories(root + "/docs/dir.txt");
  auto j = [](const http::ResponseRecorder& r) { return nlohmann::json::parse(r.body); };

  auto none = Upload({{"path", "", "local://docs"}, {"file", "kept.txt", "new"}, {"expect", "", "none"}});
  EXPECT_EQ(none.code, 412);
  EXPECT_EQ(j(none)["code"], "PRECONDITION_FAILED");
  EXPECT_EQ(Read("docs/kept.txt"), "kept");

  auto two = Upload({{"path", "", "local://docs"}, {"file", "p.txt", "1"}, {"file", "q.txt", "2"},
                     {"expect", "", "none"}});
  EXPECT_EQ(two.code, 400);
  EXPECT_EQ(j(two)["error"], "expect needs exactly one file");

  auto ctl = Upload({{"path", "", "local://docs"}, {"file", "bad\tname.txt", "x"}});
  EXPECT_EQ(ctl.code, 400);
  EXPECT_EQ(j(ctl)["error"], "name_not_allowed");
  EXPECT_EQ(j(ctl)["reason"], "control");
  // An existing file of exactly that name may still be replaced.
  EXPECT_EQ(Upload({{"path", "", "local://docs"}, {"file", "tab\there.txt", "new"}}).code, 200);
  EXPECT_EQ(Read("docs/tab\there.txt"), "new");

  auto folder = Upload({{"path", "", "local://docs"}, {"file", "dir.txt", "x"}});
  EXPECT_EQ(folder.code, 409) << folder.body;

  EXPECT_EQ(Upload({{"path", "", "local://docs"}, {"name[]", "", "n"}}).code, 400);
  auto r = http::NewRequest("POST", "/api/files/manager?q=upload", "x");
  r.header.Set("Content-Type", "text/plain");
  auto bad = http::Serve([this](http::ResponseWriter& w, http::Request& rq) { m->vfUpload(w, rq); }, r);
  EXPECT_EQ(bad.code, 400);
  EXPECT_TRUE(j(bad)["error"].get<std::string>().starts_with("bad multipart: ")) << bad.body;

  // Over the per-file limit or the quota: refused before anything takes a
  // name.
  auto rules = std::make_shared<uploadRules>();
  rules->limit = 8;
  m->Quota = std::make_shared<quota::Service>(store, rules);
  auto large = Upload({{"path", "", "local://docs"}, {"file", "small.txt", "1"}, {"file", "large.txt", "123456789"}});
  EXPECT_EQ(large.code, 413) << large.body;
  EXPECT_EQ(j(large)["code"], "FILE_TOO_LARGE");
  EXPECT_EQ(j(large)["file"], "large.txt");
  rules->limit.reset();
  ASSERT_TRUE(store->SetUserQuota(ctx, user.ID, 10));
  auto over = Upload({{"path", "", "local://docs"}, {"file", "big.bin", std::string(64, 'z')}});
  EXPECT_EQ(over.code, 413) << over.body;
  EXPECT_EQ(j(over)["code"], "QUOTA_EXCEEDED");
  EXPECT_EQ(j(over)["error"], "quota_exceeded");

  EXPECT_EQ(Entries("docs"), (std::vector<std::string>{"dir.txt", "kept.txt", "tab\there.txt"}));
}

TEST_F(UploadTest, BodyCutOffMidFileLeavesNothing) {
  fs::create_directories(root + "/cut");
  // The client goes away in the middle of the second file: no closing
  // boundary ever comes.
  std::string body = uploadBody({{"path", "", "local://cut"}, {"file", "whole.txt", "whole"}}, "XyZ");
  body.resize(body.rfind("--XyZ--"));
  body += "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"half.txt\"\r\n\r\n" +
          std::string(100000, 'h');
  auto r = http::NewRequest("POST", "/api/files/manager?q=upload", body);
  r.header.Set("Content-Type", "multipart/form-data; boundary=XyZ");
  r.SetContext(auth::WithUser(r.Context(), user));
  auto rec = http::Serve([this](http::ResponseWriter& w, http::Request& rq) { m->vfUpload(w, rq); }, r);
  EXPECT_GE(rec.code, 400) << rec.body;
  EXPECT_FALSE(fs::exists(root + "/cut/half.txt"));
  EXPECT_EQ(Entries("cut"), std::vector<std::string>{}) << "nothing, not even the whole first file";
}

TEST(NewDocName, ResolvesTypedNames) {
  const newdoc::Type& docx = *newdoc::Lookup("docx");
  const newdoc::Type& txt = *newdoc::Lookup("txt");
  struct Case {
    std::string typed;
    const newdoc::Type* ty;
    bool exact;
    std::string name, code;
  };
  const Case cases[] = {
      {"Report", &docx, false, "Report.docx", ""},
      {"Report.DOCX", &docx, false, "Report.DOCX", ""},
      {"Report.txt", &docx, false, "Report.txt.docx", ""},
      {"letter", &docx, true, "letter.docx", ""},
      {"  spaced  ", &txt, false, "spaced.txt", ""},
      {"notes.docx", &txt, true, "", "EXT_NEEDS_TYPE"},
      {"notes.log", &txt, true, "notes.log", ""},
      {".docx", &docx, false, "", "BAD_NAME"},
      {"...", &docx, false, "", "BAD_NAME"},
      {"a/b", &docx, false, "", "BAD_NAME"},
      {"", &txt, false, "", "BAD_NAME"},
      {"tab\tname", &txt, false, "", "BAD_NAME"},
  };
  for (const auto& c : cases) {
    auto [name, code] = resolveNewDocName(c.typed, *c.ty, c.exact);
    EXPECT_EQ(name, c.name) << c.typed;
    EXPECT_EQ(code, c.code) << c.typed;
  }
}

TEST_F(UploadTest, NewFileWritesBlanksAndSuggestsFreeNames) {
  auto j = [](const http::ResponseRecorder& r) { return nlohmann::json::parse(r.body); };
  auto made = NewFile({{"path", "local://docs"}, {"name", "Report"}, {"type", ".DOCX"}});
  ASSERT_EQ(made.code, 200) << made.body;
  auto blank = newdoc::Bytes("docx");
  ASSERT_TRUE(blank);
  EXPECT_EQ(Read("docs/Report.docx"), **blank);
  EXPECT_EQ(made.body, nlohmann::ordered_json({{"path", "local://docs/Report.docx"},
                                               {"name", "Report.docx"},
                                               {"ext", "docx"},
                                               {"size", (*blank)->size()},
                                               {"mime", newdoc::Lookup("docx")->MIME}})
                               .dump() +
                           "\n");
  auto row = Row("/docs/Report.docx");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Size, static_cast<int64_t>((*blank)->size()));
  EXPECT_TRUE(row->Etag.empty());

  auto dry = NewFile({{"path", "local://docs"}, {"name", "Report.docx"}, {"type", "docx"}, {"dry_run", true}});
  ASSERT_EQ(dry.code, 200);
  EXPECT_EQ(j(dry)["taken"], true);
  EXPECT_EQ(j(dry)["code"], "NAME_TAKEN");
  EXPECT_EQ(j(dry)["suggested"], "Report (2).docx");
  auto taken = NewFile({{"path", "local://docs"}, {"name", "Report"}, {"type", "docx"}});
  EXPECT_EQ(taken.code, 409);
  EXPECT_EQ(j(taken)["suggested"], "Report (2).docx");
  EXPECT_EQ(Read("docs/Report.docx"), **blank);

  auto free = NewFile({{"path", "local://docs"}, {"name", "Fresh"}, {"type", "md"}, {"dry_run", true}});
  EXPECT_EQ(free.body, R"({"dry_run":true,"path":"local://docs/Fresh.md","name":"Fresh.md","taken":false})"
                       "\n");
  EXPECT_FALSE(fs::exists(root + "/docs/Fresh.md"));

  fs::create_directories(root + "/docs/plan.txt");
  auto overFolder = NewFile({{"path", "local://docs"}, {"name", "plan"}, {"type", "txt"}, {"dry_run", true}});
  EXPECT_EQ(j(overFolder)["taken"], true);
  EXPECT_EQ(j(overFolder)["suggested"], "plan (2).txt");
  EXPECT_EQ(NewFile({{"path", "local://docs"}, {"name", "plan"}, {"type", "txt"}}).code, 409);

  auto empty = NewFile({{"path", "local://docs"}, {"name", "notes"}, {"type", "txt"}});
  ASSERT_EQ(empty.code, 200);
  EXPECT_EQ(j(empty)["size"], 0);
  ASSERT_TRUE(Row("/docs/notes.txt"));
  EXPECT_EQ(Row("/docs/notes.txt")->Size, 0);

  auto unknown = NewFile({{"path", "local://docs"}, {"name", "x"}, {"type", "app:nobody"}});
  EXPECT_EQ(unknown.code, 400);
  EXPECT_EQ(j(unknown)["code"], "UNSUPPORTED_TYPE");
  auto needs = NewFile({{"path", "local://docs"}, {"name", "n.docx"}, {"type", "txt"}, {"exact_name", true}});
  EXPECT_EQ(needs.code, 400);
  EXPECT_EQ(j(needs)["ext"], "docx");
  EXPECT_EQ(NewFile({{"path", "local://docs"}, {"name", 3}, {"type", "txt"}}).code, 400);
  EXPECT_EQ(Entries("docs"), (std::vector<std::string>{"Report.docx", "notes.txt", "plan.txt"}));
}

}  // namespace
}  // namespace tavmo::handlers::fm
