// The push endpoints over a migrated catalogue and the real notification
// service with push on: the gates in their order, subscribing with real
// and broken browser keys, removing, forgetting, testing an unreachable
// device and rotating the key.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/notifications/notifications.h"
#include "kit/secretbox/secretbox.h"
#include "kit/tenant/tenant.h"
#include "lib/crypto/p256.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::notifications {
namespace {

using J = nlohmann::json;
using Op = void (Notifications::*)(http::ResponseWriter&, http::Request&) const;

// A browser's subscription keys: a fresh P-256 point and auth of n bytes.
J browserKeys(size_t authBytes = 16) {
  auto key = crypto::P256Key::Generate();
  EXPECT_TRUE(key);
  return J{{"p256dh", base::Base64RawURLEncode(key->PublicPoint())},
           {"auth", base::Base64RawURLEncode(std::string(authBytes, '\x07'))}};
}

class PushTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (!store) return;
    auto a = store->CreateUser(ctx, "admin@x.test", "", "admin", "en", "UTC");
    auto b = store->CreateUser(ctx, "bob@x.test", "", "user", "en", "UTC");
    auto c = store->CreateUser(ctx, "carol@x.test", "", "user", "en", "UTC");
    ASSERT_TRUE(a && b && c);
    admin = *a;
    bob = *b;
    carol = *c;
    svc = service(true);
    h = handlers(svc);
  }
  void TearDown() override {
    for (auto& s : made) s->Stop();
    StoreTest::TearDown();
  }
  std::shared_ptr<notify::Notifications> service(bool pushOn, bool keyed = true) {
    notify::Options o;
    o.Store = store;
    if (pushOn) {
      notify::PushConfig c;
      if (keyed) c.Box = secretbox::Box::New("a secret key of thirty-two bytes!").value();
      c.Subject = "mailto:ops@push.test";
      c.Endpoints.AnyHost = true;
      http::ClientOptions co;
      co.redirects = http::RedirectMode::kNone;
      co.timeout = base::seconds(2);
      c.Client = std::make_shared<http::Client>(co);
      o.Push = std::move(c);
    }
    made.push_back(notify::Notifications::New(std::move(o)));
    return made.back();
  }
  static std::shared_ptr<Notifications> handlers(std::shared_ptr<notify::Notifications> s) {
    auto out = std::make_shared<Notifications>();
    out->Service = s;
    out->Pushes = s;
    return out;
  }
  struct Caller {
    Caller() = default;
    Caller(const model::User* u, bool t = false, std::optional<tenant::Scope> s = std::nullopt)
        : user(u), token(t), scope(std::move(s)) {}
    const model::User* user = nullptr;
    bool token = false;
    std::optional<tenant::Scope> scope;
  };
  http::ResponseRecorder Call(const Notifications& on, Op fn, Caller who, std::string method, std::string body = "",
                              std::string id = "") {
    http::Request r = http::NewRequest(method, "/api/notifications/push", body);
    if (!id.empty()) r.SetPathValue("id", id);
    base::Context c = r.Context();
    if (who.user) c = auth::WithUser(c, *who.user);
    if (who.token) {
      model::APIToken t;
      t.ID = 9;
      t.UserID = who.user ? who.user->ID : 0;
      c = auth::WithToken(c, std::make_shared<const model::APIToken>(t));
    }
    if (who.scope) c = tenant::WithScope(c, *who.scope);
    r.SetContext(c);
    return http::Serve([&](http::ResponseWriter& w, http::Request& rq) { (on.*fn)(w, rq); }, r);
  }
  http::ResponseRecorder Call(Op fn, Caller who, std::string method, std::string body = "", std::string id = "") {
    return Call(*h, fn, who, std::move(method), std::move(body), std::move(id));
  }
  J Subscribe(const model::User& who, const std::string& endpoint, int want = 201) {
    auto rec = Call(&Notifications::PushSubscribe, {&who}, "POST",
                    J{{"endpoint", endpoint}, {"keys", browserKeys()}, {"label", "Laptop"}}.dump());
    EXPECT_EQ(rec.code, want) << rec.body;
    return J::parse(rec.body, nullptr, false);
  }

  model::User admin, bob, carol;
  std::vector<std::shared_ptr<notify::Notifications>> made;
  std::shared_ptr<notify::Notifications> svc;
  std::shared_ptr<Notifications> h;
};

