#include "content/notify/push.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "content/notify/service.h"
#include "content/webpush/webpush_testkit.h"

namespace tavmo::notify {
namespace {

constexpr std::string_view kUAPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr std::string_view kAuth = "BTBZMqHH6r4Tts7J_aSIgg";

class PushTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (!store) return;
    ada = store->CreateUser(ctx, "ada@push.test", "", "user", "en", "UTC").value();
    bob = store->CreateUser(ctx, "bob@push.test", "", "user", "en", "UTC").value();
  }
  void TearDown() override {
    for (auto& s : made) s->Stop();
    StoreTest::TearDown();
  }
  // A service with push on: a keyed box and, for the loopback receiver, the
  // test-only policy and a plain client.
  std::shared_ptr<Notifications> service(std::optional<PushConfig> push,
                                         std::optional<DigestConfig> digest = std::nullopt) {
    Options o;
    o.Store = store;
    o.Log = log.TextLogger();
    o.Push = std::move(push);
    o.Digest = digest;
    made.push_back(Notifications::New(std::move(o)));
    return made.back();
  }
  static PushConfig loopback(std::string_view secret = "a secret key of thirty-two bytes!") {
    PushConfig c;
    c.Box = secretbox::Box::New(secret).value();
    c.Subject = "mailto:ops@push.test";
    c.Endpoints = webpush::PolicyForTests::Insecure();
    http::ClientOptions o;
    o.redirects = http::RedirectMode::kNone;
    o.timeout = base::seconds(10);
    c.Client = std::make_shared<http::Client>(o);
    c.Debounce = std::chrono::milliseconds(50);
    return c;
  }
  int64_t notify(Notifications& s, const model::User& u, std::string severity = "info") {
    Event e;
    e.Event = "admin_test";
    e.Severity = std::move(severity);
    e.UserID = u.ID;
    e.Title = "Hello";
    return s.Send(ctx, e).value();
  }

  base::CapturedLog log;
  model::User ada, bob;
  std::vector<std::shared_ptr<Notifications>> made;
};

TEST_F(PushTest, TheKeyIsMadeOnFirstUseSealedReusedAndReplacedByRotation) {
  auto s = service(loopback());
  EXPECT_FALSE(store->GetPushVAPIDKey(ctx).value()) << "no key before it is needed";
  PushInfo info = s->PushStatus(ctx);
  ASSERT_TRUE(info.Available) << info.Reason;
  auto row = store->GetPushVAPIDKey(ctx).value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->PublicKey.size(), 87u);
  EXPECT_EQ(row->PrivateSealed.substr(0, 7), "enc:v1:");
  EXPECT_EQ(info.PublicKey, row->PublicKey);
  EXPECT_NE(log.Text().find("a Web Push key was made for this instance"), std::string::npos);
  // Another service over the same catalogue uses the same row.
  auto other = service(loopback());
  EXPECT_EQ(other->PushStatus(ctx).PublicKey, row->PublicKey);
  EXPECT_EQ(store->GetPushVAPIDKey(ctx).value()->PrivateSealed, row->PrivateSealed);

  ASSERT_TRUE(s->PushSubscribe(ctx, ada.ID, {"https://push.example/a", std::string(kUAPublic), std::string(kAuth), ""}));
  ASSERT_TRUE(s->PushSubscribe(ctx, bob.ID, {"https://push.example/b", std::string(kUAPublic), std::string(kAuth), ""}));
  auto rotated = s->RotatePushKey(ctx);
  ASSERT_TRUE(rotated) << rotated.error().message();
  EXPECT_EQ(rotated->second, 2);
  EXPECT_TRUE(rotated->first.Available);
  EXPECT_NE(rotated->first.PublicKey, row->PublicKey);
  EXPECT_EQ(store->GetPushVAPIDKey(ctx).value()->PublicKey, rotated->first.PublicKey);
  EXPECT_EQ(s->PushCount(ctx).value(), 0);
  // The other service sees the new key too: its cache follows the row.
  EXPECT_EQ(other->PushStatus(ctx).PublicKey, rotated->first.PublicKey);
}

