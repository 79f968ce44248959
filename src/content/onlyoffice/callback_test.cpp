// The save callback against a real catalogue, a local storage and a small
// loopback server standing in for the document server's saved files.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "backends/storage/drivers/local/local.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/model/accounts.h"
#include "content/notify/event.h"
#include "content/officesave/beside.h"
#include "content/officesave/docs_fixture.h"
#include "content/onlyoffice/config.h"
#include "content/onlyoffice/jwt.h"
#include "content/onlyoffice/service.h"
#include "content/writehook/writehook.h"
#include "content/writepath/writepath.h"
#include "kit/pathkey/pathkey.h"
#include "lib/http/answers.h"
#include "lib/http/request.h"
#include "lib/http/server.h"

namespace tavmo::onlyoffice {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCallbackSecret = "callback-test-Secret";


// The numbering of free names the server installs, as far as these tests
// need it: the wished path, else "stem (2).ext" and on.
base::Result<std::string> callbackFreeSearch(const base::Context& ctx, storage::Driver& d, std::string_view wished,
                                             const std::vector<officesave::TakenTest>& taken,
                                             const officesave::TakenTest&) {
  auto isTaken = [&](const std::string& p) {
    auto st = d.Stat(ctx, p);
    if (st || !base::Is(st.error(), storage::ErrNotFound)) return true;
    for (const auto& t : taken)
      if (t(p)) return true;
    return false;
  };
  std::string w(wished);
  if (!isTaken(w)) return w;
  size_t slash = w.rfind('/'), dot = w.rfind('.');
  std::string stem = w, ext;
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash + 1)) {
    stem = w.substr(0, dot);
    ext = w.substr(dot);
  }
  for (int i = 2; i <= 101; ++i) {
    std::string c = stem + " (" + std::to_string(i) + ")" + ext;
    if (!isTaken(c)) return c;
  }
  return base::Fail(std::string("no free name left"));
}

class OfficeCallback : public officesave::testing::DocsFolderTest {
 protected:
  OfficeCallback() : DocsFolderTest("office-callback") {}
  void SetUp() override {
    DocsFolderTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    officesave::SetFreeSearch(callbackFreeSearch);
    startSavedServer();
    hooks_.Configure(events_, nullptr);
    svc_ = Service::New(store, [this](int64_t) -> base::Result<std::shared_ptr<storage::Driver>> { return drv_; },
                        docs_, kCallbackSecret, "http://files.example", {});
    svc_->Hooks = &hooks_;
    auto sync = std::make_shared<writepath::Syncer>(writepath::New(store, nullptr, nullptr, "onlyoffice"));
    sync->Hooks = &hooks_;
    sync->WithResolver([this](int64_t) -> base::Result<storage::DriverPtr> { return drv_; });
    svc_->AttachSync(sync);
    ann_ = user("ann@example.com", "user");
    vic_ = user("vic@example.com", "viewer");
  }
  void TearDown() override {
    officesave::SetFreeSearch(nullptr);
    if (saved_) saved_->Close();
    pool_.Close();
    DocsFolderTest::TearDown();
  }

