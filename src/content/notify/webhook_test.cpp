#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/model/sharing.h"
#include "content/notify/service.h"
#include "lib/http/server.h"

namespace tavmo::notify {
namespace {

// A webhook receiver on loopback: records every request and answers the
// status the test sets.
class HookReceiver {
 public:
  struct Hit {
    std::string event, delivery, signature, auth, agent, type, body;
    base::Time at;
  };
  std::atomic<int> status{200};

  HookReceiver() {
    http::ServerOptions o;
    o.handler = [this](http::ResponseWriter& w, http::Request& r) {
      Hit h;
      char buf[4096];
      for (;;) {
        auto n = r.Body().Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        h.body.append(buf, *n);
      }
      h.event = r.header.Get("X-Tavmo-Event");
      h.delivery = r.header.Get("X-Tavmo-Delivery");
      h.signature = r.header.Get("X-Tavmo-Signature");
      h.auth = r.header.Get("Authorization");
      h.agent = r.header.Get("User-Agent");
      h.type = r.header.Get("Content-Type");
      h.at = base::Now();
      {
        std::lock_guard lock(mu_);
        hits_.push_back(std::move(h));
      }
      w.WriteHeader(status.load());
    };
    srv_ = std::move(*http::Server::Listen(std::move(o)));
    srv_->Start();
  }
  ~HookReceiver() { (void)srv_->Shutdown(base::seconds(2)); }
  std::string url(std::string_view path = "/hook") const { return "http://" + srv_->Addr() + std::string(path); }
  std::vector<Hit> hits() const {
    std::lock_guard lock(mu_);
    return hits_;
  }
  // Hits for a path's body marker: the hits whose body contains text.
  std::vector<Hit> with(std::string_view text) const {
    std::vector<Hit> out;
    for (auto& h : hits())
      if (h.body.find(text) != std::string::npos) out.push_back(h);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Hit> hits_;
  std::unique_ptr<http::Server> srv_;
};

class WebhookTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (!store) return;
    main = MakeStorage("main");
    box = secretbox::Box::New(std::string(32, 'k')).value();
  }
  void TearDown() override {
    if (svc) svc->Stop();
    StoreTest::TearDown();
  }
  // A service whose catalogue targets may be on loopback (the receiver).
  void Build(Options o, bool loopback = true) {
    o.Store = store;
    o.Box = box;
    o.TargetPolicy.Loopback = loopback;
    if (o.Backoffs.empty()) o.Backoffs = {base::milliseconds(20), base::milliseconds(20), base::milliseconds(20)};
    svc = Notifications::New(std::move(o));
  }
  model::WebhookTarget Target(std::string name, std::string url, std::string events, std::string lang,
                              std::string secret = "", bool enabled = true) {
    model::WebhookTarget t;
    t.Name = std::move(name);
    t.URL = std::move(url);
    t.Events = std::move(events);
    t.Lang = std::move(lang);
    t.Enabled = enabled;
    if (!secret.empty()) t.Secret = box.SealFor(secret, {}).value();
    auto made = store->CreateWebhookTarget(ctx, t);
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or(t);
  }
  model::Notification Sent(const Event& e) {
    auto id = svc->Send(ctx, e);
    EXPECT_TRUE(id && *id > 0);
    svc->Wait();
    return store->GetNotification(ctx, id.value_or(0)).value_or(model::Notification{});
  }
  static Event Comment(std::string body) {
    Event e;
    e.Event = "comment.added";
    e.Severity = "info";
    e.Meta = {{"body", std::move(body)}, {"node", {{"path", "/a.txt"}, {"name", "a.txt"}}}};
    return e;
  }

