// The co-editing routes and socket over a real relay and catalogue, with a
// fake app side standing in for the app plug-ins.
#include "httpapi/handlers/coeditapi/coeditapi.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "catalogue/model/apps.h"
#include "content/coedit/relay_fixture.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "lib/http/server.h"
#include "lib/ws/ws.h"
#include "backends/storage/storage.h"
#include "catalogue/db/store.h"
#include "signin/auth/user.h"

namespace tavmo::handlers {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The app side: one app "notes" with its view "editor"; "Files://x" is
// /docs/x on storage 7. Accounts in writers may write; the rest watch.
class fakeApps final : public CoEditApps {
 public:
  std::set<std::string, std::less<>> grants{"files:co-edit", "files:read", "files:write"};
  std::set<int64_t> writers;
  std::atomic<bool> allowed{true};
  std::string keyMode = "server";

  std::variant<CoEditApp, CoEditRefusal> App(http::Request&, std::string_view plugin, std::string_view view) override {
    if (plugin != "notes" && plugin != "draw") return CoEditRefusal{404, "not_found", "app_missing", {}, false};
    if (view != "editor") return CoEditRefusal{404, "not_found", "app_screen_missing", {}, false};
    return CoEditApp{std::string(plugin), "1.2.0", "ABCDEF0123456789ffff", grants};
  }
  std::variant<CoEditOpening, CoEditRefusal> Open(http::Request& r, const CoEditApp&, std::string_view,
                                                 std::string_view path, bool) override {
    if (!path.starts_with("Files://")) return CoEditRefusal{400, "bad_path", "", {}, false};
    if (path.ends_with("/")) return CoEditRefusal{404, "file not found", "", {}, true};
    const model::User* u = auth::UserFrom(r.Context());
    return CoEditOpening{7, "/docs/" + std::string(path.substr(8)), keyMode, u && writers.contains(u->ID), 12,
                         base::FromUnixMillis(1000), "abc"};
  }
  bool StillAllowed(const base::Context&, const model::User&, const model::CoEditSession&, bool) override {
    return allowed.load();
  }
};

// A socket whose messages a thread of its own reads into a queue.
class peer {
 public:
  explicit peer(std::unique_ptr<ws::Conn> c) : conn_(std::move(c)) {
    reader_ = std::thread([this] {
      while (true) {
        auto m = conn_->Read(ctx_);
        std::lock_guard lk(mu_);
        if (!m) {
          closed_ = true;
          cv_.notify_all();
          return;
        }
        q_.push_back(json::parse(m->data, nullptr, false));
        cv_.notify_all();
      }
    });
  }
  ~peer() {
    cancel_();
    (void)conn_->Close(ws::kCloseNormal, "");
    reader_.join();
  }
  void Send(const json& j) { ASSERT_TRUE(conn_->Write(base::Background(), ws::MessageType::kText, j.dump())); }
  // The next message, or null after d.
  json Next(std::chrono::milliseconds d = 2s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, d, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return nullptr;
    json j = std::move(q_.front());
    q_.pop_front();
    return j;
  }
  // The next message of a type, skipping others.
  json NextOf(std::string_view type, std::chrono::milliseconds d = 2s) {
    auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
      json j = Next(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()));
      if (j.is_null()) break;
      if (j.value("type", "") == type) return j;
    }
    return nullptr;
  }
  bool Closed(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return closed_; });
  }

 private:
  std::unique_ptr<ws::Conn> conn_;
  std::pair<base::Context, base::CancelFunc> cc_ = base::WithCancel(base::Background());
  base::Context ctx_ = cc_.first;
  base::CancelFunc cancel_ = cc_.second;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<json> q_;
  bool closed_ = false;
};

class CoEditAPITest : public coedit::testing::CoEditFixture {
 protected:
  void SetUp() override {
    CoEditFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* mail : {"ann@x.test", "bob@x.test", "cem@x.test"}) {
      auto u = store->CreateUser(ctx, mail, "", "user", "en", "UTC");
      ASSERT_TRUE(u) << u.error().message();
      users.push_back(*u);
    }
    apps = std::make_shared<fakeApps>();
    apps->writers = {users[0].ID, users[1].ID};
    h = std::make_shared<CoEdit>();
    h->Apps = apps;
    h->Relay = MakeRelay();
    h->Store = store;
  }

  // A request of account u (none: signed out) to the route below
  // /api/files/plugins/ui/notes/editor/coedit.
  http::Request Req(const std::string& method, const std::string& rest, std::string body, const model::User* u,
                    const std::string& plugin = "notes") {
    http::Request r = http::NewRequest(method, "/api/files/plugins/ui/" + plugin + "/editor/coedit" + rest, body);
    r.SetPathValue("plugin", plugin);
    r.SetPathValue("view", "editor");
    auto parts = base::Split(rest, "/");
    if (parts.size() >= 2 && rest != "/join") r.SetPathValue("sid", std::string(parts[1]));
    if (parts.size() >= 4) r.SetPathValue("name", std::string(base::Split(parts[3], "?")[0]));
    if (u) r.SetContext(auth::WithUser(r.Context(), *u));
    return r;
  }
  http::ResponseRecorder Call(void (CoEdit::*fn)(http::ResponseWriter&, http::Request&), http::Request r) {
    http::ResponseRecorder w;
    ((*h).*fn)(w, r);
    return w;
  }
  static json Body(const http::ResponseRecorder& w) { return json::parse(w.body, nullptr, false); }

  json Join(const model::User& u, const std::string& path = "Files://doc.txt", int want = 200) {
    auto w = Call(&CoEdit::Join, Req("POST", "/join", json{{"path", path}}.dump(), &u));
    EXPECT_EQ(w.code, want) << w.body;
    return Body(w);
  }
  static json Member(const json& joined) {
    return json{{"client", joined["me"]["client"]}, {"token", joined["token"]}};
  }
  http::ResponseRecorder Session(void (CoEdit::*fn)(http::ResponseWriter&, http::Request&), const json& joined,
                                 const std::string& route, json body, const model::User& u) {
    json b = Member(joined);
    b.update(body);
    return Call(fn, Req("POST", "/" + joined["session"].get<std::string>() + "/" + route, b.dump(), &u));
  }
  // Stores the base of a session so others may join it.
  void PutBase(const json& joined, const model::User& u) {
    std::string sid = joined["session"];
    auto r = Req("PUT", "/" + sid + "/blob/base", "the base text", &u);
    r.url = *base::ParseURL("/x?client=" + joined["me"]["client"].get<std::string>() +
                            "&token=" + joined["token"].get<std::string>());
    auto w = Call(&CoEdit::PutBlob, std::move(r));
    ASSERT_EQ(w.code, 201) << w.body;
  }
  std::string LastAudit() {
    auto rows = store->ListAuditRecent(ctx, 1);
    if (!rows || rows->empty()) return "";
    return rows->front().Action + " " + rows->front().Metadata.text;
  }

  std::vector<model::User> users;
  std::shared_ptr<fakeApps> apps;
  std::shared_ptr<CoEdit> h;
};