  // The saved files at /saved/<name>; /hop/<n>/<name> redirects n times
  // first; /elsewhere/<name> redirects to another origin.
  void startSavedServer() {
    http::ServerOptions o;
    o.handler = [this](http::ResponseWriter& w, http::Request& r) {
      ++gets_;
      std::string path = r.url.path;
      if (path.starts_with("/hop/")) {
        size_t slash = path.find('/', 5);
        int n = std::stoi(path.substr(5, slash - 5));
        std::string name = path.substr(slash + 1);
        http::Redirect(w, r, n <= 1 ? "/saved/" + name : "/hop/" + std::to_string(n - 1) + "/" + name, 302);
        return;
      }
      if (path.starts_with("/elsewhere/")) {
        http::Redirect(w, r, "http://localhost:" + std::to_string(saved_->Port()) + "/saved/x", 302);
        return;
      }
      std::string body;
      {
        std::lock_guard lk(mu_);
        auto it = files_.find(path.substr(std::string("/saved/").size()));
        if (!path.starts_with("/saved/") || it == files_.end()) {
          w.WriteHeader(404);
          return;
        }
        body = it->second;
      }
      w.Header().Set("Content-Length", std::to_string(body.size()));
      w.WriteHeader(200);
      (void)w.Write(body);
    };
    auto s = http::Server::Listen(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    saved_ = std::move(*s);
    saved_->Start();
    docs_ = "http://127.0.0.1:" + std::to_string(saved_->Port());
  }

  model::User user(const std::string& mail, const std::string& role) {
    auto u = store->CreateUser(ctx, mail, "", role, "en", "UTC");
    EXPECT_TRUE(u) << u.error().message();
    return u.value_or(model::User{});
  }
  // A file on the storage with its catalogue row.
  model::Node doc(const std::string& rel, const std::string& bytes) {
    put(rel, bytes);
    model::Node n = MakeNode(st_.ID, "/" + rel, "file", std::nullopt, static_cast<int64_t>(bytes.size()));
    return n;
  }
  void offer(const std::string& name, std::string bytes) {
    std::lock_guard lk(mu_);
    files_[name] = std::move(bytes);
  }
  // The key an edit-mode configuration for who gives the node, with the
  // session's base noted.
  std::string open(const model::Node& n, const model::User& who) {
    auto cfg = svc_->BuildConfigForNode(ctx, &n, &who, "en", "edit", {});
    EXPECT_TRUE(cfg) << cfg.error().message();
    return cfg ? cfg->Config["document"].value("key", "") : "";
  }
  base::Result<nlohmann::json> call(int64_t node, const nlohmann::json& payload) {
    auto tok = signHS256(payload, kCallbackSecret);
    EXPECT_TRUE(tok);
    http::Request r = http::NewRequest("POST", "/api/files/onlyoffice/callback?node=" + std::to_string(node),
                                       nlohmann::json{{"token", *tok}}.dump());
    return svc_->HandleCallback(r, node);
  }
  nlohmann::json save(int64_t node, const std::string& key, int status, const std::string& url,
                      nlohmann::json users, const std::string& filetype = "") {
    nlohmann::json p{{"key", key}, {"status", status}, {"users", std::move(users)}};
    if (!url.empty()) p["url"] = url;
    if (!filetype.empty()) p["filetype"] = filetype;
    auto a = call(node, p);
    EXPECT_TRUE(a) << a.error().message();
    return a.value_or(nlohmann::json());
  }
  std::vector<notify::Event> events() {
    pool_.Drain();
    hooks_.Tasks().Drain();
    std::lock_guard lk(events_->mu);
    return std::exchange(events_->got, {});
  }
  std::vector<model::AuditEntry> audits() { return store->ListAuditRecent(ctx, 50).value_or(std::vector<model::AuditEntry>{}); }
  int sessions() {
    int n = 0;
    for (const auto& k : keys_) n += store->GetOfficeSession(ctx, k).value_or(std::nullopt).has_value() ? 1 : 0;
    return n;
  }
  static nlohmann::json err1(const std::string& m) { return nlohmann::json{{"error", 1}, {"message", m}}; }

  model::User ann_, vic_;
  std::unique_ptr<http::Server> saved_;
  std::string docs_;
  std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::atomic<int> gets_{0};
  std::shared_ptr<officesave::testing::KeptNotices> events_ = std::make_shared<officesave::testing::KeptNotices>();
  jobpool::Pool pool_{"office-callback-test", 1, 64};
  writehook::Hooks hooks_{&pool_};
  std::shared_ptr<Service> svc_;
  std::vector<std::string> keys_;
};

TEST_F(OfficeCallback, StatusesThatSaveNothingAndTheTrustChecks) {
  model::Node n = doc("Report.docx", "PK\x03\x04 original");
  const std::string key = open(n, ann_);
  keys_.push_back(key);
  EXPECT_EQ(sessions(), 1);

  EXPECT_EQ(save(n.ID, key, 1, "", {"x"}), nlohmann::json({{"error", 0}}));
  EXPECT_EQ(save(n.ID, "0123-feed", 4, "", {}), nlohmann::json({{"error", 0}}));  // a foreign key removes nothing
  EXPECT_EQ(sessions(), 1);
  EXPECT_EQ(save(n.ID, key, 4, "", {}), nlohmann::json({{"error", 0}}));
  EXPECT_EQ(sessions(), 0);
  EXPECT_EQ(save(n.ID + 999, key, 2, docs_ + "/saved/x", {}), err1("node not found"));
  EXPECT_EQ(save(n.ID + 999, key, 3, "", {}), nlohmann::json({{"error", 0}}));
  EXPECT_EQ(read("Report.docx"), "PK\x03\x04 original");
  EXPECT_EQ(gets_.load(), 0);

  // Failures before the payload is known.
  http::Request bare = http::NewRequest("POST", "/cb?node=1", "{}");
  auto unsignedCall = svc_->HandleCallback(bare, n.ID);
  ASSERT_FALSE(unsignedCall);
  EXPECT_EQ(unsignedCall.error().message(), "token: the callback is not signed");
  http::Request notJSON = http::NewRequest("POST", "/cb?node=1", "token=x");
  ASSERT_FALSE(svc_->HandleCallback(notJSON, n.ID));
  EXPECT_TRUE(svc_->HandleCallback(notJSON, n.ID).error().message().starts_with("bad json: "));
  auto editor = signHS256(nlohmann::json{{"document", {{"key", key}}}, {"editorConfig", {{"mode", "edit"}}}},
                          kCallbackSecret);
  http::Request asEditor = http::NewRequest("POST", "/cb", nlohmann::json{{"token", *editor}}.dump());
  auto e = svc_->HandleCallback(asEditor, n.ID);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "token: an editor configuration is not a callback");
  auto off = Service::New(store, {}, docs_, "", "http://files.example", {});
  auto none = off->HandleCallback(bare, n.ID);
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), kErrNotConfigured));
}