  model::Storage main;
  secretbox::Box box;
  std::shared_ptr<Notifications> svc;
};

TEST_F(WebhookTest, TheOperatorsWebhookGetsTheEventInItsLanguageWithItsToken) {
  HookReceiver rx;
  Options o;
  o.WebhookURL = rx.url();
  o.WebhookToken = "tok-1";
  o.WebhookLang = " tr ";
  Build(o);
  model::Notification row = Sent(Comment("merhaba"));
  EXPECT_EQ(row.WebhookStatus, "sent");
  EXPECT_EQ(row.WebhookError, "");
  auto hits = rx.hits();
  ASSERT_EQ(hits.size(), 1u);
  const auto& h = hits[0];
  EXPECT_EQ(h.event, "comment.added");
  EXPECT_EQ(h.delivery.size(), 36u);
  EXPECT_EQ(h.auth, "Bearer tok-1");
  EXPECT_EQ(h.signature, "");
  EXPECT_EQ(h.agent, "tavmo-webhook/1.0");
  EXPECT_EQ(h.type, "application/json");
  auto j = nlohmann::json::parse(h.body);
  EXPECT_EQ(j["event"], "comment.added");
  EXPECT_EQ(j["title"], "a.txt için yeni yorum");
  EXPECT_EQ(j["body"], "merhaba");
  EXPECT_EQ(j["target"], nlohmann::json({{"kind", "none"}}));
  EXPECT_EQ(j["i18n"]["lang"], "tr");
  EXPECT_EQ(j["i18n"]["title"]["key"], "server.notify.comment.added.title");
  EXPECT_EQ(j["i18n"]["title"]["vars"]["name"], "a.txt");
  EXPECT_EQ(j["ts"], j["at"]);
  for (const char* never : {"user_id", "mail", "NoWebhook"}) EXPECT_FALSE(j.contains(never)) << never;
  EXPECT_EQ(svc->WebhookConfig(), std::make_pair(rx.url(), true));
}

TEST_F(WebhookTest, CatalogueTargetsGetTheirEventsSignedInTheirLanguage) {
  HookReceiver rx;
  Build({});
  model::WebhookTarget signedTr = Target("signed", rx.url("/tr"), "file.uploaded, share.created", "tr", "s3cret");
  Target("every", rx.url("/en"), "", "en");
  Target("off", rx.url("/off"), "", "en", "", false);
  Target("digests", rx.url("/digest"), "notification.digest", "xx");

  Event share;
  share.Event = "share.created";
  share.Severity = "info";
  share.Body = "/docs";
  share.Share = {{"token", "tok"}};
  model::Notification row = Sent(share);
  EXPECT_EQ(row.WebhookStatus, "sent") << row.WebhookError;
  auto hits = rx.hits();
  ASSERT_EQ(hits.size(), 2u);
  for (const auto& h : hits) {
    auto j = nlohmann::json::parse(h.body);
    if (h.signature.empty()) {
      EXPECT_EQ(j["title"], "A share link was made");
    } else {
      EXPECT_EQ(j["title"], "Bir paylaşım bağlantısı oluşturuldu");
      EXPECT_EQ(h.signature, Signature("s3cret", h.body));
      EXPECT_EQ(h.signature.size(), 7u + 64u);
      EXPECT_EQ(h.signature.find("enc:v1:"), std::string::npos);
    }
    EXPECT_EQ(h.auth, "");
  }
  auto statuses = svc->TargetStatuses();
  ASSERT_TRUE(statuses.contains(signedTr.ID));
  EXPECT_EQ(statuses[signedTr.ID].Status, "sent");
  EXPECT_EQ(store->GetWebhookTarget(ctx, signedTr.ID)->LastStatus, 200);

  // Only the target with an empty list hears of a move.
  Event moved;
  moved.Event = "file.moved";
  moved.Severity = "info";
  Sent(moved);
  EXPECT_EQ(rx.with("\"file.moved\"").size(), 1u);

  // A digest goes only to a target that names it, in the default language.
  Event digest;
  digest.Event = "notification.digest";
  digest.Severity = "info";
  digest.Meta = {{"count", 2}};
  EXPECT_EQ(Sent(digest).WebhookStatus, "sent");
  auto digests = rx.with("notification.digest");
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(digests[0].body)["title"], "2 new notifications");
}