TEST_F(PushTest, PushIsOffForEachReason) {
  EXPECT_EQ(service(std::nullopt)->PushStatus(ctx).Reason, "disabled");
  PushConfig noKey = loopback();
  noKey.Box = secretbox::Box();
  auto s = service(noKey);
  EXPECT_EQ(s->PushStatus(ctx).Reason, "no_secret_key");
  auto sub = s->PushSubscribe(ctx, ada.ID, {"https://x/y", std::string(kUAPublic), std::string(kAuth), ""});
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().message(), "notify: push notifications are off (no_secret_key)");
  ASSERT_NE(base::As<PushOff>(sub.error()), nullptr);

  // A key sealed under another secret never opens; it is not replaced.
  auto first = service(loopback("another secret key, also 32 byte"));
  ASSERT_TRUE(first->PushStatus(ctx).Available);
  std::string sealed = store->GetPushVAPIDKey(ctx).value()->PrivateSealed;
  auto s2 = service(loopback());
  PushInfo off = s2->PushStatus(ctx);
  EXPECT_FALSE(off.Available);
  EXPECT_EQ(off.Reason, "key_unreadable");
  EXPECT_EQ(store->GetPushVAPIDKey(ctx).value()->PrivateSealed, sealed);
  // Rotation is the way out.
  ASSERT_TRUE(s2->RotatePushKey(ctx));
  EXPECT_TRUE(s2->PushStatus(ctx).Available);
}

TEST_F(PushTest, SubscriptionsRefusedSavedOnceAndTrimmed) {
  PushConfig c = loopback();
  c.Endpoints = webpush::Policy();  // the built-in push services
  auto s = service(c);
  struct Case {
    std::string endpoint, p256dh, code, message;
  } cases[] = {
      {"https://127.0.0.1/x", std::string(kUAPublic), "push_endpoint_refused",
       "webpush: endpoint refused: an address, not a push service"},
      {"http://fcm.googleapis.com/x", std::string(kUAPublic), "push_endpoint_refused",
       "webpush: endpoint refused: not https"},
      {"https://fcm.googleapis.com/x", "AAAA", "push_keys_invalid",
       "webpush: subscription keys unusable: p256dh is not an uncompressed P-256 point"},
  };
  for (const auto& cs : cases) {
    auto r = s->PushSubscribe(ctx, ada.ID, {cs.endpoint, cs.p256dh, std::string(kAuth), ""});
    ASSERT_FALSE(r) << cs.endpoint;
    ASSERT_NE(base::As<PushRefusal>(r.error()), nullptr);
    EXPECT_EQ(base::As<PushRefusal>(r.error())->Code, cs.code);
    EXPECT_EQ(r.error().message(), cs.message);
  }
  std::string ep = "https://fcm.googleapis.com/fcm/send/one";
  auto a = s->PushSubscribe(ctx, ada.ID, {ep, std::string(kUAPublic), " " + std::string(kAuth), "Fire\tfox\n on  Linux"});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Label, "Fire fox on Linux");
  EXPECT_EQ(a->Service, "fcm.googleapis.com");
  auto again = s->PushSubscribe(ctx, ada.ID, {ep, std::string(kUAPublic), std::string(kAuth), std::string(100, 'L')});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, a->ID);
  auto devices = s->PushDevices(ctx, ada.ID).value();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].Label, std::string(80, 'L'));
  EXPECT_TRUE(devices[0].Auth.starts_with("enc:v1:")) << "the auth secret is kept sealed";
  // The same endpoint for another person moves to that person.
  ASSERT_TRUE(s->PushSubscribe(ctx, bob.ID, {ep, std::string(kUAPublic), std::string(kAuth), ""}));
  EXPECT_TRUE(s->PushDevices(ctx, ada.ID).value().empty());
  // A 21st device removes the oldest.
  for (int i = 0; i < 21; ++i) {
    ASSERT_TRUE(s->PushSubscribe(ctx, ada.ID, {ep + std::to_string(i), std::string(kUAPublic), std::string(kAuth), ""}));
  }
  auto twenty = s->PushDevices(ctx, ada.ID).value();
  ASSERT_EQ(twenty.size(), 20u);
  EXPECT_EQ(twenty.front().Endpoint, ep + "1");
  EXPECT_TRUE(s->PushForgetEndpoint(ctx, ada.ID, ep + "1").value());
  EXPECT_FALSE(s->PushForget(ctx, bob.ID, twenty.back().ID).value()) << "another person's device";
  EXPECT_TRUE(s->PushForget(ctx, ada.ID, twenty.back().ID).value());
  EXPECT_EQ(s->PushCount(ctx).value(), 19);
}