TEST_F(PushTest, ThePersonsGatesAnswerInTheirOrder) {
  Notifications offline;  // no service
  Notifications noPush;   // a service that offers no push
  noPush.Service = svc;
  auto pushOff = handlers(service(false));
  struct Case {
    const char* name;
    const Notifications* on;
    Caller who;
    int code;
    J body;
  };
  const J session = {{"error", "session_required"},
                     {"message", "Push notifications belong to a browser signed in as you; an API key cannot manage "
                                 "them."}};
  const Case cases[] = {
      {"nobody signed in, before anything else", &offline, {}, 401, {{"error", "unauthorized"}}},
      {"an API token, even with push off", pushOff.get(), {&bob, true}, 403, session},
      {"an API token, even without a service", &offline, {&bob, true}, 403, session},
      {"no service", &offline, {&bob}, 503, {{"error", "notifications offline"}}},
      {"a service without push", &noPush, {&bob}, 409, {{"error", "push_unavailable"}, {"reason", "disabled"}}},
  };
  for (const auto& c : cases) {
    for (Op fn : {&Notifications::PushStatus, &Notifications::PushSubscribe, &Notifications::PushTest,
                  &Notifications::PushForget}) {
      auto rec = Call(*c.on, fn, c.who, "POST", "{}");
      EXPECT_EQ(rec.code, c.code) << c.name;
      EXPECT_EQ(J::parse(rec.body, nullptr, false), c.body) << c.name;
    }
  }
  // Push switched off in the service: the status says why, a change is refused with the reason.
  auto status = Call(*pushOff, &Notifications::PushStatus, {&bob}, "GET");
  ASSERT_EQ(status.code, 200) << status.body;
  EXPECT_EQ(J::parse(status.body),
            J({{"available", false}, {"reason", "disabled"}, {"public_key", ""}, {"devices", J::array()}}));
  auto refused = Call(*pushOff, &Notifications::PushSubscribe, {&bob}, "POST",
                      J{{"endpoint", "https://push.example.net/x"}, {"keys", browserKeys()}}.dump());
  EXPECT_EQ(refused.code, 409);
  EXPECT_EQ(J::parse(refused.body), J({{"error", "push_unavailable"}, {"reason", "disabled"}}));
  auto test = Call(*pushOff, &Notifications::PushTest, {&bob}, "POST");
  EXPECT_EQ(test.code, 409) << test.body;
}

