// The administrators' digest policy and a person's push devices through the
// real executable: the policy a fresh server answers, a wait outside its
// bounds refused with its limits, an empty urgent list kept by a later
// change of the wait alone; push devices only for browser sessions (an API
// key is refused even while push is off), browser keys made by python3's
// cryptography checked before a device is stored, endpoints never
// answered, a test push to a device that cannot be reached counted as
// failed, and a new push key forgetting every device.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/command.h"
#include "support/fm_server.h"
#include "support/send_json.h"
#include "support/token_rows.h"

namespace {

using json = nlohmann::json;
using tavmo::testproc::Answer;
using tavmo::testproc::FmServer;
using namespace std::chrono_literals;

constexpr const char* kPushSecretKey = "notify policy and push test secret key";
constexpr const char* kAdminToken = "tvm_notify_policy_push_admin_token_0123456789";

json body(const Answer& a) { return json::parse(a.body, nullptr, false); }

Answer call(FmServer& s, const std::string& who, const std::string& method, const std::string& path,
            const json& doc = nullptr) {
  return tavmo::testproc::SendJSON(s.port(), method, path, who, doc);
}

// An API token of the administrator, as an Authorization line.
std::string bearer(FmServer& s, const std::string& cookie) {
  Answer made = call(s, cookie, "POST", "/api/tokens", {{"label", "Build agent - nightly"}, {"scopes", "read,write"}});
  EXPECT_EQ(made.status, 201) << made.body;
  json j = body(made);
  return j.is_object() && j.contains("token") ? "Authorization: Bearer " + j["token"].get<std::string>() + "\r\n" : "";
}

// A browser's subscription keys as python3's cryptography makes them: the
// Base64url of a fresh P-256 point, then 15 and 16 random bytes.
std::vector<std::string> browserKeys() {
  auto r = tavmo::testcmd::Run(
      {"/usr/bin/python3", "-c",
       "import base64, os\n"
       "from cryptography.hazmat.primitives import serialization\n"
       "from cryptography.hazmat.primitives.asymmetric import ec\n"
       "k = ec.generate_private_key(ec.SECP256R1())\n"
       "p = k.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)\n"
       "e = lambda b: base64.urlsafe_b64encode(b).rstrip(b'=').decode()\n"
       "print(e(p), e(os.urandom(15)), e(os.urandom(16)))\n"},
      "", 60s);
  if (r.code != 0) return {};
  std::istringstream in(r.out);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out.size() == 3 ? out : std::vector<std::string>{};
}

TEST(NotifyPolicy, TheDigestPolicyOfAFreshServerItsBoundsAndAnEmptyUrgentList) {
  FmServer s("notify_policy");
  s.Start({}, {"TAVMO_NOTIFY_ENABLED=1"});
  std::string admin = s.SignIn("admin");

  Answer fresh = call(s, admin, "GET", "/api/admin/notifications/digest");
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  json j = body(fresh);
  EXPECT_EQ(j["saved"], false);
  EXPECT_EQ(j["scope"], "instance");
  EXPECT_EQ(j["window_minutes"], 1);
  ASSERT_TRUE(j["events"].is_array());
  EXPECT_EQ(j["events"].size(), 43u);
  EXPECT_EQ(j["urgent_events"], j["events"]) << "nothing is held until a policy says so";
  EXPECT_EQ(j["defaults"]["urgent_events"], j["events"]);
  EXPECT_EQ(j["admin_events"].size(), 25u);
  EXPECT_EQ(j["window_min"], 1);
  EXPECT_EQ(j["window_max"], 15);

  for (int minutes : {0, 16}) {
    Answer refused = call(s, admin, "PATCH", "/api/admin/notifications/digest", {{"window_minutes", minutes}});
    EXPECT_EQ(refused.status, 400) << minutes;
    EXPECT_EQ(body(refused), json({{"error", "invalid_window"},
                                   {"message", "window_minutes must be between 1 and 15"},
                                   {"min", 1},
                                   {"max", 15}}))
        << refused.body;
  }
  Answer notAList = call(s, admin, "PATCH", "/api/admin/notifications/digest", {{"urgent_events", "file.uploaded"}});
  EXPECT_EQ(notAList.status, 400);
  EXPECT_EQ(body(notAList)["error"], "urgent_events must be a list of event ids, or null");
  EXPECT_EQ(s.SQL("SELECT count(*) FROM notify_digest_policy"), "0") << "a refused change stores nothing";

  Answer none = call(s, admin, "PATCH", "/api/admin/notifications/digest", {{"urgent_events", json::array()}});
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(body(none)["urgent_events"], json::array());
  EXPECT_EQ(body(none)["saved"], true);
  Answer wait = call(s, admin, "PATCH", "/api/admin/notifications/digest", {{"window_minutes", 5}});
  ASSERT_EQ(wait.status, 200) << wait.body;
  EXPECT_EQ(body(wait)["window_minutes"], 5);
  EXPECT_EQ(body(wait)["urgent_events"], json::array()) << "an empty list is a value, kept when only the wait changes";

  // A restart reads the same policy back from the catalogue.
  s.Restart();
  admin = s.SignIn("admin");
  json again = body(call(s, admin, "GET", "/api/admin/notifications/digest"));
  EXPECT_EQ(again["window_minutes"], 5);
  EXPECT_EQ(again["urgent_events"], json::array());

  Answer reset = call(s, admin, "PATCH", "/api/admin/notifications/digest", {{"urgent_events", nullptr}});
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(body(reset)["urgent_events"], body(reset)["events"]) << "null returns to the default";
  EXPECT_EQ(body(reset)["window_minutes"], 5);
}

TEST(NotifyPush, AnAPIKeyMayNotReadPushDevicesEvenWhilePushIsOff) {
  FmServer s("notify_push_off");
  s.Start({}, {"TAVMO_NOTIFY_ENABLED=1", "TAVMO_PUSH_ENABLED=0"});
  std::string admin = s.SignIn("admin");
  std::string token = bearer(s, admin);
  ASSERT_FALSE(token.empty());
  Answer refused = s.Get("/api/notifications/push", token);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(body(refused)["error"], "session_required");
  EXPECT_FALSE(body(refused).value("message", "").empty()) << "a sentence beside the code";
  // The browser session reads why push is unavailable; switching a
  // device on is refused in words of the same reason.
  Answer off = s.Get("/api/notifications/push", admin);
  EXPECT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(body(off), json({{"available", false}, {"reason", "disabled"}, {"public_key", ""}, {"devices", json::array()}}));
  Answer subscribe = call(s, admin, "POST", "/api/notifications/push/subscriptions",
                          {{"endpoint", "https://push.example.net/x"}, {"keys", {{"p256dh", "x"}, {"auth", "y"}}}});
  EXPECT_EQ(subscribe.status, 409) << subscribe.body;
  EXPECT_EQ(body(subscribe)["error"], "push_unavailable");
  EXPECT_EQ(body(subscribe)["reason"], "disabled");
  EXPECT_EQ(body(subscribe)["message"], "Push notifications are not available on this server.");
}

TEST(NotifyPush, DevicesAreCheckedNeverShowTheirEndpointAndANewKeyForgetsThem) {
  std::vector<std::string> keys = browserKeys();
  if (keys.empty()) GTEST_SKIP() << "/usr/bin/python3 with python3-cryptography is needed to make browser keys";
  const std::string &point = keys[0], &auth15 = keys[1], &auth16 = keys[2];

  FmServer s("notify_push");
  s.Start({"UPDATE users SET email = 'admin@push.test' WHERE username = 'admin'",
           tavmo::testproc::AdminTokenRow("admin@push.test", kAdminToken)},
          {"TAVMO_NOTIFY_ENABLED=1", std::string("TAVMO_SECRET_KEY=") + kPushSecretKey,
               "TAVMO_PUSH_HOSTS=example.net"});
  std::string admin = s.SignIn("admin");

  const std::string endpoint = "https://push.example.net/x";
  Answer shortAuth = call(s, admin, "POST", "/api/notifications/push/subscriptions",
                          {{"endpoint", endpoint}, {"keys", {{"p256dh", point}, {"auth", auth15}}}, {"label", "Laptop"}});
  EXPECT_EQ(shortAuth.status, 400) << shortAuth.body;
  EXPECT_EQ(body(shortAuth)["error"], "push_keys_invalid");
  EXPECT_NE(body(shortAuth).value("message", "").find("auth is not 16 bytes"), std::string::npos) << shortAuth.body;
  Answer elsewhere = call(s, admin, "POST", "/api/notifications/push/subscriptions",
                          {{"endpoint", "https://127.0.0.1/x"}, {"keys", {{"p256dh", point}, {"auth", auth16}}}});
  EXPECT_EQ(elsewhere.status, 400) << elsewhere.body;
  EXPECT_EQ(body(elsewhere)["error"], "push_endpoint_refused");
  EXPECT_EQ(s.SQL("SELECT count(*) FROM push_subscriptions"), "0");

  Answer made = call(s, admin, "POST", "/api/notifications/push/subscriptions",
                     {{"endpoint", endpoint}, {"keys", {{"p256dh", point}, {"auth", auth16}}}, {"label", "Laptop"}});
  ASSERT_EQ(made.status, 201) << made.body;
  EXPECT_EQ(made.body.find("push.example.net/x"), std::string::npos) << "the endpoint is never answered: " << made.body;

  Answer status = s.Get("/api/notifications/push", admin);
  ASSERT_EQ(status.status, 200) << status.body;
  json st = body(status);
  EXPECT_EQ(st["available"], true);
  EXPECT_EQ(st["public_key"].get<std::string>().size(), 87u);
  ASSERT_EQ(st["devices"].size(), 1u) << status.body;
  EXPECT_EQ(st["devices"][0]["endpoint_hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(st["devices"][0]["label"], "Laptop");
  EXPECT_FALSE(st["devices"][0].contains("endpoint"));
  EXPECT_EQ(status.body.find("push.example.net/x"), std::string::npos) << status.body;
  EXPECT_EQ(s.SQL("SELECT length(public_key) || '|' || substr(private_key, 1, 7) FROM push_vapid_keys"), "87|enc:v1:");

  // This machine reaches no push service: the device counts as failed,
  // is kept (a transport failure is no sign that it is gone), and the
  // server goes on.
  Answer tested = call(s, admin, "POST", "/api/notifications/push/test");
  ASSERT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(body(tested), json({{"sent", 0}, {"failed", 1}}));
  EXPECT_EQ(s.SQL("SELECT count(*) FROM push_subscriptions"), "1");

  Answer rotated = call(s, admin, "POST", "/api/admin/notifications/push/rotate");
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  EXPECT_EQ(body(rotated)["devices_forgotten"], 1);
  EXPECT_NE(body(rotated)["push"]["public_key"], st["public_key"]) << "a new key";
  json after = body(s.Get("/api/notifications/push", admin));
  EXPECT_EQ(after["devices"], json::array()) << after.dump();
  EXPECT_EQ(after["public_key"], body(rotated)["push"]["public_key"]);

  // Even a key with the administrators' scope may not rotate the key.
  Answer rotateByKey = call(s, std::string("Authorization: Bearer ") + kAdminToken + "\r\n", "POST",
                            "/api/admin/notifications/push/rotate");
  EXPECT_EQ(rotateByKey.status, 403) << rotateByKey.body;
  EXPECT_EQ(body(rotateByKey)["error"], "session_required");
  EXPECT_EQ(s.Get("/healthz").status, 200) << s.log();
}

}  // namespace