TEST_F(OfficeCallback, DirectSavesWriteRecordAndKeepTheSessionUntilItEnds) {
  model::Node n = doc("Report.docx", "PK\x03\x04 original");
  const std::string key = open(n, ann_);
  keys_.push_back(key);
  (void)events();

  offer("r6", "PK\x03\x04 edited while open");
  EXPECT_EQ(save(n.ID, key, 6, docs_ + "/saved/r6", {std::to_string(ann_.ID)}, " DOCX "), nlohmann::json({{"error", 0}}));
  EXPECT_EQ(read("Report.docx"), "PK\x03\x04 edited while open");
  EXPECT_EQ(sessions(), 1);  // a save while editing goes on keeps the session
  auto row = store->GetNode(ctx, n.ID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Size, static_cast<int64_t>(std::string("PK\x03\x04 edited while open").size()));
  auto got = events();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().Event, "file.updated");
  EXPECT_EQ(got.back().Meta->value("origin", ""), "onlyoffice");

  // The base moved with the write: the closing save is no conflict.
  offer("r2", "PK\x03\x04 final text of the report");
  EXPECT_EQ(save(n.ID, key, 2, docs_ + "/saved/r2", {std::to_string(ann_.ID)}, "docx"), nlohmann::json({{"error", 0}}));
  EXPECT_EQ(read("Report.docx"), "PK\x03\x04 final text of the report");
  EXPECT_EQ(sessions(), 0);
  for (const auto& e : fs::directory_iterator(root_)) {
    EXPECT_FALSE(officesave::IsConflictName(e.path().filename().string())) << e.path();
  }
}

