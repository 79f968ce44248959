// The pieces of app interface reads and saves over a seeded catalogue and a
// local storage: the ciphertext check of a body, CSV declarations, refusals
// and the save over a CSV file in the file's own form, the dialect and
// version of a read, whether an encrypted name hides a file's kind, and
// the end-to-end door.
#include "httpapi/handlers/appplugins/ui.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "backends/storage/drivers/local/local.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "content/filebody/filebody.h"
#include "httpapi/handlers/appplugins/actions.h"
#include "httpapi/handlers/kit/access.h"
#include "edge/srvtext/srvtext.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::appplugins {
namespace {

namespace fs = std::filesystem;

// Hands out at most one byte a read, as a slow client's body does.
class trickle final : public base::Reader {
 public:
  explicit trickle(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (at_ >= data_.size() || n == 0) return size_t{0};
    buf[0] = data_[at_++];
    return size_t{1};
  }
  size_t at_ = 0;

 private:
  std::string data_;
};

nlohmann::json answerOf(const http::ResponseRecorder& rec) { return nlohmann::json::parse(rec.body, nullptr, false); }

TEST(UIPieces, ABodyIsCiphertextOnlyWithTheMagicAndAKnownVersionAndNothingIsLost) {
  const std::string magic = "tavmoe2e";
  struct Case {
    const char* what;
    std::string body;
    bool cipher;
  };
  const Case cases[] = {
      {"version 1", magic + "\x01" + "rest of it", true},
      {"version 2", magic + "\x02", true},
      {"version 3", magic + "\x03" + "rest", false},
      {"version 0", magic + std::string(1, '\0') + "rest", false},
      {"the magic alone", magic, false},
      {"short", "tavmo", false},
      {"empty", "", false},
      {"plain text", "Name;Value\r\nx;1\r\n", false},
      {"another magic", std::string("tavmotve\x01") + "x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [body, cipher] = encryptedBody(std::make_shared<trickle>(c.body));
    EXPECT_EQ(cipher, c.cipher);
    auto again = base::ReadAll(*body);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c.body);
  }
  // Only the nine bytes are taken off a long body before it is handed on.
  auto long_body = std::make_shared<trickle>(magic + "\x02" + std::string(1000, 'x'));
  auto [kept, cipher] = encryptedBody(long_body);
  EXPECT_TRUE(cipher);
  EXPECT_EQ(long_body->at_, 9u);
  EXPECT_EQ(base::ReadAll(*kept).value_or("").size(), 1009u);
}

TEST(UIPieces, TheE2EFlagIsExactlyOne) {
  for (auto [query, want] : std::vector<std::pair<std::string, bool>>{
           {"e2e=1", true}, {"e2e=true", false}, {"e2e=yes", false}, {"e2e=", false}, {"", false}, {"e2e=01", false}}) {
    EXPECT_EQ(wantsE2E(http::NewRequest("GET", "/x?" + query)), want) << query;
  }
}

TEST(UIPieces, ANewCSVFileIsCheckedAgainstItsDeclarationAndWrittenAsSent) {
  struct Case {
    const char* what;
    std::string query, body;
    int status;  // 0: goes on
    std::string error, field;
  };
  const Case cases[] = {
      {"no declaration", "", "a;b\r\n", 0, "", ""},
      {"a declaration the text keeps", "csv_delimiter=%3B&csv_eol=CRLF&csv_bom=False", "a;b\r\nc;d\r\n", 0, "", ""},
      {"two delimiter characters", "csv_delimiter=%3B%3B", "a;b\r\n", 400, "csv_declaration", ""},
      {"a mark of yes", "csv_bom=yes", "a;b\r\n", 400, "csv_declaration", ""},
      {"line ends of cr", "csv_eol=cr", "a;b\r\n", 400, "csv_declaration", ""},
      {"an unknown encoding", "csv_encoding=klingon", "a;b\r\n", 400, "csv_declaration", ""},
      {"line ends that disagree", "csv_eol=lf", "a;b\r\nc;d\r\n", 422, "csv_dialect", "eol"},
      {"a delimiter that disagrees", "csv_delimiter=%7C", "a;b;c\r\nd;e;f\r\ng;h;i\r\n", 422, "csv_dialect", "delimiter"},
      {"a spreadsheet package", "csv_delimiter=%2C", std::string("PK\x03\x04", 4) + "zip", 422, "csv_not_text", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request r = http::NewRequest("PUT", "/x?" + c.query);
    http::ResponseRecorder rec;
    auto sent = std::make_shared<trickle>(c.body);
    auto out = csvCheckDeclared(rec, r, "t.csv", sent);
    if (c.status == 0) {
      ASSERT_TRUE(out.has_value()) << rec.body;
      EXPECT_FALSE(rec.wrote_header);
      // Without a declaration the body is not even read.
      if (c.query.empty()) {
        EXPECT_EQ(sent->at_, 0u);
      }
      EXPECT_EQ(base::ReadAll(**out).value_or("?"), c.body);
      continue;
    }
    EXPECT_FALSE(out.has_value());
    EXPECT_EQ(rec.code, c.status) << rec.body;
    nlohmann::json a = answerOf(rec);
    EXPECT_EQ(a.value("error", ""), c.error) << rec.body;
    if (!c.field.empty()) {
      EXPECT_EQ(a.value("field", ""), c.field) << rec.body;
    }
    EXPECT_FALSE(a.value("message", "").empty()) << rec.body;
  }
}

TEST(UIPieces, ARefusedCSVSaveSaysWhatDisagreed) {
  auto refusal = [](std::string why, std::string declared, std::string found, std::string encoding = "",
                    char32_t ch = 0) {
    officesave::Refusal r;
    r.Why = std::move(why);
    r.Declared = std::move(declared);
    r.Found = std::move(found);
    r.Encoding = std::move(encoding);
    r.Char = ch;
    return r.error();
  };
  struct Case {
    const char* what;
    base::Error err;
    int status;
    std::string error, message, field, extraEncoding;
  };
  const std::vector<Case> cases = {
      {"no refusal", base::Error("disk on fire"), 500, "save_failed", "", "", ""},
      {"a package", refusal("package", "", ""), 422, "csv_not_text",
       "\xE2\x80\x9Ct.csv\xE2\x80\x9D was not saved: the app sent a spreadsheet package, not CSV text.", "", ""},
      {"unreadable", refusal("unreadable", "", "x"), 422, "csv_dialect", "", "encoding", ""},
      {"unencodable", refusal("unencodable", "", "", "windows-1252", U'\u011F'), 422, "csv_encoding",
       "\xE2\x80\x9Ct.csv\xE2\x80\x9D was not saved: the file is in windows-1252, which cannot hold "
       "\xE2\x80\x9C\xC4\x9F\xE2\x80\x9D. Save a copy as a new file in UTF-8 instead.",
       "", "windows-1252"},
      {"the mark", refusal("bom", "true", "false"), 422, "csv_dialect", "", "bom", ""},
      {"the encoding", refusal("encoding", "utf-8", "windows-1252"), 422, "csv_dialect",
       "\xE2\x80\x9Ct.csv\xE2\x80\x9D was not saved: the app said its CSV is in utf-8, but what it sent is not. The "
       "file did not change.",
       "encoding", ""},
      {"the delimiter", refusal("delimiter", "a semicolon", "a comma"), 422, "csv_dialect",
       "\xE2\x80\x9Ct.csv\xE2\x80\x9D was not saved: the app said its CSV is separated by a semicolon, but what it "
       "sent is separated by a comma. The file did not change.",
       "delimiter", ""},
      {"the line ends", refusal("eol", "crlf", "lf"), 422, "csv_dialect", "", "eol", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request r = http::NewRequest("PUT", "/x");
    http::ResponseRecorder rec;
    writeCSVRefusal(rec, r, "docs/t.csv", c.err);
    EXPECT_EQ(rec.code, c.status);
    nlohmann::json a = answerOf(rec);
    EXPECT_EQ(a.value("error", ""), c.error) << rec.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.value("message", ""), c.message) << rec.body;
    }
    EXPECT_FALSE(a.value("message", "").empty()) << rec.body;
    EXPECT_EQ(a.value("field", ""), c.field) << rec.body;
    EXPECT_EQ(a.value("encoding", ""), c.extraEncoding) << rec.body;
  }
}

class UIFilesTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    root = base::MakeTestDir("app-ui-files");
    auto local = std::make_shared<storage::local::Driver>();
    ASSERT_TRUE(local->Init(ctx, storage::Config{{"path", root.string()}}));
    drv = local;
    st = MakeStorage("docs");
    auto files = std::make_shared<callerfs::Services>();
    files->Store = store;
    files->Resolver = [this](int64_t id) -> base::Result<storage::DriverPtr> {
      if (id != st.ID) return base::Fail(base::Error("no such storage"));
      return drv;
    };
    files->Body = std::make_shared<filebody::Resolver>(store, nullptr);
    h.Files = files;
    h.Store = store;
    h.ACL = kit::NewACL(store);
    auto made = store->CreateUser(ctx, "ui@x.test", "", "admin", "en", "UTC");
    ASSERT_TRUE(made) << made.error().message();
    user = *made;
    app = std::make_shared<runtime::Installed>();
    app->Row.Name = "grid";
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
    StoreTest::TearDown();
  }
  void put(const std::string& rel, const std::string& body) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel, std::ios::binary) << body;
  }
  http::Request req(const std::string& target) {
    http::Request r = http::NewRequest("GET", target);
    r.SetContext(auth::WithUser(ctx, user));
    return r;
  }

  fs::path root;
  storage::DriverPtr drv;
  model::Storage st;
  model::User user;
  AppPlugins h;
  std::shared_ptr<runtime::Installed> app;
};

