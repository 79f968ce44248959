// Notification settings and the administrators' endpoints over a migrated
// catalogue and the real notification service; the digests are a recorder
// that checks what was stored at each settle.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/notifications/notifications.h"
#include "kit/tenant/tenant.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::notifications {
namespace {

using J = nlohmann::json;
using Op = void (Notifications::*)(http::ResponseWriter&, http::Request&) const;

// Digests that remember each call with the overrides stored at that moment.
class recordingDigests final : public notify::Digests {
 public:
  explicit recordingDigests(std::shared_ptr<db::Store> store) : store_(std::move(store)) {}
  base::Result<notify::PersonDigestView> PersonDigest(const base::Context&, int64_t) override {
    notify::PersonDigestView v;
    v.WindowMinutes = 5;
    v.UrgentEvents = {"file.infected"};
    return v;
  }
  base::Result<bool> SettleDigest(const base::Context& ctx, int64_t user, const notify::ReaderView& view,
                                  bool now) override {
    auto s = store_->GetNotificationSettings(ctx, user);
    calls.push_back(std::string(now ? "settle-now " : "settle-later ") +
                    (s && !s->UrgentOverridesRaw.empty() ? s->UrgentOverridesRaw.text : std::string("none")) + (view.keep ? " judged" : ""));
    if (now && failNow) return base::Fail("mail server refused");
    if (!now && failLater) return base::Fail("mail server refused");
    return true;
  }
  void ForgetDigest(int64_t) override { calls.push_back("forget"); }
  void SetViewer(notify::Viewer) override {}
  base::Result<notify::PolicyRead> DigestPolicy(const base::Context&, int64_t) override { return notify::PolicyRead{}; }
  int64_t DigestScope(const base::Context&, int64_t) override { return 0; }
  base::Result<int64_t> FlushDueDigests(const base::Context&) override { return 0; }
  base::Result<model::DigestPolicy> SaveDigestPolicy(const base::Context&, const model::DigestPolicy& p) override {
    return p;
  }
  void StartDigests(const base::Context&) override {}

  std::vector<std::string> calls;
  bool failNow = false, failLater = false;

 private:
  std::shared_ptr<db::Store> store_;
};

class SettingsTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (!store) return;
    auto a = store->CreateUser(ctx, "admin@x.test", "", "admin", "en", "UTC");
    auto b = store->CreateUser(ctx, "bob@x.test", "", "user", "en", "UTC");
    ASSERT_TRUE(a && b);
    admin = *a;
    bob = *b;
    notify::Options o;
    o.Store = store;
    svc = notify::Notifications::New(std::move(o));
    h = std::make_shared<Notifications>();
    h->Service = svc;
    h->Store = store;
  }
  void TearDown() override {
    if (svc) svc->Stop();
    StoreTest::TearDown();
  }
  http::ResponseRecorder Call(Op fn, const model::User* who, std::string method, std::string body = "",
                              std::optional<tenant::Scope> scope = std::nullopt) {
    http::Request r = http::NewRequest(method, "/api/notifications/settings", body);
    base::Context c = r.Context();
    if (who) c = auth::WithUser(c, *who);
    if (scope) c = tenant::WithScope(c, *scope);
    r.SetContext(c);
    return http::Serve([&](http::ResponseWriter& w, http::Request& rq) { ((*h).*fn)(w, rq); }, r);
  }
  J Patch(const J& body, int want = 200) {
    auto rec = Call(&Notifications::UpdateSettings, &bob, "PATCH", body.dump());
    EXPECT_EQ(rec.code, want) << rec.body;
    return J::parse(rec.body, nullptr, false);
  }

  model::User admin, bob;
  std::shared_ptr<notify::Notifications> svc;
  std::shared_ptr<Notifications> h;
};