TEST_F(OfficeCallback, RefusedSavesChangeNothing) {
  model::Node n = doc("Report.docx", "PK\x03\x04 original");
  const std::string key = open(n, ann_);
  keys_.push_back(key);
  offer("ok", "PK\x03\x04 edit");
  const nlohmann::json ann = {std::to_string(ann_.ID)};
  const std::string address = "the saved document is not on the document server's address";
  struct Case {
    const char* name;
    std::string key, url;
    nlohmann::json users;
    std::string filetype;
    nlohmann::json want;
    bool refusal;  // told to the editors and audited
  };
  std::vector<Case> cases{
      {"a key of another document", "00000000000000000000000000000000-00000000000000000000000000000000",
       docs_ + "/saved/ok", ann, "", err1("the save is not for this document"), false},
      {"no url", key, "", ann, "", err1("missing url"), false},
      {"off the document server", key, "http://docs.example.org/saved/ok", ann, "", err1(address), false},
      {"a redirect to another origin", key, docs_ + "/elsewhere/ok", ann, "", err1(address), false},
      {"the file is gone on the document server", key, docs_ + "/saved/gone", ann, "", err1("fetch saved doc http 404"), false},
      {"a format tavmo does not keep", key, docs_ + "/saved/ok", ann, "pdf",
       err1("the saved document is not in a format tavmo keeps"), true},
      {"nobody named", key, docs_ + "/saved/ok", nlohmann::json::array(), "",
       err1("nobody in this session may change the document any more"), true},
      {"a viewer only", key, docs_ + "/saved/ok", {std::to_string(vic_.ID)}, "",
       err1("nobody in this session may change the document any more"), true},
  };
  for (const auto& c : cases) {
    const int64_t before = svc_->refusals(n.ID);
    (void)events();
    const size_t auditsBefore = audits().size();
    EXPECT_EQ(save(n.ID, c.key, 2, c.url, c.users, c.filetype), c.want) << c.name;
    EXPECT_EQ(read("Report.docx"), "PK\x03\x04 original") << c.name;
    EXPECT_EQ(svc_->refusals(n.ID), before + (c.refusal ? 1 : 0)) << c.name;
    auto got = events();
    EXPECT_EQ(audits().size(), auditsBefore + (c.refusal ? 1 : 0)) << c.name;
    if (c.refusal) {
      ASSERT_EQ(got.size(), 1u) << c.name;
      EXPECT_EQ(got[0].Event, "file.upload_failed") << c.name;
      EXPECT_EQ(got[0].Meta->value("title_en", ""), "Your edit to Report.docx was not saved") << c.name;
      EXPECT_NE(got[0].Meta->value("title_tr", ""), "") << c.name;
      EXPECT_EQ(audits().front().Action, "file.office_save_refused") << c.name;
    } else {
      EXPECT_TRUE(got.empty()) << c.name;
    }
  }
  // The refused saves left the session's base where it was.
  EXPECT_EQ(sessions(), 1);
  // After a refusal the next configuration starts a new session.
  EXPECT_NE(open(n, ann_), key);
}

TEST_F(OfficeCallback, FiveRedirectsAreTooMany) {
  model::Node n = doc("Report.docx", "PK\x03\x04 original");
  const std::string key = open(n, ann_);
  offer("ok", "PK\x03\x04 via four hops");
  const nlohmann::json ann = {std::to_string(ann_.ID)};
  nlohmann::json five = save(n.ID, key, 6, docs_ + "/hop/5/ok", ann);
  EXPECT_EQ(five.value("error", 0), 1);
  EXPECT_TRUE(five.value("message", "").starts_with("fetch saved doc: ")) << five.dump();
  EXPECT_EQ(read("Report.docx"), "PK\x03\x04 original");
  EXPECT_EQ(save(n.ID, key, 6, docs_ + "/hop/4/ok", ann), nlohmann::json({{"error", 0}}));
  EXPECT_EQ(read("Report.docx"), "PK\x03\x04 via four hops");
}

