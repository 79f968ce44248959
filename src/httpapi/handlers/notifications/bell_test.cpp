// The bell over a migrated catalogue and the real notification service:
// the judge's answers for each kind of caller and row, and the four bell
// endpoints with their refusals, read marks and bounded mark-all passes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/notifications/judge.h"
#include "httpapi/handlers/notifications/notifications.h"
#include "kit/tenant/tenant.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"
#include "signin/confine/confine.h"

namespace tavmo::handlers::notifications {
namespace {

using J = nlohmann::json;
using Op = void (Notifications::*)(http::ResponseWriter&, http::Request&) const;

class BellTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (!store) return;
    guarded = MakeStorage("guarded");
    guarded.RBACEnabled = true;
    ASSERT_TRUE(store->UpdateStorage(ctx, guarded));
    other = MakeStorage("other");
    admin = MakeUser("admin@x.test", "admin");
    bob = MakeUser("bob@x.test", "user");
    model::FileGrant g;
    g.StorageID = guarded.ID;
    g.UserID = bob.ID;
    g.PathPrefix = "Shared";
    g.IsDir = true;
    g.Level = "viewer";
    ASSERT_TRUE(store->CreateFileGrant(ctx, g));
    notify::Options o;
    o.Store = store;
    svc = notify::Notifications::New(std::move(o));
    h = std::make_shared<Notifications>();
    h->Service = svc;
    h->Store = store;
    h->ACL = kit::NewACL(store);
  }
  void TearDown() override {
    if (svc) svc->Stop();
    StoreTest::TearDown();
  }
  model::User MakeUser(const std::string& email, const std::string& role) {
    auto u = store->CreateUser(ctx, email, "", role, "en", "UTC");
    EXPECT_TRUE(u) << u.error().message();
    return u.value_or(model::User{});
  }
  int64_t Row(std::string event, J meta, std::optional<int64_t> owner = std::nullopt) {
    model::NotificationInput in;
    in.Event = std::move(event);
    in.Title = in.Event;
    in.Severity = "info";
    in.MetaJSON = meta.is_null() ? std::string() : meta.dump();
    in.UserID = owner;
    auto id = store->InsertNotification(ctx, in);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  J Node(int64_t storage, std::string path, std::string name = "x.exe") {
    return J{{"node", {{"storage_id", storage}, {"path", std::move(path)}, {"name", std::move(name)}}}};
  }
  base::Context As(const model::User& u, std::optional<tenant::Scope> scope = std::nullopt,
                   std::optional<confine::Root> root = std::nullopt) {
    base::Context c = auth::WithUser(ctx, u);
    if (scope) c = tenant::WithScope(c, *scope);
    if (root) c = confine::withRoot(c, *root);
    return c;
  }
  bool Keeps(const base::Context& c, const model::User& u, int64_t row) {
    auto n = store->GetNotification(ctx, row);
    EXPECT_TRUE(n) << n.error().message();
    BellJudge judge(c, store.get(), h->ACL.get(), u, BellFor(c, &u), confine::CallerRoot(c));
    return judge.keep(*n);
  }
  http::ResponseRecorder Call(Op fn, const base::Context& c, std::string method, std::string target,
                              std::string id = "") {
    http::Request r = http::NewRequest(method, target);
    r.SetContext(c);
    if (!id.empty()) r.SetPathValue("id", id);
    return http::Serve([&](http::ResponseWriter& w, http::Request& rq) { ((*h).*fn)(w, rq); }, r);
  }
  int64_t Unread(const base::Context& c) {
    auto rec = Call(&Notifications::UnreadCount, c, "GET", "/api/notifications/unread-count");
    EXPECT_EQ(rec.code, 200) << rec.body;
    return J::parse(rec.body).value("count", int64_t{-1});
  }
  std::vector<int64_t> Listed(const base::Context& c, std::string query = "") {
    auto rec = Call(&Notifications::List, c, "GET", "/api/notifications/" + query);
    EXPECT_EQ(rec.code, 200) << rec.body;
    std::vector<int64_t> ids;
    J page = J::parse(rec.body);
    for (const auto& it : page["items"]) ids.push_back(it["id"].get<int64_t>());
    return ids;
  }

  model::Storage guarded, other;
  model::User admin, bob;
  std::shared_ptr<notify::Notifications> svc;
  std::shared_ptr<Notifications> h;
};

TEST_F(BellTest, TheBellOfEachCaller) {
  tenant::Scope platform{.ProviderID = 1, .Slug = "platform", .IsSupertenant = true, .StorageIDs = {}};
  tenant::Scope acme{.ProviderID = 2, .Slug = "acme", .StorageIDs = {guarded.ID}};
  struct Case {
    const model::User* who;
    std::optional<tenant::Scope> scope;
    notify::Bell want;
  } cases[] = {
      {&admin, std::nullopt, notify::Bell::Admin},   {&admin, platform, notify::Bell::Operator},
      {&admin, acme, notify::Bell::TenantAdmin},     {&bob, std::nullopt, notify::Bell::Member},
      {&bob, platform, notify::Bell::Member},        {&bob, acme, notify::Bell::Member},
      {nullptr, std::nullopt, notify::Bell::Member},
  };
  for (const auto& c : cases) {
    base::Context at = c.scope ? tenant::WithScope(ctx, *c.scope) : ctx;
    EXPECT_EQ(BellFor(at, c.who), c.want) << (c.who ? c.who->Email : "nobody") << " " << (c.scope ? c.scope->Slug : "");
  }
}

TEST_F(BellTest, TheJudgeShowsEachCallerOnlyWhatItMaySee) {
  tenant::Scope acme{.ProviderID = 2, .Slug = "acme", .StorageIDs = {guarded.ID}};
  int64_t secret = Row("file.infected", Node(guarded.ID, "secret/x.exe"));
  int64_t shared = Row("file.infected", Node(guarded.ID, "Shared/y.exe"));
  int64_t nameOnly = Row("file.infected", Node(guarded.ID, "", "x.exe"));
  int64_t elsewhere = Row("file.infected", Node(other.ID, "a.exe"));
  int64_t test = Row("admin_test", J{{"source", "admin_test"}});
  int64_t testNamingAFile = Row("admin_test", J{{"node", {{"name", "x.exe"}}}});
  int64_t share = Row("share.created", Node(guarded.ID, "Shared/y.exe"));
  int64_t quota = Row("quota_full", J::object());
  int64_t mine = Row("comment.added", Node(guarded.ID, "secret/x.exe"), bob.ID);
  struct Case {
    const char* what;
    base::Context at;
    const model::User* who;
    int64_t row;
    bool want;
  } cases[] = {
      {"member, file outside its grant", As(bob), &bob, secret, false},
      {"member, file inside its grant", As(bob), &bob, shared, true},
      {"member, a file named without a path", As(bob), &bob, nameOnly, false},
      {"administrator, a file named without a path", As(admin), &admin, nameOnly, true},
      {"administrator, file outside any grant", As(admin), &admin, secret, true},
      {"member, a test event", As(bob), &bob, test, true},
      {"member of a tenant, a test event", As(bob, acme), &bob, test, false},
      {"member, a test event that names a file", As(bob), &bob, testNamingAFile, false},
      {"member, a share event", As(bob), &bob, share, false},
      {"member, an administrator event", As(bob), &bob, quota, false},
      {"member, its own row outside its grant", As(bob), &bob, mine, true},
      {"tenant administrator, its storage", As(admin, acme), &admin, secret, true},
      {"tenant administrator, another storage", As(admin, acme), &admin, elsewhere, false},
      {"tenant administrator, an administrator event", As(admin, acme), &admin, quota, false},
      {"administrator, an administrator event", As(admin), &admin, quota, true},
  };
  for (const auto& c : cases) EXPECT_EQ(Keeps(c.at, *c.who, c.row), c.want) << c.what;
}

TEST_F(BellTest, ACallerHeldToAFolderSeesOnlyRowsInsideIt) {
  confine::Root root{"guarded", "Shared"};
  J digestInside{{"groups", J::array({{{"storage", "guarded"}, {"path", "Shared/a"}}})}};
  J digestWithMore = digestInside;
  digestWithMore["more_folders"] = 1;
  J digestOfOther = digestInside;
  digestOfOther["other"] = {{"quota_full", 1}};
  J digestItemOutside = digestInside;
  digestItemOutside["item"] = {{"event", "comment.added"}, {"meta", Node(guarded.ID, "secret/x")}};
  J digestItemInside = digestInside;
  digestItemInside["item"] = {{"event", "comment.added"}, {"meta", Node(guarded.ID, "Shared/x")}};
  J moveOut = Node(guarded.ID, "Shared/x");
  moveOut["from"] = "Shared/x";
  moveOut["to"] = "secret/x";
  J targetOut = Node(guarded.ID, "Shared/x");
  targetOut["target"] = {{"kind", "dir"}, {"storage", "guarded"}, {"path", "secret"}};
  struct Case {
    const char* what;
    std::string event;
    J meta;
    bool want;
  } cases[] = {
      {"own row inside the root", "comment.added", Node(guarded.ID, "Shared/x"), true},
      {"own row outside the root", "comment.added", Node(guarded.ID, "secret/x"), false},
      {"own row on another storage", "comment.added", Node(other.ID, "Shared/x"), false},
      {"own row with a path but no storage", "file.deleted", J{{"path", "Shared/x"}}, false},
      {"own row without meta", "comment.added", J(), true},
      {"own row about a storage's top", "comment.added", J{{"storage_id", guarded.ID}}, false},
      {"a move out of the root", "file.moved", moveOut, false},
      {"a target outside the root", "comment.added", targetOut, false},
      {"a digest of one folder inside", "notification.digest", digestInside, true},
      {"a digest with folders left out", "notification.digest", digestWithMore, false},
      {"a digest with unplaced events", "notification.digest", digestOfOther, false},
      {"a digest whose one item is outside", "notification.digest", digestItemOutside, false},
      {"a digest whose one item is inside", "notification.digest", digestItemInside, true},
  };
  for (const auto& c : cases) {
    int64_t id = Row(c.event, c.meta, bob.ID);
    EXPECT_EQ(Keeps(As(bob, std::nullopt, root), bob, id), c.want) << c.what;
  }
  // Meta that does not parse never reaches a caller with a root.
  model::NotificationInput broken;
  broken.Event = "comment.added";
  broken.Severity = "info";
  broken.Title = "comment.added";
  broken.MetaJSON = std::string("{not json");
  broken.UserID = bob.ID;
  auto id = store->InsertNotification(ctx, broken);
  ASSERT_TRUE(id);
  EXPECT_FALSE(Keeps(As(bob, std::nullopt, root), bob, *id));
  EXPECT_TRUE(Keeps(As(bob), bob, *id));
}

TEST_F(BellTest, TheEndpointsRefuseBeforeReading) {
  auto offline = std::make_shared<Notifications>();
  std::swap(h, offline);
  for (Op op : {&Notifications::List, &Notifications::UnreadCount, &Notifications::MarkRead,
                &Notifications::MarkAllRead}) {
    auto rec = Call(op, ctx, "GET", "/api/notifications/", "abc");
    EXPECT_EQ(rec.code, 503);
    EXPECT_EQ(J::parse(rec.body), J({{"error", "notifications offline"}}));
  }
  std::swap(h, offline);
  for (Op op : {&Notifications::List, &Notifications::UnreadCount, &Notifications::MarkRead,
                &Notifications::MarkAllRead}) {
    auto rec = Call(op, ctx, "GET", "/api/notifications/", "1");
    EXPECT_EQ(rec.code, 401);
    EXPECT_EQ(J::parse(rec.body), J({{"error", "unauthorized"}}));
  }
  for (const char* id : {"abc", "", "1x", "99999999999999999999"}) {
    auto rec = Call(&Notifications::MarkRead, As(bob), "POST", "/api/notifications/x/read", id);
    EXPECT_EQ(rec.code, 400) << id;
    EXPECT_EQ(J::parse(rec.body), J({{"error", "bad id"}})) << id;
  }
}

TEST_F(BellTest, ReadMarksFollowWhatTheCallerSees) {
  int64_t hidden = Row("file.infected", Node(guarded.ID, "secret/x.exe"));
  int64_t seen = Row("file.infected", Node(guarded.ID, "Shared/y.exe"));
  int64_t own = Row("comment.added", Node(guarded.ID, "Shared/z"), bob.ID);
  int64_t admins = Row("comment.added", Node(guarded.ID, "Shared/z"), admin.ID);
  EXPECT_EQ(Listed(As(bob)), (std::vector<int64_t>{own, seen}));
  EXPECT_EQ(Unread(As(bob)), 2);
  EXPECT_EQ(Unread(As(admin)), 3) << "an administrator's bell holds every broadcast and its own row";

  // Marking another person's row or a broadcast the caller cannot see
  // changes nothing; a visible broadcast is read for this reader alone.
  for (int64_t id : {hidden, admins, seen}) {
    auto rec = Call(&Notifications::MarkRead, As(bob), "POST", "/", std::to_string(id));
    EXPECT_EQ(rec.code, 204) << rec.body;
  }
  EXPECT_EQ(Unread(As(bob)), 1);
  EXPECT_EQ(Unread(As(admin)), 3);
  EXPECT_FALSE(store->GetNotification(ctx, admins)->ReadAt);
  EXPECT_EQ(Listed(As(bob), "?unread=true"), (std::vector<int64_t>{own}));
  EXPECT_EQ(Listed(As(bob), "?unread=TRUE"), (std::vector<int64_t>{own, seen})) << "only the exact text filters";

  // A caller held to a folder cannot mark what lies outside it.
  confine::Root root{"guarded", "Shared/y.exe"};
  EXPECT_EQ(Call(&Notifications::MarkRead, As(bob, std::nullopt, root), "POST", "/", std::to_string(own)).code, 204);
  EXPECT_FALSE(store->GetNotification(ctx, own)->ReadAt);

  EXPECT_EQ(Call(&Notifications::MarkAllRead, As(bob), "POST", "/read-all").code, 204);
  EXPECT_EQ(Unread(As(bob)), 0);
  EXPECT_FALSE(store->GetNotification(ctx, admins)->ReadAt);
  EXPECT_EQ(Unread(As(admin)), 3);

  auto page = Call(&Notifications::List, As(bob), "GET", "/api/notifications/?limit=1&offset=x");
  auto j = J::parse(page.body);
  EXPECT_EQ(j["limit"], 1);
  EXPECT_EQ(j["offset"], 0);
  EXPECT_EQ(j["total"], 2);
  ASSERT_EQ(j["items"].size(), 1u);
  EXPECT_FALSE(j["items"][0]["title"].get<std::string>().empty()) << "rows are told in words";
}

TEST_F(BellTest, MarkingAllReadWithARootStopsAtFiveThousandRows) {
  if (!OnSQLite()) GTEST_SKIP() << "the rows are made with SQLite's recursive insert";
  std::string meta = Node(guarded.ID, "Shared/a").dump();
  Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
       "INSERT INTO notifications (event, severity, title, body, meta_json, user_id) "
       "SELECT 'comment.added', 'info', '', '', ?, ? FROM n",
       meta, bob.ID);
  int64_t outside = Row("comment.added", Node(guarded.ID, "secret/b"), bob.ID);
  base::Context held = As(bob, std::nullopt, confine::Root{"guarded", "Shared"});
  EXPECT_EQ(Call(&Notifications::MarkAllRead, held, "POST", "/read-all").code, 204);
  EXPECT_EQ(Unread(held), 1000);
  EXPECT_EQ(Unread(As(bob)), 1001);
  EXPECT_FALSE(store->GetNotification(ctx, outside)->ReadAt);
}