TEST_F(SettingsTest, APersonsSettingsAreReadSavedAndCleaned) {
  auto first = Call(&Notifications::GetSettings, &bob, "GET");
  ASSERT_EQ(first.code, 200);
  EXPECT_EQ(J::parse(first.body), J({{"user_id", bob.ID},
                                     {"in_app_enabled", true},
                                     {"muted_events", J::array()},
                                     {"urgent_overrides", J::object()},
                                     {"digest", nullptr}}));

  J saved = Patch({{"in_app_enabled", true}, {"urgent_overrides", {{"file.uploaded", true}, {"no.such", false}}}});
  EXPECT_EQ(saved["urgent_overrides"], J({{"file.uploaded", true}}));
  // Only the muted list: the bell goes off, the overrides stay.
  saved = Patch({{"muted_events", {"share.created"}}});
  EXPECT_EQ(saved["in_app_enabled"], false);
  EXPECT_EQ(saved["muted_events"], J({"share.created"}));
  EXPECT_EQ(saved["urgent_overrides"], J({{"file.uploaded", true}}));
  // An empty object clears the overrides.
  saved = Patch({{"in_app_enabled", true}, {"urgent_overrides", J::object()}});
  EXPECT_EQ(saved["urgent_overrides"], J::object());
  EXPECT_EQ(saved["muted_events"], J::array());

  for (const char* body : {"[]", "{\"in_app_enabled\":\"yes\"}", "{\"muted_events\":\"share.created\"}",
                           "{\"muted_events\":[1]}", "{\"urgent_overrides\":{\"file.uploaded\":1}}", "{"}) {
    auto rec = Call(&Notifications::UpdateSettings, &bob, "PATCH", body);
    EXPECT_EQ(rec.code, 400) << body;
    EXPECT_EQ(J::parse(rec.body), J({{"error", "bad json"}})) << body;
  }
  EXPECT_TRUE(store->GetNotificationSettings(ctx, bob.ID)->InAppEnabled) << "refused bodies store nothing";

  auto offline = std::make_shared<Notifications>();
  std::swap(h, offline);
  EXPECT_EQ(Call(&Notifications::GetSettings, &bob, "GET").code, 503);
  std::swap(h, offline);
  EXPECT_EQ(Call(&Notifications::UpdateSettings, nullptr, "PATCH", "{}").code, 401);
}

TEST_F(SettingsTest, AChangedUrgentChoiceSettlesTheOpenDigestAroundTheSave) {
  auto digests = std::make_shared<recordingDigests>(store);
  h->Digests = digests;
  J saved = Patch({{"in_app_enabled", true}, {"urgent_overrides", {{"comment.added", false}}}});
  EXPECT_EQ(saved["digest"]["window_minutes"], 5);
  EXPECT_EQ(digests->calls, (std::vector<std::string>{"settle-now none judged", "forget",
                                                      "settle-later {\"comment.added\":false} judged"}));

  // Without overrides nothing is settled; the cached state is forgotten.
  digests->calls.clear();
  Patch({{"in_app_enabled", true}});
  EXPECT_EQ(digests->calls, (std::vector<std::string>{"forget"}));

  // A failing first settle saves nothing.
  digests->calls.clear();
  digests->failNow = true;
  auto rec = Call(&Notifications::UpdateSettings, &bob, "PATCH",
                  J({{"in_app_enabled", false}, {"urgent_overrides", {{"comment.added", true}}}}).dump());
  EXPECT_EQ(rec.code, 500);
  EXPECT_EQ(J::parse(rec.body), J({{"error", "mail server refused"}}));
  auto kept = store->GetNotificationSettings(ctx, bob.ID);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->InAppEnabled);
  EXPECT_EQ(kept->UrgentOverridesRaw.text, "{\"comment.added\":false}");

  // A failing second settle keeps the save.
  digests->failNow = false;
  digests->failLater = true;
  saved = Patch({{"in_app_enabled", false}, {"urgent_overrides", {{"comment.added", true}}}});
  EXPECT_EQ(saved["urgent_overrides"], J({{"comment.added", true}}));
  EXPECT_EQ(saved["in_app_enabled"], false);
}