TEST_F(PushTest, SubscribingChecksTheBodyAndTheBrowsersKeys) {
  struct Case {
    const char* name;
    std::string body;
    int code;
    std::string error;
  };
  J keys = browserKeys();
  const Case cases[] = {
      {"not JSON", "{", 400, "bad_request"},
      {"no endpoint", J{{"keys", keys}}.dump(), 400, "bad_request"},
      {"an empty endpoint", J{{"endpoint", ""}, {"keys", keys}}.dump(), 400, "bad_request"},
      {"keys not an object", J{{"endpoint", "https://push.example.net/x"}, {"keys", "k"}}.dump(), 400, "bad_request"},
      {"a body over 8192 bytes",
       J{{"endpoint", "https://push.example.net/x"}, {"keys", keys}, {"label", std::string(9000, 'x')}}.dump(), 400,
       "bad_request"},
      {"an auth of 15 bytes", J{{"endpoint", "https://push.example.net/x"}, {"keys", browserKeys(15)}}.dump(), 400,
       "push_keys_invalid"},
      {"no keys at all", J{{"endpoint", "https://push.example.net/x"}}.dump(), 400, "push_keys_invalid"},
      {"a point that is not on the curve",
       J{{"endpoint", "https://push.example.net/x"},
         {"keys", {{"p256dh", base::Base64RawURLEncode("\x04" + std::string(64, '\x01'))}, {"auth", keys["auth"]}}}}
           .dump(),
       400, "push_keys_invalid"},
      {"an endpoint that is not https", J{{"endpoint", "ftp://push.example.net/x"}, {"keys", keys}}.dump(), 400,
       "push_endpoint_refused"},
  };
  for (const auto& c : cases) {
    auto rec = Call(&Notifications::PushSubscribe, {&bob}, "POST", c.body);
    EXPECT_EQ(rec.code, c.code) << c.name << ": " << rec.body;
    J got = J::parse(rec.body, nullptr, false);
    EXPECT_EQ(got.value("error", ""), c.error) << c.name << ": " << rec.body;
    EXPECT_FALSE(got.value("message", "").empty()) << c.name;
  }
  EXPECT_EQ(svc->PushCount(ctx).value(), 0) << "refused subscriptions store nothing";

  J stored = Subscribe(bob, "https://push.example.net/x");
  EXPECT_GT(stored.value("id", 0), 0);
  EXPECT_EQ(stored.value("label", ""), "Laptop");
  EXPECT_FALSE(stored.value("endpoint_hash", "").empty());
  auto status = Call(&Notifications::PushStatus, {&bob}, "GET");
  ASSERT_EQ(status.code, 200);
  J s = J::parse(status.body);
  EXPECT_TRUE(s["available"].get<bool>());
  EXPECT_EQ(s["reason"], "");
  EXPECT_EQ(base::Base64RawURLDecode(s["public_key"].get<std::string>()).value().size(), 65u);
  ASSERT_EQ(s["devices"].size(), 1u);
  EXPECT_EQ(s["devices"][0]["endpoint_hash"], stored["endpoint_hash"]);
  EXPECT_EQ(status.body.find("push.example.net/x"), std::string::npos) << "the endpoint is never answered";
  EXPECT_EQ(J::parse(Call(&Notifications::PushStatus, {&carol}, "GET").body)["devices"], J::array())
      << "devices are each person's own";
}

TEST_F(PushTest, RemovingAndForgettingTouchOnlyTheCallersDevices) {
  int64_t bobs = Subscribe(bob, "https://push.example.net/bob")["id"];
  Subscribe(carol, "https://push.example.net/carol");
  for (const char* id : {"0", "-1", "x", "1.5"}) {
    auto rec = Call(&Notifications::PushRemove, {&bob}, "DELETE", "", id);
    EXPECT_EQ(rec.code, 400) << id;
    EXPECT_EQ(J::parse(rec.body), J({{"error", "bad id"}})) << id;
  }
  auto other = Call(&Notifications::PushRemove, {&carol}, "DELETE", "", std::to_string(bobs));
  EXPECT_EQ(other.code, 404);
  EXPECT_EQ(J::parse(other.body), J({{"error", "not_found"}}));
  EXPECT_EQ(svc->PushCount(ctx).value(), 2);
  EXPECT_EQ(Call(&Notifications::PushRemove, {&bob}, "DELETE", "", std::to_string(bobs)).code, 204);
  EXPECT_EQ(Call(&Notifications::PushRemove, {&bob}, "DELETE", "", std::to_string(bobs)).code, 404);

  struct Case {
    const char* name;
    const model::User* who;
    std::string body;
    int code;
    J answer;
  };
  const Case cases[] = {
      {"no endpoint", &bob, "{}", 400, {{"error", "bad_request"}, {"message", "endpoint is required"}}},
      {"not JSON", &bob, "[", 400, {{"error", "bad_request"}, {"message", "endpoint is required"}}},
      {"an unknown endpoint", &bob, J{{"endpoint", "https://push.example.net/none"}}.dump(), 200,
       {{"removed", false}}},
      {"another person's endpoint", &bob, J{{"endpoint", "https://push.example.net/carol"}}.dump(), 200,
       {{"removed", false}}},
      {"the caller's own endpoint", &carol, J{{"endpoint", "https://push.example.net/carol"}}.dump(), 200,
       {{"removed", true}}},
  };
  for (const auto& c : cases) {
    auto rec = Call(&Notifications::PushForget, {c.who}, "POST", c.body);
    EXPECT_EQ(rec.code, c.code) << c.name;
    EXPECT_EQ(J::parse(rec.body, nullptr, false), c.answer) << c.name;
  }
  EXPECT_EQ(svc->PushCount(ctx).value(), 0);
}