// Waits up to 10 s for the receiver to hold n pushes.
bool waitFor(const webpush::testkit::Receiver& r, int n) {
  for (int i = 0; i < 200 && r.count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return r.count() >= n;
}

TEST_F(PushTest, TheLoopPushesFreshNotificationsThroughTheReceiver) {
  webpush::testkit::Receiver r(__FILE__);
  if (!r.skip().empty()) GTEST_SKIP() << r.skip();
  auto s = service(loopback());
  int64_t before = notify(*s, ada);  // older than the subscription: never pushed
  auto sub = r.sub("/ada");
  ASSERT_TRUE(s->PushSubscribe(ctx, ada.ID, {sub.Endpoint, sub.P256dh, sub.Auth, "laptop"}));
  s->SetPushIcon([](const base::Context&, const model::User* u) {
    return u ? "icons/" + u->Email + ".png" : std::string();
  });
  s->StartPush(ctx);
  int64_t one = notify(*s, ada, "critical");
  int64_t two = notify(*s, ada, "warning");
  ASSERT_TRUE(waitFor(r, 2));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(r.count(), 2);
  auto p1 = r.push(1), p2 = r.push(2);
  ASSERT_FALSE(p1.contains("error")) << p1.dump();
  auto m1 = nlohmann::json::parse(p1["payload"].get<std::string>());
  auto m2 = nlohmann::json::parse(p2["payload"].get<std::string>());
  EXPECT_EQ(m1["v"], 1);
  EXPECT_EQ(m1["id"], one) << "oldest first";
  EXPECT_EQ(m2["id"], two);
  EXPECT_NE(m1["id"], before);
  EXPECT_EQ(m1["title"], "tavmo");
  EXPECT_EQ(m1["icon"], "icons/ada@push.test.png");
  EXPECT_EQ(m1["tag"], "tavmo-notification-" + std::to_string(one));
  EXPECT_EQ(p1["headers"]["urgency"], "high");
  EXPECT_EQ(p2["headers"]["urgency"], "normal");
  EXPECT_EQ(p1["headers"]["ttl"], "43200");

  // Five at once become one summary: four stored without waking the loop,
  // the fifth sent, so one pass finds all five however slow the sends.
  for (int i = 0; i < 4; ++i) {
    model::NotificationInput row;
    row.Event = "admin_test";
    row.Severity = "info";
    row.Title = "Hello";
    row.MetaJSON = std::string("{}");
    row.UserID = ada.ID;
    ASSERT_TRUE(store->InsertNotification(ctx, row));
  }
  notify(*s, ada);
  ASSERT_TRUE(waitFor(r, 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(r.count(), 3);
  auto sum = nlohmann::json::parse(r.push(3)["payload"].get<std::string>());
  EXPECT_EQ(sum["body"], "5 new notifications");
  EXPECT_EQ(sum["tag"], "tavmo-push-summary");
  EXPECT_EQ(sum["renotify"], true);
  EXPECT_FALSE(sum.contains("id"));

  auto test = s->PushTest(ctx, ada.ID);
  ASSERT_TRUE(test);
  EXPECT_EQ(test->Sent, 1);
  ASSERT_TRUE(waitFor(r, 4));
  EXPECT_EQ(nlohmann::json::parse(r.push(4)["payload"].get<std::string>())["body"],
            "Push notifications reach this device.");
}

TEST_F(PushTest, AHeldEventIsNotPushedButItsDigestIs) {
  webpush::testkit::Receiver r(__FILE__);
  if (!r.skip().empty()) GTEST_SKIP() << r.skip();
  auto s = service(loopback(), DigestConfig{});
  model::DigestPolicy hold;
  hold.WindowMinutes = 1;
  hold.Urgent = std::vector<std::string>{};
  ASSERT_TRUE(s->SaveDigestPolicy(ctx, hold));
  auto sub = r.sub("/ada");
  ASSERT_TRUE(s->PushSubscribe(ctx, ada.ID, {sub.Endpoint, sub.P256dh, sub.Auth, "laptop"}));
  s->StartPush(ctx);
  notify(*s, ada);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(s->FlushPush(ctx));
  EXPECT_EQ(r.count(), 0) << "held for the digest";
  auto told = s->SettleDigest(ctx, ada.ID, ReaderView{}, true);
  ASSERT_TRUE(told && *told);
  ASSERT_TRUE(waitFor(r, 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(r.count(), 1);
  auto m = nlohmann::json::parse(r.push(1)["payload"].get<std::string>());
  auto digest = store->NewestNotificationID(ctx);
  ASSERT_TRUE(digest);
  EXPECT_EQ(m["id"], *digest);
  EXPECT_EQ(store->GetNotification(ctx, *digest).value().Event, "notification.digest");
}

TEST_F(PushTest, DevicesAreGivenUpOnlyOnTheirSigns) {
  webpush::testkit::Receiver r(__FILE__);
  if (!r.skip().empty()) GTEST_SKIP() << r.skip();
  auto s = service(loopback());
  struct Case {
    std::string path;
    int sends;   // test pushes sent
    bool kept;   // the device is still there after them
  } cases[] = {{"/status/410/x", 1, false}, {"/status/404/x", 1, false}, {"/status/400/x", 4, true},
               {"/status/400/y", 5, false}, {"/status/429/x", 6, true},  {"/status/413/x", 6, true},
               {"/status/500/x", 6, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto sub = r.sub(c.path);
    auto d = s->PushSubscribe(ctx, bob.ID, {sub.Endpoint, sub.P256dh, sub.Auth, ""});
    ASSERT_TRUE(d);
    for (int i = 0; i < c.sends; ++i) {
      auto t = s->PushTest(ctx, bob.ID);
      ASSERT_TRUE(t);
      EXPECT_EQ(t->Failed, 1);
    }
    auto left = s->PushDevices(ctx, bob.ID).value();
    EXPECT_EQ(left.size(), c.kept ? 1u : 0u);
    for (const auto& x : left) (void)s->PushForget(ctx, bob.ID, x.ID);
  }
  EXPECT_NE(log.Text().find("refused 5 pushes in a row"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("the push service answered 410"), std::string::npos);
}

TEST(PushWords, ClipLabelsPayloadAndMessages) {
  EXPECT_EQ(Clip("short", 10), "short");
  EXPECT_EQ(Clip("abcdef", 3), "");
  std::string turkish;
  for (int i = 0; i < 700; ++i) turkish += "ş";  // 1400 bytes
  std::string c = Clip(turkish, 1200);
  EXPECT_LE(c.size(), 1200u);
  EXPECT_TRUE(c.ends_with("\xe2\x80\xa6"));
  EXPECT_EQ((c.size() - 3) % 2, 0u) << "cut inside a character";
  EXPECT_EQ(CleanLabel(" a\x01\x7f" "b \t c "), "a b c");

  PushMessage m{7, "T", std::string(6000, 'x'), "tag", "", true, false, "high"};
  std::string p = PushPayload(m);
  EXPECT_LE(p.size(), webpush::kMaxPayload);
  auto j = nlohmann::ordered_json::parse(p);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"v", "id", "title", "body", "tag", "open"}));
  EXPECT_EQ(PushPayload({0, "<&>", "", "t", "", false, false, ""}), R"({"v":1,"title":"<&>","body":"","tag":"t"})");

  base::Time now = base::Now();
  auto row = [&](int64_t id, base::Duration age) {
    model::Notification n;
    n.ID = id;
    n.Event = "admin_test";
    n.Severity = "info";
    n.Title = "x";
    n.CreatedAt = now - age;
    return n;
  };
  // Newest first, as listed; one older than an hour is not pushed.
  std::vector<model::Notification> fresh{row(3, base::seconds(1)), row(2, base::minutes(5)), row(1, base::hours(2))};
  auto msgs = PushMessages(fresh, "en", "Brand", "i.png", now);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].ID, 2);
  EXPECT_EQ(msgs[1].ID, 3);
  EXPECT_EQ(msgs[0].Title, "Brand");
  EXPECT_TRUE(PushMessages({row(1, base::hours(2))}, "en", "B", "", now).empty());
}

}  // namespace
}  // namespace tavmo::notify