TEST_F(WebhookTest, AFailingReceiverIsTriedFourTimesWithOneDeliveryID) {
  HookReceiver rx;
  rx.status = 500;
  Build({});
  model::WebhookTarget t = Target("flaky", rx.url(), "", "en");
  model::Notification row = Sent(Comment("x"));
  EXPECT_EQ(row.WebhookStatus, "failed");
  EXPECT_EQ(row.WebhookError, "flaky: HTTP 500");
  auto hits = rx.hits();
  ASSERT_EQ(hits.size(), 4u);
  for (const auto& h : hits) EXPECT_EQ(h.delivery, hits[0].delivery);
  EXPECT_EQ(store->GetWebhookTarget(ctx, t.ID)->LastStatus, 500);
  EXPECT_EQ(store->GetWebhookTarget(ctx, t.ID)->LastError, "HTTP 500");
  EXPECT_EQ(svc->TargetStatuses()[t.ID].Status, "failed");
}

TEST_F(WebhookTest, TheGuardKeepsCatalogueTargetsOffLocalAddresses) {
  HookReceiver rx;
  Build({}, false);
  Target("local", rx.url(), "", "en");
  model::Notification row = Sent(Comment("x"));
  EXPECT_EQ(row.WebhookStatus, "failed");
  EXPECT_NE(row.WebhookError.find("local: refused by the outbound address guard"), std::string::npos)
      << row.WebhookError;
  EXPECT_NE(row.WebhookError.find("private or local address"), std::string::npos) << row.WebhookError;
  EXPECT_TRUE(rx.hits().empty());

  // The operator's own webhook may point anywhere.
  Options o;
  o.WebhookURL = rx.url("/operator");
  svc->Stop();
  Build(o, false);
  row = Sent(Comment("y"));
  EXPECT_EQ(rx.hits().size(), 1u);
}

TEST_F(WebhookTest, StopEndsARetryPauseAtOnce) {
  HookReceiver rx;
  rx.status = 503;
  Options o;
  o.WebhookURL = rx.url();
  o.Backoffs = {base::seconds(30)};
  Build(o);
  auto id = svc->Send(ctx, Comment("x"));
  ASSERT_TRUE(id && *id > 0);
  for (int i = 0; i < 1500 && rx.hits().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(rx.hits().size(), 1u);
  auto started = base::Now();
  svc->Stop();
  EXPECT_LT(base::Now() - started, base::seconds(20)) << "Stop waited out the 30 s back-off";
  model::Notification row = store->GetNotification(ctx, *id).value();
  EXPECT_EQ(row.WebhookStatus, "failed");
  EXPECT_EQ(row.WebhookError, "service stopped mid-retry");
}

TEST_F(WebhookTest, TestingATargetSendsOneSampleAndRecordsOnlySavedTargets) {
  HookReceiver rx;
  rx.status = 500;
  Build({});
  model::WebhookTarget unsaved;
  unsaved.Name = "draft";
  unsaved.URL = rx.url();
  unsaved.Secret = box.SealFor("k2", {}).value();
  TargetDeliveryStatus s = svc->TestTarget(ctx, unsaved);
  EXPECT_EQ(s.Status, "failed");
  EXPECT_EQ(s.Error, "HTTP 500");
  auto hits = rx.hits();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].event, "webhook_test");
  EXPECT_EQ(hits[0].signature, Signature("k2", hits[0].body));
  auto j = nlohmann::json::parse(hits[0].body);
  EXPECT_EQ(j["title"], "tavmo webhook test");
  EXPECT_EQ(j["meta"], nlohmann::json({{"source", "webhook_test"}, {"target", "draft"}}));
  EXPECT_EQ(j["node"]["size"], 11);
  EXPECT_FALSE(j.contains("i18n"));
  EXPECT_TRUE(svc->TargetStatuses().empty());

  rx.status = 204;
  model::WebhookTarget saved = Target("saved", rx.url(), "", "en");
  EXPECT_EQ(svc->TestTarget(ctx, saved).Status, "sent");
  EXPECT_EQ(svc->TargetStatuses()[saved.ID].Status, "sent");
}

TEST(WebhookSignature, IsTheHexHMACOfTheBody) {
  // RFC 4231, test case 2.
  EXPECT_EQ(Signature("Jefe", "what do ya want for nothing?"),
            "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

}  // namespace
}  // namespace tavmo::notify