TEST_F(OfficeCallback, AnotherFormatIsWrittenBesideTheDocument) {
  model::Node n = doc("Sheet.xlsx", "PK\x03\x04 the sheet");
  const std::string key = open(n, ann_);
  keys_.push_back(key);
  const nlohmann::json ann = {std::to_string(ann_.ID)};
  offer("bad", "this is not a zip package");
  EXPECT_EQ(save(n.ID, key, 2, docs_ + "/saved/bad", ann, "ods"),
            err1("the saved document is not what it says it is"));
  EXPECT_FALSE(fs::exists(root_ / "Sheet.ods"));
  (void)events();

  offer("ods", "PK\x03\x04 the sheet as ods");
  EXPECT_EQ(save(n.ID, key, 2, docs_ + "/saved/ods", ann, "ods"), nlohmann::json({{"error", 0}}));
  EXPECT_EQ(read("Sheet.ods"), "PK\x03\x04 the sheet as ods");
  EXPECT_EQ(read("Sheet.xlsx"), "PK\x03\x04 the sheet");
  auto got = events();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().Event, "file.uploaded");
  EXPECT_EQ(got.back().Meta->value("title_en", ""), "Your edit was saved as Sheet.ods");
  EXPECT_NE(got.back().Meta->value("body_tr", ""), "");
  EXPECT_EQ(sessions(), 0);
  EXPECT_NE(open(n, ann_), key);  // the copy moved the document's key on
}

TEST_F(OfficeCallback, AChangeMadeMeanwhileGivesAConflictCopy) {
  model::Node n = doc("Plan.docx", "PK\x03\x04 version one");
  const std::string key = open(n, ann_);
  keys_.push_back(key);
  put("Plan.docx", "PK\x03\x04 version two, written elsewhere");
  offer("edit", "PK\x03\x04 the session's edit");
  EXPECT_EQ(save(n.ID, key, 2, docs_ + "/saved/edit", {std::to_string(ann_.ID)}), nlohmann::json({{"error", 0}}));
  EXPECT_EQ(read("Plan.docx"), "PK\x03\x04 version two, written elsewhere");
  std::vector<std::string> copies;
  for (const auto& e : fs::directory_iterator(root_)) {
    std::string name = e.path().filename().string();
    if (officesave::IsConflictName(name)) copies.push_back(name);
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_TRUE(copies[0].starts_with("Plan.tavmo-conflict-")) << copies[0];
  EXPECT_EQ(copies[0].size(), std::string("Plan.tavmo-conflict-20261214T051500.docx").size()) << copies[0];
  EXPECT_EQ(read(copies[0]), "PK\x03\x04 the session's edit");
  auto rows = audits();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().Action, "file.office_saved_conflict");
}

TEST_F(OfficeCallback, AKeptOutsideVersionDropsTheSessionsSaves) {
  model::Node n = doc("Plan.docx", "PK\x03\x04 version one");
  const std::string key = open(n, ann_);
  keys_.push_back(key);
  put("Plan.docx", "PK\x03\x04 changed outside");
  auto state = svc_->SessionState(ctx, n, key);
  EXPECT_TRUE(state.Stale);
  EXPECT_TRUE(state.Known);
  ASSERT_TRUE(svc_->DropSession(ctx, n, key));
  offer("edit", "PK\x03\x04 the session's edit");
  EXPECT_EQ(save(n.ID, key, 2, docs_ + "/saved/edit", {std::to_string(ann_.ID)}), nlohmann::json({{"error", 0}}));
  EXPECT_EQ(gets_.load(), 0);  // nothing was downloaded
  EXPECT_EQ(read("Plan.docx"), "PK\x03\x04 changed outside");
  EXPECT_EQ(sessions(), 0);
}