TEST_F(PushTest, AnUnreachableDeviceCountsAsFailedAndRotationForgetsEveryDevice) {
  // A name that never resolves: the push fails without leaving the machine.
  Subscribe(bob, "https://push.invalid/bob");
  auto test = Call(&Notifications::PushTest, {&bob}, "POST");
  ASSERT_EQ(test.code, 200) << test.body;
  EXPECT_EQ(J::parse(test.body), J({{"sent", 0}, {"failed", 1}}));
  EXPECT_EQ(J::parse(Call(&Notifications::PushTest, {&carol}, "POST").body), J({{"sent", 0}, {"failed", 0}}));

  Subscribe(carol, "https://push.example.net/carol");
  auto before = Call(&Notifications::AdminPush, {&admin}, "GET");
  ASSERT_EQ(before.code, 200) << before.body;
  J b = J::parse(before.body);
  EXPECT_EQ(b["devices"], 2);
  EXPECT_TRUE(b["push"]["available"].get<bool>());

  auto rotated = Call(&Notifications::AdminPushRotate, {&admin}, "POST");
  ASSERT_EQ(rotated.code, 200) << rotated.body;
  J r = J::parse(rotated.body);
  EXPECT_EQ(r["devices_forgotten"], 2);
  EXPECT_NE(r["push"]["public_key"], b["push"]["public_key"]);
  for (const model::User* who : {&bob, &carol})
    EXPECT_EQ(J::parse(Call(&Notifications::PushStatus, {who}, "GET").body)["devices"], J::array());
  EXPECT_EQ(J::parse(Call(&Notifications::AdminPush, {&admin}, "GET").body)["devices"], 0);
}

TEST_F(PushTest, TheAdministratorsGatesAnswerInTheirOrder) {
  tenant::Scope customer;
  customer.ProviderID = 7;
  customer.Slug = "acme";
  tenant::Scope platform;
  platform.ProviderID = 1;
  platform.IsSupertenant = true;
  Notifications offline;
  auto unkeyed = handlers(service(true, false));
  struct Case {
    const char* name;
    const Notifications* on;
    Op fn;
    Caller who;
    int code;
    std::string error;
  };
  const Case cases[] = {
      {"a customer tenant's administrator", h.get(), &Notifications::AdminPush, {&admin, false, customer}, 403,
       "supertenant_only"},
      {"a customer tenant's administrator rotating", h.get(), &Notifications::AdminPushRotate,
       {&admin, false, customer}, 403, "supertenant_only"},
      {"no service", &offline, &Notifications::AdminPush, {&admin}, 409, "push_unavailable"},
      {"an API token rotating", h.get(), &Notifications::AdminPushRotate, {&admin, true}, 403, "session_required"},
      {"rotating without a secret key", unkeyed.get(), &Notifications::AdminPushRotate, {&admin}, 409,
       "push_unavailable"},
  };
  for (const auto& c : cases) {
    auto rec = Call(*c.on, c.fn, c.who, "POST");
    EXPECT_EQ(rec.code, c.code) << c.name << ": " << rec.body;
    EXPECT_NE(rec.body.find(c.error), std::string::npos) << c.name << ": " << rec.body;
  }
  auto noKey = Call(*unkeyed, &Notifications::AdminPushRotate, {&admin}, "POST");
  EXPECT_EQ(J::parse(noKey.body), J({{"error", "push_unavailable"}, {"reason", "no_secret_key"}}));
  // The platform's own tenant and an API token may read the status.
  EXPECT_EQ(Call(&Notifications::AdminPush, {&admin, true, platform}, "GET").code, 200);
}

}  // namespace
}  // namespace tavmo::handlers::notifications