TEST_F(SettingsTest, AdministratorsSeeTheHistoryAndChangeTheLegacyWebhook) {
  tenant::Scope acme{.ProviderID = 2, .Slug = "acme", .IsSupertenant = false, .StorageIDs = {}};
  // A tenant's administrator is refused first, even while notifications
  // are off.
  auto offline = std::make_shared<Notifications>();
  for (auto* current : {&h, &offline}) {
    std::swap(h, *current);
    for (Op op : {&Notifications::AdminList, &Notifications::AdminTest, &Notifications::AdminWebhookConfig,
                  &Notifications::AdminUpdateWebhookConfig}) {
      auto rec = Call(op, &admin, "GET", "{}", acme);
      EXPECT_EQ(rec.code, 403) << rec.body;
      EXPECT_EQ(J::parse(rec.body).value("error", ""), "supertenant_only") << rec.body;
    }
    std::swap(h, *current);
  }
  EXPECT_EQ(Call(&Notifications::AdminList, &admin, "GET", "", std::nullopt).code, 200);
  std::swap(h, offline);
  EXPECT_EQ(J::parse(Call(&Notifications::AdminTest, &admin, "POST").body), J({{"error", "notifications offline"}}));
  std::swap(h, offline);

  auto test = Call(&Notifications::AdminTest, &admin, "POST");
  ASSERT_EQ(test.code, 200) << test.body;
  int64_t id = J::parse(test.body)["id"].get<int64_t>();
  auto row = store->GetNotification(ctx, id);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->UserID) << "a broadcast row";
  EXPECT_EQ(J::parse(row->MetaJSON.text)["source"], "admin_test");
  model::NotificationInput own;
  own.Event = "comment.added";
  own.Title = "comment.added";
  own.Severity = "info";
  own.UserID = bob.ID;
  ASSERT_TRUE(store->InsertNotification(ctx, own));
  auto list = Call(&Notifications::AdminList, &admin, "GET");
  J page = J::parse(list.body);
  EXPECT_EQ(page["total"], 2);
  ASSERT_EQ(page["items"].size(), 2u);
  EXPECT_EQ(page["items"][0]["user_id"], bob.ID) << "every person's rows, newest first";
  EXPECT_EQ(page["items"][1]["audience"], "everyone");

  auto keep = Call(&Notifications::AdminUpdateWebhookConfig, &admin, "PATCH", R"({"url":"","token":"__keep__"})");
  EXPECT_EQ(keep.code, 400);
  EXPECT_EQ(J::parse(keep.body),
            J({{"error", "use empty token to clear, or supply the token explicitly; '__keep__' is not supported"}}));
  EXPECT_EQ(Call(&Notifications::AdminUpdateWebhookConfig, &admin, "PATCH", R"({"url":5})").code, 400);
  auto set = Call(&Notifications::AdminUpdateWebhookConfig, &admin, "PATCH",
                  R"({"url":"https://hooks.example.test/in","token":"s3cret-bearer"})");
  EXPECT_EQ(J::parse(set.body), J({{"ok", true}}));
  auto config = Call(&Notifications::AdminWebhookConfig, &admin, "GET");
  EXPECT_EQ(J::parse(config.body), J({{"url", "https://hooks.example.test/in"}, {"token_set", true}}));
  EXPECT_EQ(config.body.find("s3cret"), std::string::npos);
  Call(&Notifications::AdminUpdateWebhookConfig, &admin, "PATCH", R"({"url":"https://hooks.example.test/in","token":""})");
  EXPECT_EQ(J::parse(Call(&Notifications::AdminWebhookConfig, &admin, "GET").body)["token_set"], false);
}

}  // namespace
}  // namespace tavmo::handlers::notifications