TEST_F(UIFilesTest, ASaveOverACSVFileGoesBackInTheFilesOwnForm) {
  const std::string stored = "Name;Caf\xE9\r\nx;1\r\ny;2\r\n";
  put("t.csv", stored);
  struct Case {
    const char* what;
    std::string query, save;
    int status;  // 0: saved
    std::string written, error;
  };
  const Case cases[] = {
      {"the app's own form, one cell changed", "", "Name,Caf\xC3\xA9\nx,1\ny,3\n", 0, "Name;Caf\xE9\r\nx;1\r\ny;3\r\n", ""},
      {"unchanged", "csv_delimiter=%2C&csv_eol=lf", "Name,Caf\xC3\xA9\nx,1\ny,2\n", 0, stored, ""},
      {"a character the code page cannot hold", "", "Name,Caf\xC3\xA9\nx,1\ny,\xD0\x96\n", 422, "", "csv_encoding"},
      {"a declaration it breaks", "csv_eol=crlf", "Name,Caf\xC3\xA9\nx,1\ny,3\n", 422, "", "csv_dialect"},
      {"a bad declaration", "csv_bom=maybe", "Name,Caf\xC3\xA9\n", 400, "", "csv_declaration"},
      {"a package", "", std::string("PK\x03\x04", 4) + "zip", 422, "", "csv_not_text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    http::Request r = req("/x?" + c.query);
    http::ResponseRecorder rec;
    base::StringReader body(c.save);
    auto out = h.csvSaveOver(rec, r, drv, st.ID, "t.csv", static_cast<int64_t>(stored.size()), body);
    if (c.status == 0) {
      ASSERT_TRUE(out.has_value()) << rec.body;
      EXPECT_EQ(*out, c.written);
      EXPECT_FALSE(rec.wrote_header);
      continue;
    }
    EXPECT_FALSE(out.has_value());
    EXPECT_EQ(rec.code, c.status) << rec.body;
    nlohmann::json a = answerOf(rec);
    ASSERT_TRUE(a.is_object()) << rec.body;
    EXPECT_EQ(a.value("error", ""), c.error) << rec.body;
  }
  // A body past the request's own limit is too large, not a bad body.
  {
    http::Request limited = http::NewRequest("PUT", "/x", "Name,Caf\xC3\xA9\nx,1\ny,3\n");
    limited.SetContext(auth::WithUser(ctx, user));
    limited.LimitBody(8);
    http::ResponseRecorder rec;
    auto out = h.csvSaveOver(rec, limited, drv, st.ID, "t.csv", static_cast<int64_t>(stored.size()), limited.Body());
    EXPECT_FALSE(out.has_value());
    EXPECT_EQ(rec.code, 413) << rec.body;
    nlohmann::json a = answerOf(rec);
    EXPECT_EQ(a.value("error", ""), "too_large") << rec.body;
    EXPECT_EQ(a["params"].value("max", ""), srvtext::Bytes("en", int64_t{256} << 20)) << rec.body;
    EXPECT_EQ(a.value("message", ""), "The request is larger than this server takes (" +
                                          srvtext::Bytes("en", int64_t{256} << 20) + ").")
        << rec.body;
  }
  // A file that cannot be read does not stop the save: it is written as
  // the app sent it.
  http::ResponseRecorder rec;
  base::StringReader body("a,b\n");
  auto out = h.csvSaveOver(rec, req("/x"), drv, st.ID, "gone.csv", 0, body);
  ASSERT_TRUE(out.has_value()) << rec.body;
  EXPECT_EQ(*out, "a,b\n");
}

TEST_F(UIFilesTest, AChunkSessionLeftAloneForHalfAnHourIsSweptByTheNextChunkRequest) {
  pluginwire::View view;
  view.ID = "sheet";
  const AppPlugins::uiTarget t{app, &view};
  auto part = [&](const std::string& query, const std::string& body) {
    http::Request r = http::NewRequest("PUT", "/save?" + query, body);
    r.SetContext(auth::WithUser(ctx, user));
    http::ResponseRecorder rec;
    h.uiSaveChunk(rec, r, t, user.ID, int64_t{1} << 20);
    return std::make_pair(rec.code, answerOf(rec));
  };
  auto [opened, first] = part("chunk=start&dir=docs://&name=a.txt", "abc");
  ASSERT_EQ(opened, 202) << first.dump();
  const std::string next = "session=" + first.value("session", "") + "&dir=docs://&name=a.txt&offset=";
  // Half an hour is not yet more than half an hour.
  EXPECT_EQ(sweepUIChunks(base::Now() + std::chrono::minutes(29)), 0u);
  auto [kept, more] = part(next + "3", "def");
  EXPECT_EQ(kept, 202) << more.dump();
  EXPECT_EQ(more.value("received", int64_t{0}), 6);
  EXPECT_EQ(sweepUIChunks(base::Now() + std::chrono::minutes(31)), 1u);
  auto [gone, answer] = part(next + "6", "ghi");
  EXPECT_EQ(gone, 404) << answer.dump();
  EXPECT_EQ(answer.value("error", ""), "not_found");
  EXPECT_EQ(answer.value("message", ""), "This save is no longer in progress. Save again.");
}

// A part that does not reach the spool whole is said as such (the session
// ends), and only a part past its bound is too large.
TEST_F(UIFilesTest, APartThatBreaksOffIsNotSaidToBeTooLarge) {
  pluginwire::View view;
  view.ID = "sheet";
  const AppPlugins::uiTarget t{app, &view};
  // Gives a few bytes, then fails as a broken connection or a full disk does.
  class brokenBody final : public base::Reader {
   public:
    base::Result<size_t> Read(char* buf, size_t n) override {
      if (given_) return base::Fail(base::Error("read: connection reset by peer"));
      given_ = true;
      const size_t k = std::min<size_t>(n, 3);
      std::fill(buf, buf + k, 'x');
      return k;
    }

   private:
    bool given_ = false;
  };
  auto part = [&](const std::string& query, std::shared_ptr<base::Reader> body, int64_t length) {
    http::Request r = http::NewRequest("PUT", "/save?" + query, "");
    r.SetBody(std::move(body));
    r.content_length = length;
    r.SetContext(auth::WithUser(ctx, user));
    http::ResponseRecorder rec;
    h.uiSaveChunk(rec, r, t, user.ID, int64_t{1} << 30);
    return std::make_pair(rec.code, answerOf(rec));
  };
  for (const char* first : {"chunk=start&dir=docs://&name=b.txt", ""}) {
    std::string query = first;
    if (query.empty()) {
      auto [opened, started] = part("chunk=start&dir=docs://&name=b.txt", std::make_shared<base::StringReader>("abc"), 3);
      ASSERT_EQ(opened, 202) << started.dump();
      query = "session=" + started.value("session", "") + "&dir=docs://&name=b.txt&offset=3";
    }
    auto [code, answer] = part(query, std::make_shared<brokenBody>(), -1);
    EXPECT_EQ(code, 500) << query << " " << answer.dump();
    EXPECT_EQ(answer.value("error", ""), "spool_unavailable") << answer.dump();
    EXPECT_EQ(answer.value("message", ""), "The server could not hold the file while it arrived. Try again.");
  }
  auto [code, answer] = part("chunk=start&dir=docs://&name=c.txt", std::make_shared<base::StringReader>(""),
                             kChunkPartMax + 1);
  EXPECT_EQ(code, 413) << answer.dump();
  EXPECT_EQ(answer.value("error", ""), "too_large") << answer.dump();
}

TEST_F(UIFilesTest, AReadTellsTheDialectAndTheVersionItCanKnow) {
  put("win.csv", "\xEF\xBB\xBFName;Value\r\nx;1\r\n");
  put("one.csv", "just one column\nand another line\n");
  put("dir/inner.txt", "x");
  struct Case {
    const char* path;
    std::optional<std::string> dialect;
  };
  const Case cases[] = {
      {"docs://win.csv", R"({"delimiter":";","bom":true,"crlf":true,"encoding":"utf-8"})"},
      {"docs://one.csv", R"({"delimiter":",","bom":false,"crlf":false,"encoding":"utf-8"})"},
      {"docs://missing.csv", std::nullopt},
      {"nowhere://win.csv", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(h.csvDialectOf(req("/x"), c.path), c.dialect) << c.path;

  // The catalogue row wins over the storage's figures; a folder has none.
  model::Node n = MakeNode(st.ID, "/win.csv", "file", std::nullopt, 12345);
  ASSERT_GT(n.ID, 0);
  auto version = h.readVersion(req("/x"), "docs://win.csv");
  ASSERT_TRUE(version.has_value());
  EXPECT_TRUE(version->starts_with("12345:")) << *version;
  auto stat = h.readVersion(req("/x"), "docs://one.csv");
  ASSERT_TRUE(stat.has_value());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::file_clock::to_sys(fs::last_write_time(root / "one.csv")).time_since_epoch())
                      .count();
  EXPECT_EQ(*stat, "33:" + std::to_string(ms));
  EXPECT_FALSE(h.readVersion(req("/x"), "docs://dir").has_value());
  EXPECT_FALSE(h.readVersion(req("/x"), "docs://missing.csv").has_value());
  EXPECT_FALSE(h.readVersion(req("/x"), "docs://").has_value());
}

TEST_F(UIFilesTest, AnEncryptedNameHidesTheKindOnlyWhereTheKeyFileSaysSo) {
  const std::string hidden = "AAECAwQFBgcICQoLDA0ODwABAgM";
  const std::string named = R"({"v":3,"req":["names"],"names":{"key":"n"}})";
  put("locked/.tavmo-e2e.json", named);
  put("plainkey/.tavmo-e2e.json", R"({"v":2})");
  for (const char* p : {"/locked", "/locked/.tavmo-e2e.json", "/plainkey", "/plainkey/.tavmo-e2e.json"}) {
    MakeNode(st.ID, p, std::string_view(p).find('.') == std::string_view::npos ? "dir" : "file");
  }
  struct Case {
    std::string path;
    bool hiddenKind;
  };
  const Case cases[] = {
      {"locked/" + hidden, true},
      {"/locked/" + hidden + "/", true},
      {"locked/report.csv", false},
      {"plainkey/" + hidden, false},
      {"elsewhere/" + hidden, false},
      {hidden, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(e2eKindUnreadable(ctx, store.get(), drv.get(), st.ID, c.path), c.hiddenKind) << c.path;
  }
  EXPECT_FALSE(e2eKindUnreadable(ctx, store.get(), nullptr, st.ID, "locked/" + hidden));
}

TEST_F(UIFilesTest, TheDoorLetsAGrantedAppIntoAnEncryptedFolderWhileTheInstanceAllows) {
  struct Case {
    const char* what;
    std::vector<std::string> grants;
    std::string kind;
    bool writing, settingOff;
    int status;  // 0: allowed
    std::string error, message;
  };
  const std::vector<Case> cases = {
      {"a file of an encrypted folder", {"files:read", "files:e2e-plaintext"}, "folder", false, false, 0, "", ""},
      {"and a save there", {"files:read", "files:e2e-plaintext"}, "folder", true, false, 0, "", ""},
      {"without the grant", {"files:read"}, "folder", false, false, 403, "not_granted", ""},
      {"with the setting off", {"files:read", "files:e2e-plaintext"}, "folder", false, true, 403, "encrypted",
       "Apps may not open files in encrypted folders on this server: an administrator turned it off."},
      {"an encrypted file read", {"files:e2e-plaintext"}, "file", false, false, 403, "encrypted",
       "An app cannot read \xE2\x80\x9Cs/a.csv\xE2\x80\x9D: the file is encrypted, and the server has no key to it."},
      {"an encrypted file saved", {"files:e2e-plaintext"}, "file", true, false, 403, "encrypted",
       "An app cannot save over \xE2\x80\x9Cs/a.csv\xE2\x80\x9D: the file is encrypted, and the server has no key to "
       "it."},
      {"no encrypted folder", {"files:e2e-plaintext"}, "", true, false, 409, "changed", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(store->UpsertSetting(ctx, "apps.e2e_plaintext", c.settingOff ? "false" : "true"));
    app->Grants = appmanifest::Grants(c.grants);
    http::ResponseRecorder rec;
    const bool allowed = h.e2eDoor(rec, req("/x"), *app, st.ID, "s/a.csv", c.kind, c.writing);
    EXPECT_EQ(allowed, c.status == 0) << rec.body;
    if (c.status == 0) {
      EXPECT_FALSE(rec.wrote_header);
      continue;
    }
    EXPECT_EQ(rec.code, c.status);
    nlohmann::json a = answerOf(rec);
    EXPECT_EQ(a.value("error", ""), c.error) << rec.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.value("message", ""), c.message) << rec.body;
    }
  }
  // The audit row of a read names the app, the view and the file.
  ASSERT_TRUE(h.auditE2E(req("/x"), "grid", "sheet", st.ID, "s/a.csv", "save", 42));
  auto rows = store->ListAuditRecent(ctx, 10);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  const model::AuditEntry& row = rows->front();
  EXPECT_EQ(row.Action, "app_plugin.e2e_save");
  EXPECT_EQ(row.TargetType, "app_plugin");
  EXPECT_EQ(row.TargetID, "grid");
  EXPECT_EQ(row.UserID, std::optional<int64_t>(user.ID));
  EXPECT_EQ(nlohmann::json::parse(row.Metadata.text, nullptr, false),
            nlohmann::json({{"storage_id", st.ID}, {"path", "s/a.csv"}, {"view", "sheet"}, {"size", 42}}));
}

}  // namespace
}  // namespace tavmo::handlers::appplugins