TEST_F(BellTest, ThePersonViewOfTheServiceJudgesOutsideAnyRequest) {
  auto none = h->DigestViewer(ctx, 987654);
  EXPECT_FALSE(none);
  auto view = h->DigestViewer(ctx, bob.ID);
  ASSERT_TRUE(view) << view.error().message();
  EXPECT_EQ(view->bell, notify::Bell::Member);
  ASSERT_TRUE(view->keep);
  EXPECT_FALSE(view->keep(*store->GetNotification(ctx, Row("file.infected", Node(guarded.ID, "secret/x")))));
  EXPECT_TRUE(view->keep(*store->GetNotification(ctx, Row("file.infected", Node(guarded.ID, "Shared/x")))));
  auto adminView = h->DigestViewer(ctx, admin.ID);
  ASSERT_TRUE(adminView);
  EXPECT_EQ(adminView->bell, notify::Bell::Admin);
  EXPECT_FALSE(adminView->keep);
  // Judged in the person's own tenant when the server has tenants.
  h->UserScope = [&](const base::Context& c, const model::User&) {
    return tenant::WithScope(c, tenant::Scope{.ProviderID = 2, .Slug = "acme", .StorageIDs = {other.ID}});
  };
  auto tenantView = h->DigestViewer(ctx, admin.ID);
  ASSERT_TRUE(tenantView);
  EXPECT_EQ(tenantView->bell, notify::Bell::TenantAdmin);
  ASSERT_TRUE(tenantView->keep);
  EXPECT_FALSE(tenantView->keep(*store->GetNotification(ctx, Row("file.infected", Node(guarded.ID, "Shared/x")))));
}

}  // namespace
}  // namespace tavmo::handlers::notifications