TEST_F(OfficeCallback, APublicAddressIsFetchedFromTheInternalOne) {
  model::Node n = doc("Report.docx", "PK\x03\x04 original");
  // The browser knows the document server under a public address this
  // server cannot reach; it reaches it under the internal one.
  svc_->Live = [](const base::Context&) { return LiveSettings{"http://docs.public.invalid/ds", kCallbackSecret}; };
  svc_->LiveInternalURL = [this](const base::Context&) { return docs_; };
  const std::string key = open(n, ann_);
  offer("r", "PK\x03\x04 via the internal address");
  EXPECT_EQ(save(n.ID, key, 2, "http://docs.public.invalid/ds/saved/r", {std::to_string(ann_.ID)}),
            nlohmann::json({{"error", 0}}));
  EXPECT_EQ(read("Report.docx"), "PK\x03\x04 via the internal address");
}

TEST_F(OfficeCallback, CSVSavesKeepTheFilesForm) {
  // Semicolons, Windows-1252 and CRLF; the editor sends comma-separated
  // UTF-8 with one cell changed.
  const std::string stored = "name;price\r\nK\xe4se;4,50\r\nBrot;2,10\r\n";
  model::Node n = doc("data.csv", stored);
  const std::string key = open(n, ann_);
  offer("csv", "name,price\nK\xc3\xa4se,\"4,50\"\nBrot,\"2,20\"\n");
  EXPECT_EQ(save(n.ID, key, 2, docs_ + "/saved/csv", {std::to_string(ann_.ID)}, "csv"), nlohmann::json({{"error", 0}}));
  EXPECT_EQ(read("data.csv"), "name;price\r\nK\xe4se;4,50\r\nBrot;2,20\r\n");
  EXPECT_EQ(svc_->csvReserved(), 0);

  // A character the file's code page cannot hold is refused by name.
  const std::string key2 = open(*store->GetNode(ctx, n.ID), ann_);
  offer("euro", "name,price\n\xe2\x82\xac\xe2\x98\x83,1\n");
  EXPECT_EQ(save(n.ID, key2, 2, docs_ + "/saved/euro", {std::to_string(ann_.ID)}, "csv"),
            err1("the saved document is not a CSV"));
  EXPECT_EQ(read("data.csv"), "name;price\r\nK\xe4se;4,50\r\nBrot;2,20\r\n");
  EXPECT_EQ(svc_->csvReserved(), 0);
}

// ---- sessions ------------------------------------------------------------

TEST_F(OfficeCallback, KeysBelongToTheirNodeBySealOrByRecord) {
  model::Node a = doc("a.docx", "PK\x03\x04 a");
  model::Node b = doc("b.docx", "PK\x03\x04 b");
  const std::string ka = svc_->DocumentKey(a);
  EXPECT_TRUE(svc_->KeyBelongsTo(ctx, " " + ka + " ", &a));
  EXPECT_FALSE(svc_->KeyBelongsTo(ctx, ka, &b));
  EXPECT_FALSE(svc_->KeyBelongsTo(ctx, "", &a));
  // Without a secret only a record ties a key to a node.
  auto plain = Service::New(store, [this](int64_t) -> base::Result<std::shared_ptr<storage::Driver>> { return drv_; },
                            docs_, "", "http://files.example", {});
  const std::string kb = plain->DocumentKey(b);
  EXPECT_EQ(kb.size(), 32u);
  EXPECT_FALSE(plain->KeyBelongsTo(ctx, kb, &b));
  plain->noteBase(ctx, kb, b);
  keys_.push_back(kb);
  EXPECT_TRUE(plain->KeyBelongsTo(ctx, kb, &b));
  EXPECT_FALSE(plain->KeyBelongsTo(ctx, kb, &a));
}