using Fn = void (CoEdit::*)(http::ResponseWriter&, http::Request&);
struct routeRow {
  const char* method;
  const char* rest;
  Fn fn;
};
const routeRow kRoutes[] = {
    {"POST", "/join", &CoEdit::Join},
    {"POST", "/0123456789abcdef0123456789abcdef/append", &CoEdit::Append},
    {"POST", "/0123456789abcdef0123456789abcdef/lease", &CoEdit::Lease},
    {"POST", "/0123456789abcdef0123456789abcdef/key", &CoEdit::Key},
    {"POST", "/0123456789abcdef0123456789abcdef/ticket", &CoEdit::Ticket},
    {"POST", "/0123456789abcdef0123456789abcdef/leave", &CoEdit::Leave},
    {"PUT", "/0123456789abcdef0123456789abcdef/blob/base", &CoEdit::PutBlob},
    {"GET", "/0123456789abcdef0123456789abcdef/blob/base", &CoEdit::GetBlob},
};

TEST_F(CoEditAPITest, EveryRouteIsOffWithoutAnAppSideAndRefusesAppsWithoutTheirGrants) {
  for (bool noRelay : {false, true}) {
    auto off = std::make_shared<CoEdit>();
    if (noRelay) {
      off->Apps = apps;
    } else {
      off->Relay = h->Relay;
    }
    for (const routeRow& row : kRoutes) {
      http::ResponseRecorder w;
      auto r = Req(row.method, row.rest, R"({"path":"Files://a.txt"})", &users[0]);
      ((*off).*row.fn)(w, r);
      EXPECT_EQ(w.code, 503) << row.rest;
      EXPECT_EQ(Body(w).value("error", ""), "coedit_off") << row.rest;
      EXPECT_EQ(Body(w).value("message", ""),
                "Editing together is turned off on this server. The app edits the file alone.");
    }
  }
  // The grants, checked co-edit first, on every route.
  struct grantCase {
    std::set<std::string, std::less<>> held;
    const char* missing;
  };
  for (const grantCase& g : {grantCase{{"files:read", "files:write"}, "files:co-edit"},
                             grantCase{{"files:co-edit", "files:write"}, "files:read"},
                             grantCase{{"files:write"}, "files:co-edit"}}) {
    apps->grants = g.held;
    for (const routeRow& row : kRoutes) {
      auto w = Call(row.fn, Req(row.method, row.rest, R"({"path":"Files://a.txt"})", &users[0]));
      EXPECT_EQ(w.code, 403) << row.rest;
      EXPECT_EQ(Body(w).value("error", ""), "not_granted");
      EXPECT_EQ(Body(w)["params"].value("permission", ""), g.missing) << row.rest << " " << w.body;
    }
  }
  // The app side's own refusals pass through as they are.
  apps->grants = {"files:co-edit", "files:read"};
  auto missing = Call(&CoEdit::Join, Req("POST", "/join", R"({"path":"Files://a.txt"})", &users[0], "other"));
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(Body(missing)["message"], "This app is not installed any more.");
}

TEST_F(CoEditAPITest, JoinAnswersTheSessionOnceAndAuditsWhoEditsAndWhoWatches) {
  // Nobody edits yet: a watcher has nothing to follow.
  auto lonely = Call(&CoEdit::Join, Req("POST", "/join", R"({"path":"Files://doc.txt"})", &users[2]));
  EXPECT_EQ(lonely.code, 409);
  EXPECT_EQ(Body(lonely)["error"], "coedit_nothing_to_watch");

  auto w = Call(&CoEdit::Join, Req("POST", "/join", R"({"path":"  Files://doc.txt \n"})", &users[0]));
  ASSERT_EQ(w.code, 200) << w.body;
  EXPECT_EQ(w.Result().Get("Cache-Control"), "no-store");
  json a = Body(w);
  EXPECT_TRUE(a["created"].get<bool>());
  EXPECT_EQ(a["key_mode"], "server");
  EXPECT_EQ(a["key"].get<std::string>().size(), 44u);
  EXPECT_FALSE(a.contains("sealed_key"));
  EXPECT_FALSE(a.contains("unsent_words"));
  EXPECT_EQ(a["socket"]["url"], "/api/coedit/ws");
  EXPECT_EQ(a["socket"]["ticket"].get<std::string>().size(), 64u);
  EXPECT_EQ(a["token"].get<std::string>().size(), 64u);
  EXPECT_EQ(a["doc"], coedit::DocKey(7, "/docs/doc.txt"));
  EXPECT_TRUE(a["me"]["can_edit"].get<bool>());
  EXPECT_EQ(a["head"], 1);
  EXPECT_EQ(a["limits"]["max_eph_bytes"], 65536);
  EXPECT_GT(a["limits"]["max_blob_bytes"].get<int64_t>(), 0);
  std::string person = std::to_string(users[0].ID);
  EXPECT_EQ(a["owner"], coeditOwner(person, a["doc"].get<std::string>()));
  EXPECT_EQ(a["owner"].get<std::string>().size(), 32u);
  EXPECT_NE(coeditOwner(person + "/k", a["doc"].get<std::string>()), a["owner"]);
  std::string audit = LastAudit();
  EXPECT_TRUE(audit.starts_with("app_plugin.coedit_join ")) << audit;
  json meta = json::parse(audit.substr(audit.find(' ') + 1));
  EXPECT_EQ(meta, (json{{"storage_id", 7}, {"path", "/docs/doc.txt"}, {"session", a["session"]},
                        {"client", a["me"]["client"]}, {"can_edit", true}, {"created", true}, {"e2e", false}}));
  // The build is the version and the digest's first 16 hex digits.
  auto s = h->Relay->Session(ctx, a["session"].get<std::string>());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Build, "1.2.0+abcdef0123456789");
  EXPECT_EQ(s->BaseSig, "12:1000000000:abc");

  PutBase(a, users[0]);
  json watcher = Join(users[2]);
  EXPECT_FALSE(watcher["created"].get<bool>());
  EXPECT_FALSE(watcher["me"]["can_edit"].get<bool>());
  EXPECT_EQ(watcher["session"], a["session"]);
  EXPECT_TRUE(LastAudit().starts_with("app_plugin.coedit_watch ")) << LastAudit();

  // An app without the write grant joins everybody as a watcher.
  apps->grants.erase("files:write");
  json b = Join(users[1]);
  EXPECT_FALSE(b["me"]["can_edit"].get<bool>());
}

TEST_F(CoEditAPITest, AFolderModeJoinHandsOutTheSealedKeyAndNeverAServerKey) {
  apps->keyMode = "folder";
  json a = Join(users[0]);
  EXPECT_EQ(a["key_mode"], "folder");
  EXPECT_FALSE(a.contains("key"));
  ASSERT_TRUE(a.contains("sealed_key"));
  EXPECT_EQ(a["sealed_key"], "");
  std::string audit = LastAudit();
  EXPECT_EQ(json::parse(audit.substr(audit.find(' ') + 1), nullptr, false).value("e2e", false), true) << audit;
  auto stored = Session(&CoEdit::Key, a, "key", {{"sealed", "sealed by the page"}}, users[0]);
  ASSERT_EQ(stored.code, 200) << stored.body;
  EXPECT_TRUE(Body(stored)["stored"].get<bool>());
  auto twice = Session(&CoEdit::Key, a, "key", {{"sealed", "another"}}, users[0]);
  EXPECT_EQ(twice.code, 400);
  EXPECT_EQ(Body(twice)["error"], "coedit_invalid");
  EXPECT_FALSE(Body(twice).value("detail", "").empty());
  PutBase(a, users[0]);
  json b = Join(users[1]);
  EXPECT_EQ(b["sealed_key"], "sealed by the page");
}

TEST_F(CoEditAPITest, JoinRefusesWhatItCannotRead) {
  struct row {
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<row> rows = {
      {R"({"path":"   "})", 400, "bad_path"},
      {R"({})", 400, "bad_path"},
      {R"({"path":7})", 400, "bad_json"},
      {R"({"path":"Files://a.txt","e2e":"yes"})", 400, "bad_json"},
      {R"({"path":"Files://a.txt","unsent":3})", 400, "bad_json"},
      {R"(["Files://a.txt"])", 400, "bad_json"},
      {R"({"path":)", 400, "bad_json"},
      {"{\"path\":\"" + std::string(17000, 'a') + "\"}", 413, "coedit_too_large"},
      {R"({"path":"Files://folder/"})", 404, "file not found"},
  };
  for (const row& c : rows) {
    auto w = Call(&CoEdit::Join, Req("POST", "/join", c.body, &users[0]));
    EXPECT_EQ(w.code, c.status) << c.body.substr(0, 40);
    EXPECT_EQ(Body(w).value("error", ""), c.error) << c.body.substr(0, 40) << " " << w.body;
  }
  // Only the first JSON value counts.
  auto first = Call(&CoEdit::Join, Req("POST", "/join", R"({"path":"Files://a.txt"} trailing)", &users[0]));
  EXPECT_EQ(first.code, 200) << first.body;
  auto anonymous = Call(&CoEdit::Join, Req("POST", "/join", R"({"path":"Files://a.txt"})", nullptr));
  EXPECT_EQ(anonymous.code, 401);
  EXPECT_EQ(Body(anonymous)["error"], "unauthenticated");
}

TEST_F(CoEditAPITest, UnsentWordsComeOnlyForACountInTheCallersLanguage) {
  struct row {
    int count;
    const char* lang;
    const char* behindStart;
  };
  for (const row& c : {row{0, "en", nullptr}, row{1, "en", "1 change you made to “doc.txt” was not sent"},
                       row{4, "en", "4 changes you made to “doc.txt” were not sent"},
                       row{2, "tr", "“doc.txt” dosyasında yaptığınız 2 değişiklik"}}) {
    // Each case opens a file of its own; only the last segment names it.
    std::string path = "Files://in" + std::to_string(c.count) + c.lang + "\\doc.txt";
    model::User who = users[0];
    who.Locale = c.lang;
    auto r = Req("POST", "/join", json{{"path", path}, {"unsent", {{"count", c.count}}}}.dump(), &who);
    auto w = Call(&CoEdit::Join, std::move(r));
    ASSERT_EQ(w.code, 200) << w.body;
    json a = Body(w);
    if (!c.behindStart) {
      EXPECT_FALSE(a.contains("unsent_words"));
      continue;
    }
    ASSERT_TRUE(a.contains("unsent_words")) << w.body;
    EXPECT_TRUE(a["unsent_words"]["behind"].get<std::string>().starts_with(c.behindStart))
        << a["unsent_words"]["behind"];
    EXPECT_FALSE(a["unsent_words"]["ended"].get<std::string>().empty());
    EXPECT_EQ(a["unsent_words"]["apply"], std::string(c.lang) == "en" ? "Apply my changes" : "Değişikliklerimi uygula");
  }
}

TEST_F(CoEditAPITest, SessionRoutesActForTheMemberAndMapTheRelaysRefusals) {
  json a = Join(users[0]);
  PutBase(a, users[0]);
  json watcher = Join(users[2]);
  // head: join, join.
  auto lease = Session(&CoEdit::Lease, a, "lease", {{"op", "acquire"}, {"changes_seen", 0}}, users[0]);
  ASSERT_EQ(lease.code, 200) << lease.body;
  EXPECT_TRUE(Body(lease)["granted"].get<bool>());
  int64_t head = h->Relay->Session(ctx, a["session"].get<std::string>())->Head;

  // A base behind the head names the head and records nothing, not even
  // its counter: the same counter on the head is then taken.
  json change{{"kind", "changes"}, {"base", head - 1}, {"ctr", 5}, {"ct", base::Base64Encode("sealed")}};
  auto behind = Session(&CoEdit::Append, a, "append", change, users[0]);
  EXPECT_EQ(behind.code, 409);
  EXPECT_EQ(Body(behind)["error"], "coedit_conflict");
  EXPECT_EQ(Body(behind)["head"], head);
  change["base"] = head;
  auto ok = Session(&CoEdit::Append, a, "append", change, users[0]);
  ASSERT_EQ(ok.code, 200) << ok.body;
  EXPECT_EQ(Body(ok)["seq"], head + 1);

  struct refusal {
    const char* what;
    json member;
    const model::User* who;
    std::string route;
    json body;
    int status;
    const char* error;
  };
  json wrongToken = a;
  wrongToken["token"] = std::string(64, '0');
  const std::vector<refusal> refusals = {
      {"a watcher's append", watcher, &users[2], "append",
       {{"kind", "changes"}, {"base", head + 1}, {"ctr", 1}, {"ct", "eA=="}}, 403, "coedit_read_only"},
      {"a wrong token", wrongToken, &users[0], "lease", {{"op", "release"}}, 410, "coedit_gone"},
      {"another account", a, &users[1], "lease", {{"op", "release"}}, 410, "coedit_gone"},
      {"a kind members do not write", a, &users[0], "append",
       {{"kind", "join"}, {"base", head + 1}, {"ctr", 9}, {"ct", "eA=="}}, 400, "coedit_invalid"},
      {"a counter that is not a number", a, &users[0], "append",
       {{"kind", "changes"}, {"base", head + 1}, {"ctr", "9"}, {"ct", "eA=="}}, 400, "bad_json"},
      {"a negative base", a, &users[0], "append",
       {{"kind", "changes"}, {"base", -1}, {"ctr", 9}, {"ct", "eA=="}}, 400, "bad_json"},
      {"a payload that is not Base64", a, &users[0], "append",
       {{"kind", "changes"}, {"base", head + 1}, {"ctr", 9}, {"ct", "%%%"}}, 400, "bad_json"},
      {"a key for a server-held session", a, &users[0], "key", {{"sealed", "x"}}, 400, "coedit_invalid"},
  };
  for (const refusal& c : refusals) {
    Fn fn = c.route == "append" ? &CoEdit::Append : c.route == "lease" ? &CoEdit::Lease : &CoEdit::Key;
    auto w = Session(fn, c.member, c.route, c.body, *c.who);
    EXPECT_EQ(w.code, c.status) << c.what << ": " << w.body;
    EXPECT_EQ(Body(w).value("error", ""), c.error) << c.what;
  }
  auto anonymous = Call(&CoEdit::Lease, Req("POST", "/" + a["session"].get<std::string>() + "/lease",
                                            Member(a).dump(), nullptr));
  EXPECT_EQ(anonymous.code, 401);

  // A session of another app is gone for this one.
  auto other = Call(&CoEdit::Lease, Req("POST", "/" + a["session"].get<std::string>() + "/lease",
                                        Member(a).dump(), &users[0], "draw"));
  EXPECT_EQ(other.code, 410);
  EXPECT_EQ(Body(other)["error"], "coedit_gone");

  auto ticket = Session(&CoEdit::Ticket, watcher, "ticket", json::object(), users[2]);
  ASSERT_EQ(ticket.code, 200) << ticket.body;
  EXPECT_EQ(Body(ticket)["url"], "/api/coedit/ws");
  auto [t, used] = h->tickets->Consume(Body(ticket)["ticket"]);
  ASSERT_TRUE(used);
  EXPECT_FALSE(t.CanEdit);
  EXPECT_EQ(t.UserID, users[2].ID);
  EXPECT_EQ(t.Client, watcher["me"]["client"]);

  auto left = Session(&CoEdit::Leave, watcher, "leave", json::object(), users[2]);
  EXPECT_EQ(left.code, 200);
  EXPECT_TRUE(Body(left)["left"].get<bool>());
  auto again = Session(&CoEdit::Leave, watcher, "leave", json::object(), users[2]);
  EXPECT_EQ(again.code, 410);
  EXPECT_EQ(Body(again)["error"], "coedit_gone");
}

// A body that counts what was read from it.
class countingBody final : public base::Reader {
 public:
  explicit countingBody(int64_t n) : left_(n) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
    std::fill(buf, buf + k, 'z');
    left_ -= static_cast<int64_t>(k);
    read += static_cast<int64_t>(k);
    return k;
  }
  int64_t read = 0;

 private:
  int64_t left_;
};

TEST_F(CoEditAPITest, BlobsAreBoundedBeforeReadingAndServedAsBytesNeverSniffed) {
  h->Relay = MakeRelay(nullptr, [](coedit::Options& o) { o.MaxBlobBytes = 1000; });
  json a = Join(users[0]);
  std::string sid = a["session"];
  std::string q = "?client=" + a["me"]["client"].get<std::string>() + "&token=" + a["token"].get<std::string>();
  auto put = [&](const std::string& name, int64_t declared, int64_t actual) {
    auto r = Req("PUT", "/" + sid + "/blob/" + name, "", &users[0]);
    r.url = *base::ParseURL("/x" + q);
    auto body = std::make_shared<countingBody>(actual);
    r.SetBody(body);
    r.content_length = declared;
    auto w = Call(&CoEdit::PutBlob, std::move(r));
    return std::make_pair(w, body->read);
  };
  auto [declaredOver, readOver] = put("base", 1001, 1001);
  EXPECT_EQ(declaredOver.code, 413);
  EXPECT_EQ(Body(declaredOver)["error"], "coedit_too_large");
  EXPECT_EQ(readOver, 0);
  // A body longer than it declared is cut at the limit.
  auto [sentOver, readSent] = put("base", 10, 5000);
  EXPECT_EQ(sentOver.code, 413) << sentOver.body;
  EXPECT_LE(readSent, 1001 + 64 * 1024);
  EXPECT_TRUE(FilesIn(h->Relay->SessionDir(sid)).empty());

  auto [stored, readStored] = put("base", 5, 5);
  ASSERT_EQ(stored.code, 201) << stored.body;
  EXPECT_EQ(Body(stored)["size"], 5);
  auto twice = put("base", 5, 5).first;
  EXPECT_EQ(twice.code, 409);
  EXPECT_EQ(Body(twice)["error"], "coedit_blob_exists");

  auto get = [&](const std::string& name) {
    auto r = Req("GET", "/" + sid + "/blob/" + name, "", &users[0]);
    r.url = *base::ParseURL("/x" + q);
    return Call(&CoEdit::GetBlob, std::move(r));
  };
  auto got = get("base");
  ASSERT_EQ(got.code, 200);
  EXPECT_EQ(got.body, "zzzzz");
  EXPECT_EQ(got.Result().Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.Result().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got.Result().Get("Content-Length"), "5");
  EXPECT_EQ(got.Result().Get("Cache-Control"), "no-store");
  auto none = get("piece-2");
  EXPECT_EQ(none.code, 404);
  EXPECT_EQ(Body(none)["error"], "coedit_no_blob");
}

// A storage whose files are only their metadata.
class statDriver final : public storage::Driver {
 public:
  std::map<std::string, storage::Object> files;
  storage::Capabilities Capabilities() const override { return {}; }
  base::Status Init(const base::Context&, const storage::Config&) override { return base::Ok(); }
  base::Result<std::vector<storage::Object>> List(const base::Context&, std::string_view) override {
    return base::Fail("not listed here");
  }
  std::string Name() const override { return "stat"; }
  base::Result<storage::Reader> Read(const base::Context&, std::string_view) override {
    return base::Fail("not read here");
  }
  base::Result<storage::Object> Stat(const base::Context&, std::string_view path) override {
    auto it = files.find(std::string(path));
    if (it == files.end()) return base::Fail("no such file");
    return it->second;
  }
  void Put(const std::string& path, int64_t size, int64_t mtime_ms, const std::string& etag) {
    storage::Object o;
    o.Path = path;
    o.Size = size;
    o.Mtime = base::FromUnixMillis(mtime_ms);
    o.Etag = etag;
    files[path] = o;
  }
};

TEST_F(CoEditAPITest, SavesHoldOnlyForTheirOwnSessionAndAreRecordedInOrder) {
  json a = Join(users[0]);
  PutBase(a, users[0]);
  json watcher = Join(users[2]);
  const std::string sid = a["session"];
  const CoEditApp notes{"notes", "1.2.0", "", {}};
  statDriver d;
  d.Put("/docs/doc.txt", 12, 1000, "abc");
  auto save = [&](const json& m, const model::User& u, const std::string& through = "") {
    std::string q = "/x?coedit=" + sid + "&client=" + m["me"]["client"].get<std::string>() +
                    "&token=" + m["token"].get<std::string>();
    if (!through.empty()) q += "&through=" + through;
    http::Request r = http::NewRequest("PUT", q);
    r.SetContext(auth::WithUser(r.Context(), u));
    return r;
  };
  auto savedEntries = [&] {
    int n = 0;
    auto entries = h->Relay->Entries(ctx, sid, 0, 1000);
    EXPECT_TRUE(entries);
    for (const auto& e : entries.value_or(std::vector<coedit::Entry>{})) n += e.Kind == "saved";
    return n;
  };

  json wrongToken = a;
  wrongToken["token"] = std::string(64, 'f');
  struct notHeld {
    const char* what;
    http::Request r;
    CoEditApp app;
    int64_t storage;
    std::string path;
  };
  std::vector<notHeld> cases;
  cases.push_back({"no session named", http::NewRequest("PUT", "/x?through=2"), notes, 7, "/docs/doc.txt"});
  cases.push_back({"a wrong token", save(wrongToken, users[0], "2"), notes, 7, "/docs/doc.txt"});
  cases.push_back({"another account", save(a, users[1], "2"), notes, 7, "/docs/doc.txt"});
  cases.push_back({"another app", save(a, users[0], "2"), CoEditApp{"draw", "1", "", {}}, 7, "/docs/doc.txt"});
  cases.push_back({"another file", save(a, users[0], "2"), notes, 7, "/docs/other.txt"});
  cases.push_back({"another storage", save(a, users[0], "2"), notes, 8, "/docs/doc.txt"});
  for (auto& c : cases) {
    EXPECT_FALSE(h->coeditSaveHolds(c.r, c.app, d, c.storage, c.path).Holds) << c.what;
    h->coeditSaved(c.r, c.app, d, c.storage, c.path, c.path);
  }
  EXPECT_EQ(savedEntries(), 0);

  auto r = save(a, users[0]);
  CoEditHold held = h->coeditSaveHolds(r, notes, d, 7, "/docs/doc.txt");
  EXPECT_TRUE(held.Holds);
  EXPECT_TRUE(held.Unchanged);
  EXPECT_EQ(held.SavedTo, "");
  d.Put("/docs/doc.txt", 12, 1000, "abd");
  EXPECT_FALSE(h->coeditSaveHolds(r, notes, d, 7, "/docs/doc.txt").Unchanged);

  // A through that is not a number, and a watcher's save, are not recorded.
  for (const char* bad : {"x", "-1", "2 ", "18446744073709551616"}) {
    auto rec = save(a, users[0], bad);
    h->coeditSaved(rec, notes, d, 7, "/docs/doc.txt", "/docs/doc.txt");
  }
  auto byWatcher = save(watcher, users[2], "2");
  h->coeditSaved(byWatcher, notes, d, 7, "/docs/doc.txt", "/docs/doc.txt");
  EXPECT_EQ(savedEntries(), 0);

  // A save beside the file: later saves go there and compare against it.
  d.Put("/docs/doc (edit).txt", 40, 2000, "new");
  auto beside = save(a, users[0], "2");
  h->coeditSaved(beside, notes, d, 7, "/docs/doc.txt", "/docs/doc (edit).txt");
  EXPECT_EQ(savedEntries(), 1);
  std::string audit = LastAudit();
  EXPECT_TRUE(audit.starts_with("app_plugin.coedit_saved ")) << audit;
  EXPECT_EQ(json::parse(audit.substr(audit.find(' ') + 1)),
            (json{{"storage_id", 7}, {"path", "/docs/doc.txt"}, {"session", sid}, {"client", a["me"]["client"]},
                  {"through", 2}, {"saved_to", "/docs/doc (edit).txt"}}));
  auto next = save(a, users[0]);
  held = h->coeditSaveHolds(next, notes, d, 7, "/docs/doc.txt");
  EXPECT_TRUE(held.Holds);
  EXPECT_TRUE(held.Unchanged);
  EXPECT_EQ(held.SavedTo, "/docs/doc (edit).txt");
  d.Put("/docs/doc (edit).txt", 41, 2000, "new");
  EXPECT_FALSE(h->coeditSaveHolds(next, notes, d, 7, "/docs/doc.txt").Unchanged);

  // The same point twice is two saves; an earlier one is refused.
  auto again = save(a, users[0], "2");
  h->coeditSaved(again, notes, d, 7, "/docs/doc.txt", "/docs/doc (edit).txt");
  auto earlier = save(a, users[0], "1");
  h->coeditSaved(earlier, notes, d, 7, "/docs/doc.txt", "/docs/doc (edit).txt");
  EXPECT_EQ(savedEntries(), 2);
}

// The socket served on loopback by the handler.
class CoEditSocketTest : public CoEditAPITest {
 protected:
  void SetUp() override {
    CoEditAPITest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    http::ServerOptions o;
    o.handler = [this](http::ResponseWriter& w, http::Request& r) { h->Socket(w, r); };
    auto s = http::Server::Listen(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    srv = std::move(*s);
    srv->Start();
  }
  void TearDown() override {
    if (srv) srv->Close();
    CoEditAPITest::TearDown();
  }
  std::string URL(const std::string& ticket) {
    return "ws://127.0.0.1:" + std::to_string(srv->Port()) + "/api/coedit/ws?ticket=" + ticket;
  }
  std::unique_ptr<peer> Dial(const json& joined) {
    auto c = ws::Dial(base::Background(), URL(joined["socket"]["ticket"]));
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    return std::make_unique<peer>(std::move(*c));
  }
  // The status of an upgrade the server refuses, and its body.
  std::pair<int, std::string> Refused(const std::string& ticket) {
    auto r = http::NewRequest("GET", "/api/coedit/ws?ticket=" + ticket);
    r.header.Set("Connection", "Upgrade");
    r.header.Set("Upgrade", "websocket");
    r.header.Set("Sec-WebSocket-Version", "13");
    r.header.Set("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    http::ResponseRecorder w;
    h->Socket(w, r);
    return {w.code, w.body};
  }
  std::unique_ptr<http::Server> srv;
};

TEST_F(CoEditSocketTest, RefusalsBeforeTheUpgradeArePlainText) {
  EXPECT_EQ(Refused("nope"), std::make_pair(401, std::string("invalid or expired ticket")));
  json a = Join(users[0]);
  PutBase(a, users[0]);
  json b = Join(users[1]);
  auto first = Dial(a);
  ASSERT_TRUE(first);
  EXPECT_EQ(Refused(a["socket"]["ticket"]), std::make_pair(401, std::string("invalid or expired ticket")));
  // A ticket of a member that left.
  ASSERT_EQ(Session(&CoEdit::Leave, b, "leave", json::object(), users[1]).code, 200);
  EXPECT_EQ(Refused(b["socket"]["ticket"]), std::make_pair(410, std::string("not a member")));
  auto off = std::make_shared<CoEdit>();
  http::ResponseRecorder w;
  auto r = http::NewRequest("GET", "/api/coedit/ws?ticket=x");
  off->Socket(w, r);
  EXPECT_EQ(w.code, 503);
  EXPECT_EQ(w.body, "editing together is off");
}

TEST_F(CoEditSocketTest, EntriesFlowInOrderAfterSubscribingAndAnAheadPointIsRefused) {
  json a = Join(users[0]);
  auto s = Dial(a);
  ASSERT_TRUE(s);
  s->Send({{"type", "subscribe"}, {"from", 5}});
  json err = s->NextOf("error");
  EXPECT_EQ(err, (json{{"type", "error"}, {"reason", "from_ahead"}, {"head", 1}}));
  s->Send({{"type", "subscribe"}, {"from", 0}});
  json first = s->NextOf("entry");
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first["entry"]["seq"], 1);
  EXPECT_EQ(first["entry"]["kind"], "join");

  ASSERT_EQ(Session(&CoEdit::Lease, a, "lease", {{"op", "acquire"}, {"changes_seen", 0}}, users[0]).code, 200);
  auto start = std::chrono::steady_clock::now();
  auto ok = Session(&CoEdit::Append, a, "append",
                    {{"kind", "changes"}, {"base", 1}, {"ctr", 7}, {"ct", base::Base64Encode("sealed change")}},
                    users[0]);
  ASSERT_EQ(ok.code, 200) << ok.body;
  json changes = s->NextOf("entry", 1s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(changes["entry"]["seq"], 2);
  EXPECT_EQ(changes["entry"]["kind"], "changes");
  EXPECT_EQ(changes["entry"]["ct"], base::Base64Encode("sealed change"));
  s->Send({{"type", "ping"}});
  EXPECT_FALSE(s->NextOf("pong").is_null());

  // Subscribing again at the head sends nothing old.
  s->Send({{"type", "subscribe"}, {"from", 2}});
  s->Send({{"type", "ping"}});
  EXPECT_EQ(s->Next()["type"], "pong");
}

TEST_F(CoEditSocketTest, CursorFramesReachTheOthersOnceAndNeverFromAWatcher) {
  json a = Join(users[0]);
  PutBase(a, users[0]);
  json b = Join(users[1]);
  json watcher = Join(users[2]);
  auto sa = Dial(a), sb = Dial(b), sw = Dial(watcher);
  ASSERT_TRUE(sa && sb && sw);
  sw->Send({{"type", "cursor"}, {"ctr", 1}, {"ct", base::Base64Encode("watcher cursor")}});
  // Two frames 50 ms apart: only the first is relayed.
  sa->Send({{"type", "cursor"}, {"ctr", 1}, {"ct", base::Base64Encode("a at 1")}});
  std::this_thread::sleep_for(50ms);
  sa->Send({{"type", "cursor"}, {"ctr", 2}, {"ct", base::Base64Encode("a at 2")}});
  json got = sb->NextOf("eph");
  EXPECT_EQ(got, (json{{"type", "eph"}, {"client", a["me"]["client"]}, {"ctr", 1}, {"ct", base::Base64Encode("a at 1")}}));
  // Subscribing reads the cursor rows: the frame already sent is not sent
  // again, and the watcher's was never stored.
  sb->Send({{"type", "subscribe"}, {"from", 3}});
  sb->Send({{"type", "ping"}});
  for (json m = sb->Next(1s); !m.is_null() && m["type"] != "pong"; m = sb->Next(1s)) {
    EXPECT_NE(m["type"], "eph") << m;
  }
  json seenByWatcher = sw->NextOf("eph");
  ASSERT_FALSE(seenByWatcher.is_null());
  EXPECT_EQ(seenByWatcher["client"], a["me"]["client"]);
  EXPECT_TRUE(sa->NextOf("eph", 300ms).is_null()) << "the sender hears its own frame";
}

TEST_F(CoEditSocketTest, LostRightsEndTheSocketAfterItsLeaveEntry) {
  h->RecheckEvery = base::Duration(300ms);
  json a = Join(users[0]);
  PutBase(a, users[0]);
  json b = Join(users[1]);
  auto sa = Dial(a), sb = Dial(b);
  ASSERT_TRUE(sa && sb);
  sa->Send({{"type", "subscribe"}, {"from", 2}});
  sb->Send({{"type", "subscribe"}, {"from", 2}});
  sa->Send({{"type", "ping"}});
  ASSERT_FALSE(sa->NextOf("pong").is_null());
  apps->allowed = false;
  json leave = sb->NextOf("entry", 3s);
  json ended = sb->NextOf("ended", 3s);
  EXPECT_EQ(leave["entry"]["kind"], "leave");
  EXPECT_EQ(ended["reason"], "revoked");
  EXPECT_TRUE(sb->Closed(2s));
  EXPECT_EQ(sa->NextOf("ended", 3s)["reason"], "revoked");
}

TEST_F(CoEditSocketTest, AReplacedOrForgottenSessionEndsItsSockets) {
  json a = Join(users[0]);
  auto s = Dial(a);
  ASSERT_TRUE(s);
  s->Send({{"type", "subscribe"}, {"from", 0}});
  ASSERT_FALSE(s->NextOf("entry").is_null());
  ASSERT_EQ(Session(&CoEdit::Leave, a, "leave", json::object(), users[0]).code, 200);
  json ended = s->NextOf("ended", 3s);
  ASSERT_FALSE(ended.is_null());
  EXPECT_EQ(ended["reason"], "left");
  EXPECT_TRUE(s->Closed(2s));
}

TEST_F(CoEditSocketTest, AMemberRemovedByAnotherServerHearsGoneAtTheNextCheck) {
  h->RecheckEvery = base::Duration(300ms);
  json a = Join(users[0]);
  auto s = Dial(a);
  ASSERT_TRUE(s);
  s->Send({{"type", "subscribe"}, {"from", 1}});
  s->Send({{"type", "ping"}});
  ASSERT_FALSE(s->NextOf("pong").is_null());
  // Another server on the same catalogue drops the member: this process's
  // watcher hears nothing, its re-check finds the member gone.
  auto other = MakeRelay();
  ASSERT_TRUE(other->Leave(ctx, a["session"].get<std::string>(), a["me"]["client"].get<std::string>(), "timeout"));
  json ended = s->NextOf("ended", 3s);
  ASSERT_FALSE(ended.is_null());
  EXPECT_EQ(ended["reason"], "gone");
  EXPECT_TRUE(s->Closed(2s));
}

TEST_F(CoEditSocketTest, AMemberTheSweepDropsHearsTimeoutOnThisServer) {
  json a = Join(users[0]);
  PutBase(a, users[0]);
  json b = Join(users[1]);
  auto sb = Dial(b);
  ASSERT_TRUE(sb);
  sb->Send({{"type", "ping"}});
  ASSERT_FALSE(sb->NextOf("pong").is_null());
  // Ann keeps signs of life; bob's page is connected but its last sign is
  // older than the members' time to live.
  Advance(std::chrono::duration_cast<std::chrono::milliseconds>(h->Relay->MemberTTL()) + 1s);
  ASSERT_TRUE(h->Relay->Touch(ctx, a["session"].get<std::string>(), a["me"]["client"].get<std::string>()));
  h->Relay->Sweep(ctx);
  json ended = sb->NextOf("ended", 3s);
  ASSERT_FALSE(ended.is_null());
  EXPECT_EQ(ended["reason"], "timeout");
}

// The page's side as Debian's python3-websockets runs it.
TEST_F(CoEditSocketTest, ARealWebSocketPeerReadsTheLog) {
  const std::string probe = TAVMO_SOURCE_DIR "/tests/tools/wsprobe.py";
  ASSERT_TRUE(std::filesystem::exists(probe)) << probe;
  if (std::system("/usr/bin/python3 -c 'import websockets' 2>/dev/null") != 0) {
    GTEST_SKIP() << "python3-websockets is not installed";
  }
  json a = Join(users[0]);
  std::string cmd = "/usr/bin/python3 " + probe + " '" + URL(a["socket"]["ticket"]) +
                    "' --send '{\"type\":\"subscribe\",\"from\":0}' --seconds 3 </dev/null";
  std::thread later([&] {
    std::this_thread::sleep_for(1s);
    (void)Session(&CoEdit::Lease, a, "lease", {{"op", "acquire"}, {"changes_seen", 0}}, users[0]);
    (void)Session(&CoEdit::Append, a, "append", {{"kind", "changes"}, {"base", 1}, {"ctr", 1}, {"ct", "eA=="}},
                  users[0]);
  });
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<json> lines;
  char buf[8192];
  while (fgets(buf, sizeof buf, p)) lines.push_back(json::parse(buf, nullptr, false));
  pclose(p);
  later.join();
  std::vector<int64_t> seqs;
  for (const json& l : lines) {
    if (l.value("type", "") == "entry") seqs.push_back(l["entry"]["seq"]);
  }
  EXPECT_EQ(seqs, (std::vector<int64_t>{1, 2}));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), (json{{"probe", "open"}}));
}

}  // namespace
}  // namespace tavmo::handlers