TEST_F(OfficeCallback, SessionStateAndAnswers) {
  model::Node n = doc("Plan.docx", "PK\x03\x04 v1");
  // A key of this node's older version: sealed to it, with no record.
  const std::string old = svc_->DocumentKey(n);
  keys_.push_back(old);
  put("Plan.docx", "PK\x03\x04 version two");
  ASSERT_TRUE(store->UpdateNodeMeta(ctx, n.ID, 21, "", "", std::nullopt));
  model::Node now = *store->GetNode(ctx, n.ID);
  ASSERT_NE(svc_->DocumentKey(now), old);
  auto first = svc_->SessionState(ctx, now, old);
  EXPECT_TRUE(first.Stale);
  EXPECT_FALSE(first.Known);
  auto second = svc_->SessionState(ctx, now, old);
  EXPECT_TRUE(second.Stale);
  EXPECT_TRUE(second.Known);
  // The current key without a record: nothing to ask, nothing recorded.
  const std::string cur = svc_->DocumentKey(now);
  keys_.push_back(cur);
  auto fresh = svc_->SessionState(ctx, now, cur);
  EXPECT_FALSE(fresh.Stale);
  EXPECT_FALSE(fresh.Known);
  EXPECT_FALSE(store->GetOfficeSession(ctx, cur).value_or(std::nullopt).has_value());

  // "mine": the base moves to the file as it is, and the state is fresh.
  ASSERT_TRUE(svc_->RebaseSession(ctx, now, old));
  EXPECT_FALSE(svc_->SessionState(ctx, now, old).Stale);
  // Only an opener or a holder of the editor token may answer.
  EXPECT_FALSE(svc_->MayAnswer(ctx, &now, old, ann_.ID, ""));
  svc_->noteOpener(old, ann_.ID);
  EXPECT_TRUE(svc_->MayAnswer(ctx, &now, old, ann_.ID, ""));
  EXPECT_FALSE(svc_->MayAnswer(ctx, &now, "foreign-key", ann_.ID, ""));
  svc_->NoteAnswer(ctx, &now, ann_.ID, "mine");
  auto rows = audits();
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.front().Action, "file.office_session_answered");
  EXPECT_EQ(rows.front().UserID, ann_.ID);

  // "mine" fails when the file cannot be read, and records nothing.
  fs::remove(root_ / "Plan.docx");
  const std::string other = "0123456789abcdef0123456789abcdef-" + std::string(32, '0');
  EXPECT_FALSE(svc_->RebaseSession(ctx, now, other));
  EXPECT_FALSE(svc_->RebaseSession(ctx, now, old));
}

TEST_F(OfficeCallback, SweepsRunHourlyAndRemoveExpiredRecords) {
  const base::Time t0 = base::FromUnixSeconds(1'900'000'000);
  base::Time clock = t0;
  svc_->Clock = [&clock] { return clock; };
  model::Node n = doc("Plan.docx", "PK\x03\x04 v1");
  const std::string key = svc_->DocumentKey(n);
  keys_.push_back(key);
  svc_->noteBase(ctx, key, n);  // expires 48 hours on
  ASSERT_EQ(sessions(), 1);

  clock = t0 + std::chrono::hours(47) + std::chrono::minutes(30);
  svc_->PruneSessions(ctx);  // the first sweep: nothing has expired yet
  EXPECT_EQ(sessions(), 1);
  clock = t0 + std::chrono::hours(48) + std::chrono::minutes(1);
  svc_->PruneSessions(ctx);  // expired, but only 31 minutes after the last sweep
  EXPECT_EQ(sessions(), 1);
  EXPECT_FALSE(svc_->freshBase(ctx, key).has_value());  // an expired record no longer counts
  clock = t0 + std::chrono::hours(48) + std::chrono::minutes(31);
  svc_->PruneSessions(ctx);  // 61 minutes after the last sweep
  EXPECT_EQ(sessions(), 0);
}

}  // namespace
}  // namespace tavmo::onlyoffice
