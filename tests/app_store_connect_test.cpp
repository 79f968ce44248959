// This instance's connection to a store and the links it reads, against
// the project's test app store (scripts/store-peer-private.sh): a
// connection made with a one-time code, its answer checked (store, bound
// instance origin, key, instance id), the key kept sealed; signed requests
// verified by the peer's own verifier (the request text, the body's hash,
// a fresh nonce each time); a secret key that changed; disconnection told
// or not told; a frozen store; install links read, held in reviews,
// finished, told to the store and refused once used.
//
// test-peer: store
#include <stdlib.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/log.h"
#include "base/strings.h"
#include "content/appstore/canonical.h"
#include "content/appstore/connection.h"
#include "content/appstore/error.h"
#include "content/appstore/intent.h"
#include "content/appstore/service.h"
#include "content/appstore/state_testkit.h"
#include "kit/secretbox/secretbox.h"
#include "support/store_suite.h"

namespace tavmo::appstore {
namespace {

using nlohmann::json;

const std::string kConnOwn = "https://tavmo.test";

template <class T>
Error connError(const base::Result<T>& r) {
  if (r) return Error{"(no error)", "", {}};
  const Error* e = AsStoreError(r.error());
  return e ? *e : Error{"(not a store error)", r.error().message(), {}};
}

// The lines a logger wrote.
struct logLines {
  std::mutex mu;
  std::vector<std::string> lines;
  base::Logger logger() {
    return base::Logger(base::NewTextHandler(
        [this](std::string_view l) {
          std::lock_guard g(mu);
          lines.emplace_back(l);
        },
        base::Level::kDebug));
  }
  std::string all() {
    std::lock_guard g(mu);
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
  }
};

class AppStoreConnectPeer : public testproc::StoreSuite<::testing::Test> {
 protected:
  static void SetUpTestSuite() {
    StoreSuite::SetUpTestSuite();
    if (peer_->skip().empty()) client_ = NewClient(true, "tavmo/test");
  }
  static void TearDownTestSuite() {
    client_.reset();
    StoreSuite::TearDownTestSuite();
  }
  json publishedKeys() const override {
    return json::array({{{"id", "k1"}, {"use", "index"}, {"seed", std::string(64, '1')}}});
  }
  void SetUp() override {
    StoreSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    build("the first secret key of this test, long enough");
    Key k1{"k1", "index", hexOf("k1"), ""};
    ASSERT_TRUE(svc->Approve(ctx, O, {"index:k1:" + k1.Fingerprint()}, 1, "ann"));
  }
  // A service over the same state with this secret key.
  void build(const std::string& secret, std::function<base::Time()> system_now = nullptr) {
    Options o;
    o.Store = state;
    o.Client = client_;
    o.Loopback = true;
    o.Box = secretbox::Box::New(secret).value();
    o.Log = log.logger();
    o.SystemNow = std::move(system_now);
    svc = New(o);
  }
  std::vector<json> requests(const std::string& path_part) const {
    std::vector<json> out;
    for (const auto& r : peer_->Requests())
      if (r["path"].get<std::string>().find(path_part) != std::string::npos) out.push_back(r);
    return out;
  }
  std::string code(const json& extra = json::object()) const {
    json req = extra;
    if (!req.contains("tavmo_origin")) req["tavmo_origin"] = kConnOwn;
    return peer_->Control("POST", "/_peer/codes", req)["code"];
  }
  json conn() const { return json::parse(state->rows.at("conn:" + O)); }

  static inline std::shared_ptr<Client> client_;
  const base::Context ctx = base::Background();
  std::shared_ptr<MemoryState> state = std::make_shared<MemoryState>();
  logLines log;
  std::shared_ptr<Service> svc;
};

TEST_F(AppStoreConnectPeer, ConnectsWithACode) {
  auto v = svc->Connect(ctx, O, " " + code() + " ", kConnOwn, 7, "ann@example.test");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->Connected);
  json instances = peer_->Control("GET", "/_peer/instances");
  ASSERT_EQ(instances.size(), 1u);
  const std::string id = instances.begin().key();
  EXPECT_EQ(v->InstanceID, id);
  EXPECT_EQ(id, base::ToLower(id));
  EXPECT_EQ(v->KeyFingerprint, instances[id]["key_fingerprint"]);
  EXPECT_EQ(instances[id]["sent_origin"], kConnOwn);
  EXPECT_EQ(instances[id]["tavmo_instance_id"], svc->InstanceID(ctx).value());
  json rec = conn();
  EXPECT_TRUE(rec["key_sealed"].get<std::string>().starts_with("enc:v1:"));
  EXPECT_EQ(rec["key_fingerprint"], instances[id]["key_fingerprint"]);
  EXPECT_EQ(rec["connected_by"], 7);
  EXPECT_EQ(rec["connected_by_name"], "ann@example.test");
  ASSERT_FALSE(state->audits.empty());
  EXPECT_EQ(state->audits.back().Action, "app_store.connect");
  EXPECT_FALSE(json::parse(state->audits.back().Metadata.text).contains("previous_key_fingerprint"));
  EXPECT_TRUE(svc->Connected(ctx, O));

  // The seed never shows: not in the log, the audit rows or the view.
  auto box = secretbox::Box::New("the first secret key of this test, long enough").value();
  auto seed = box.OpenFor(rec["key_sealed"].get<std::string>(), std::string(kConnSealLabel) + O);
  ASSERT_TRUE(seed);
  ASSERT_EQ(base::Base64Decode(seed->view()).value().size(), 32u);
  std::string shown = log.all() + json(*v).dump();
  for (const auto& a : state->audits) shown += a.Metadata.text;
  EXPECT_EQ(shown.find(std::string(seed->view())), std::string::npos);
  EXPECT_EQ(shown.find(rec["key_sealed"].get<std::string>()), std::string::npos);

  // Connecting again replaces the key and names the one before.
  auto again = svc->Connect(ctx, O, code(), kConnOwn, 7, "ann@example.test");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->KeyFingerprint, v->KeyFingerprint);
  EXPECT_EQ(json::parse(state->audits.back().Metadata.text)["previous_key_fingerprint"], v->KeyFingerprint);
}

TEST_F(AppStoreConnectPeer, RefusedConnections) {
  // A malformed code is refused before the store is asked.
  Error shortCode = connError(svc->Connect(ctx, O, "tvc_" + std::string(42, 'a'), kConnOwn, 7, "ann"));
  EXPECT_EQ(shortCode.Code, "store_connect_code_invalid");
  EXPECT_TRUE(requests("/v1/instances").empty());

  struct Case {
    const char* name;
    json code;  // the code's options at the peer; null: an unknown code
    std::string error, message;
  };
  const std::vector<Case> cases = {
      {"bound elsewhere", {{"tavmo_origin", "https://other.test"}}, "intent_wrong_instance",
       "the store bound this code to https://other.test, not to this tavmo (https://tavmo.test)"},
      {"bound with a path", {{"tavmo_origin", "https://tavmo.test/x"}}, "intent_wrong_instance",
       "the store bound this code to https://tavmo.test/x, not to this tavmo (https://tavmo.test)"},
      {"signed for another store", {{"store", "https://elsewhere.test"}}, "store_bad_answer",
       "the store signed a connection for \"https://elsewhere.test\", not for " + O},
      {"another key", {{"key_fingerprint", std::string(64, '0')}}, "store_bad_answer",
       "the store bound another key than the one this tavmo sent"},
      {"instance id", {{"instance_id", "TV-1"}}, "store_bad_answer",
       "the store's instance id \"TV-1\" is not one it hands out"},
      {"refused", {{"status", 409}, {"message", "this instance is connected already"}}, "store_connect_code_invalid",
       "the store refused the connection: this instance is connected already"},
      {"gone", {{"status", 410}, {"message", "expired"}}, "store_connect_code_invalid",
       "the store did not take this connection code: expired"},
      {"broken", {{"status", 500}}, "store_bad_answer", "the store answered 500 to the connection"},
      {"unknown code", nullptr, "store_connect_code_invalid", "the store did not take this connection code: no such code"},
  };
  for (const Case& c : cases) {
    std::string k = c.code.is_null() ? "tvc_" + std::string(43, 'Z') : code(c.code);
    Error e = connError(svc->Connect(ctx, O, k, kConnOwn, 7, "ann"));
    EXPECT_EQ(e.Code, c.error) << c.name << ": " << e.Message;
    EXPECT_EQ(e.Message, c.message) << c.name;
    EXPECT_FALSE(state->rows.contains("conn:" + O)) << c.name;
  }
  Error elsewhere = connError(svc->Connect(ctx, O, code({{"tavmo_origin", "https://other.test"}}), kConnOwn, 7, "a"));
  EXPECT_EQ(elsewhere.Detail.at("tavmo_origin"), "\"https://other.test\"");
  EXPECT_EQ(elsewhere.Detail.at("this_tavmo"), "\"https://tavmo.test\"");
  Error refused = connError(svc->Connect(ctx, O, code({{"status", 409}}), kConnOwn, 7, "a"));
  EXPECT_EQ(refused.Detail.at("store_error"), "\"as_asked\"");

  // Not knowing its own address, the instance does not ask.
  const size_t asked = requests("/v1/instances").size();
  EXPECT_EQ(connError(svc->Connect(ctx, O, code(), "", 7, "ann")).Code, "intent_wrong_instance");
  EXPECT_EQ(requests("/v1/instances").size(), asked);
  // A store no longer trusted is refused before it is asked.
  ASSERT_TRUE(svc->Remove(ctx, O, 1));
  EXPECT_EQ(connError(svc->Connect(ctx, O, code(), kConnOwn, 7, "ann")).Code, "store_trust_required");
  EXPECT_EQ(requests("/v1/instances").size(), asked);
  Key k1{"k1", "index", hexOf("k1"), ""};
  ASSERT_TRUE(svc->Approve(ctx, O, {"index:k1:" + k1.Fingerprint()}, 1, "ann"));

  // A frozen store ends with the caller's deadline and leaves nothing.
  peer_->Fault("connect", {{"delay", 8}});
  auto [shortCtx, cancel] = base::WithTimeout(ctx, base::seconds(1));
  Error frozen = connError(svc->Connect(shortCtx, O, code(), kConnOwn, 7, "ann"));
  cancel();
  EXPECT_EQ(frozen.Code, "store_unreachable");
  EXPECT_FALSE(state->rows.contains("conn:" + O));
}

TEST_F(AppStoreConnectPeer, SignedRequests) {
  // Two requests in one second: one timestamp, two nonces.
  const base::Time fixed = base::Now();
  build("the first secret key of this test, long enough", [fixed] { return fixed; });
  EXPECT_EQ(connError(svc->RequestIntent(ctx, O, "notes", "", 7)).Code, "store_not_connected");
  ASSERT_TRUE(svc->Connect(ctx, O, code(), kConnOwn, 7, "ann"));
  const std::string fp = conn()["key_fingerprint"];
  const std::string id = conn()["instance_id"];

  auto link = svc->RequestIntent(ctx, O, "notes", "  ", 7);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(link->App, "notes");
  EXPECT_EQ(link->Store, O);
  EXPECT_EQ(link->TokenID.size(), 16u);
  EXPECT_EQ(state->audits.back().Action, "app_store.intent_request");
  EXPECT_EQ(json::parse(state->audits.back().Metadata.text)["token_id"], link->TokenID);
  ASSERT_TRUE(svc->RequestIntent(ctx, O, "notes", "2.0.0", 7));

  auto sent = requests("/intents");
  ASSERT_EQ(sent.size(), 2u);
  for (const json& r : sent) {
    EXPECT_EQ(r["verified"], true) << r.dump();
    EXPECT_EQ(r["path"], "/v1/instances/" + id + "/intents");
    EXPECT_EQ(r["headers"]["tapps-key"], fp);
    EXPECT_EQ(r["headers"]["tapps-instance"], id);
  }
  EXPECT_EQ(sent[0]["body"], R"({"app":"notes"})");
  EXPECT_EQ(sent[1]["body"], R"({"app":"notes","version":"2.0.0"})");
  std::string text = sent[0]["request_text"];
  EXPECT_TRUE(text.ends_with("\n" + sha256Hex(R"({"app":"notes"})"))) << text;
  EXPECT_EQ(sent[0]["headers"]["tapps-timestamp"], sent[1]["headers"]["tapps-timestamp"]);
  EXPECT_NE(sent[0]["headers"]["tapps-nonce"], sent[1]["headers"]["tapps-nonce"]);

  // The store's answers, judged.
  struct Case {
    json answer;
    std::string code, message;
  };
  const std::vector<Case> cases = {
      {{{"status", 401}, {"body", R"({"error":"instance_unknown","message":"forgotten"})"}}, "store_connection_refused",
       "the store refused this tavmo's signed request (instance_unknown): forgotten. If the store disconnected this "
       "tavmo, connect it again with a new code."},
      {{{"status", 429}}, "store_refused", "the store asks this tavmo to slow down; try again later"},
      {{{"status", 403}, {"body", R"({"error":"not_listed","message":"the app is not listed"})"}}, "store_refused",
       "the store refused the install link: the app is not listed"},
      {{{"status", 502}}, "store_bad_answer", "the store answered 502 for an install link"},
      {{{"status", 201}, {"body", R"({"token":"x","token_id":"0123456789abcdef","app":"notes","expires_at":"2030-01-01T00:00:00Z"})"}},
       "store_bad_answer", "the store's install link does not read"},
      {{{"status", 201}, {"body", R"({"token":"tok-123456","token_id":"0123456789abcdef","app":"notes"})"}},
       "store_bad_answer", "the store's install link has no expiry"},
      {{{"app", "other"}}, "store_bad_answer", "the store's install link does not read"},
  };
  const size_t audits = state->audits.size();
  for (const Case& c : cases) {
    peer_->Control("POST", "/_peer/instance-intents", c.answer);
    Error e = connError(svc->RequestIntent(ctx, O, "notes", "", 7));
    EXPECT_EQ(e.Code, c.code) << c.answer.dump();
    EXPECT_EQ(e.Message, c.message) << c.answer.dump();
  }
  EXPECT_EQ(state->audits.size(), audits);
  peer_->Control("POST", "/_peer/instance-intents", json::object());

  // Disconnecting tells the store with an empty body's hash, then forgets.
  build("the first secret key of this test, long enough");
  EXPECT_EQ(svc->Disconnect(ctx, O, 7).value(), true);
  auto forget = requests("/connection");
  ASSERT_EQ(forget.size(), 1u);
  EXPECT_EQ(forget[0]["method"], "DELETE");
  EXPECT_EQ(forget[0]["verified"], true);
  EXPECT_TRUE(forget[0]["request_text"].get<std::string>().ends_with("\n" + sha256Hex("")));
  EXPECT_TRUE(peer_->Control("GET", "/_peer/instances")[id]["forgotten"]);
  EXPECT_EQ(log.all().find("was not told"), std::string::npos);
  EXPECT_EQ(state->audits.back().Action, "app_store.disconnect");
  EXPECT_FALSE(svc->Connected(ctx, O));
  EXPECT_EQ(svc->Disconnect(ctx, O, 7).value(), false);
  EXPECT_EQ(requests("/connection").size(), 1u);
}

TEST_F(AppStoreConnectPeer, AChangedSecretKey) {
  ASSERT_TRUE(svc->Connect(ctx, O, code(), kConnOwn, 7, "ann"));
  build("another secret key, after a reinstall");
  Error e = connError(svc->RequestIntent(ctx, O, "notes", "", 7));
  EXPECT_EQ(e.Code, "store_not_connected");
  EXPECT_EQ(e.Message, "this tavmo's key for " + O + " does not open (TAVMO_SECRET_KEY changed?); connect it again");
  EXPECT_TRUE(requests("/intents").empty());
  EXPECT_TRUE(svc->Connected(ctx, O));  // the record stays until it is disconnected

  EXPECT_EQ(svc->Disconnect(ctx, O, 7).value(), true);
  EXPECT_NE(log.all().find("app-store: the store was not told to forget this tavmo's key"), std::string::npos);
  EXPECT_FALSE(state->rows.contains("conn:" + O));
  EXPECT_TRUE(requests("/connection").empty());

  // A key the store no longer knows: told counts as told on 401.
  ASSERT_TRUE(svc->Connect(ctx, O, code(), kConnOwn, 7, "ann"));
  {
    std::lock_guard g(log.mu);
    log.lines.clear();
  }
  peer_->Fault("forget", {{"status", 401}});
  EXPECT_EQ(svc->Disconnect(ctx, O, 7).value(), true);
  EXPECT_EQ(log.all().find("was not told"), std::string::npos);
  peer_->Fault("forget", nullptr);
}

// An install link the peer signs for this instance.
json linkFor(const std::string& store, const std::string& token_id, base::Time expires) {
  return {{"store", store}, {"token_id", token_id}, {"app", "notes"}, {"kind", "app"}, {"version", "1.2.0"},
          {"repo", "acme/notes"}, {"ref", "v1.2.0"}, {"commit", std::string(40, 'a')},
          {"manifest_sha256", std::string(64, 'b')}, {"permissions", {"files:read"}}, {"tavmo_range", ">=1.0"},
          {"expires_at", base::FormatRFC3339(expires)}, {"tavmo_origin", kConnOwn}};
}

TEST_F(AppStoreConnectPeer, InstallLinksFromReviewToUse) {
  // The peer's clock is the real one; whole seconds keep "exactly seven days" exact.
  const base::Time now = std::chrono::floor<std::chrono::seconds>(base::Now());
  Options o;
  o.Store = state;
  o.Client = client_;
  o.Loopback = true;
  o.Log = log.logger();
  o.Now = [now] { return now; };
  svc = New(o);

  struct Case {
    const char* token;
    json payload;
    std::string code, message;
  };
  json week = linkFor(O, "00000000000000a1", now + std::chrono::hours(24 * 7));
  json longer = linkFor(O, "00000000000000a2", now + std::chrono::hours(24 * 7) + std::chrono::seconds(1));
  json noKind = week;
  noKind["kind"] = "";
  json withPath = week;
  withPath["tavmo_origin"] = "https://tavmo.test/apps";
  json badType = week;
  badType["permissions"] = "all";
  const std::vector<Case> cases = {
      {"tok-week", week, "(no error)", ""},
      {"tok-longer", longer, "intent_invalid",
       "the link says it lives until " + base::FormatRFC3339(now + std::chrono::hours(24 * 7) + std::chrono::seconds(1)) +
           ", longer than a store's install link may"},
      {"tok-nokind", noKind, "intent_invalid",
       "the link is for a \"\"; tavmo installs apps, language packs and storage plugins from a store"},
      {"tok-path", withPath, "intent_invalid",
       "a tavmo is named by its origin alone (scheme, host, port), not \"https://tavmo.test/apps\""},
      {"tok-type", badType, "intent_invalid", ""},
  };
  for (const Case& c : cases) {
    peer_->Intent({{"token", c.token}, {"payload", c.payload}, {"key_id", "k1"}});
    Error e = connError(svc->ReadIntent(ctx, O, c.token, kConnOwn));
    EXPECT_EQ(e.Code, c.code) << c.token << ": " << e.Message;
    if (!c.message.empty()) {
      EXPECT_EQ(e.Message, c.message) << c.token;
    }
  }
  EXPECT_TRUE(connError(svc->ReadIntent(ctx, O, "tok-type", kConnOwn)).Message.starts_with("the signed link does not read: "));
  peer_->Intent({{"token", "tok-corrupt"}, {"payload", week}, {"key_id", "k1"}, {"corrupt", true}});
  EXPECT_EQ(connError(svc->ReadIntent(ctx, O, "tok-corrupt", kConnOwn)).Code, "store_signature_invalid");
  EXPECT_EQ(connError(svc->ReadIntent(ctx, O, "tok-missing", kConnOwn)).Code, "intent_unknown");

  auto link = svc->ReadIntent(ctx, O, "tok-week", kConnOwn);
  ASSERT_TRUE(link) << link.error().message();
  svc->RememberRequest(ctx, O, link->TokenID, 31, link->ExpiresAt);
  auto review = svc->HoldFor(O, "tok-week", *link, 7, svc->RequestFor(ctx, O, link->TokenID));
  ASSERT_TRUE(review);
  EXPECT_EQ(review->RequestID, 31);
  EXPECT_EQ(connError(svc->Take(review->Handle, 8)).Code, "intent_session_unknown");
  auto taken = svc->Take(review->Handle, 7);
  ASSERT_TRUE(taken) << taken.error().message();

  svc->Finish(ctx, *taken, "installed", 7);
  json used = json::parse(state->rows.at("intent:" + O + "/00000000000000a1"));
  EXPECT_EQ(used["result"], "installed");
  json source = json::parse(state->rows.at("source:notes"));
  EXPECT_EQ(source["store"], O);
  EXPECT_EQ(source["repo"], "acme/notes");
  EXPECT_EQ(svc->InstalledFrom(ctx, "notes").value(), O);
  EXPECT_EQ(svc->StorageInstalledFrom(ctx, "notes").value(), "");
  json completions = peer_->Control("GET", "/_peer/completions");
  ASSERT_EQ(completions.size(), 1u);
  EXPECT_EQ(completions[0]["token"], "tok-week");
  EXPECT_EQ(json::parse(completions[0]["body"].get<std::string>()),
            json({{"instance_id", svc->InstanceID(ctx).value()}, {"result", "installed"}}));
  EXPECT_TRUE(svc->InstanceID(ctx).value().starts_with("tv-"));
  EXPECT_EQ(state->audits.back().Action, "app_store.install");
  EXPECT_EQ(state->audits.back().TargetType, "app_plugin");

  // The same link again: the store would still answer it, this instance refuses.
  peer_->Intent({{"token", "tok-week"}, {"payload", week}, {"key_id", "k1"}});
  Error again = connError(svc->ReadIntent(ctx, O, "tok-week", kConnOwn));
  EXPECT_EQ(again.Code, "intent_used");
  EXPECT_EQ(again.Message, "this install link was already used here (installed, " + base::FormatRFC3339(now) + ")");

  // A store that cannot be told: the link is still marked, the warning logged.
  json other = linkFor(O, "00000000000000b1", now + std::chrono::hours(1));
  peer_->Intent({{"token", "tok-cancel"}, {"payload", other}, {"key_id", "k1"}});
  auto l2 = svc->ReadIntent(ctx, O, "tok-cancel", kConnOwn);
  ASSERT_TRUE(l2) << l2.error().message();
  auto p2 = svc->Hold(O, "tok-cancel", *l2, 7).value();
  peer_->Fault("complete", {{"status", 500}});
  svc->Finish(ctx, svc->Take(p2.Handle, 7).value(), "cancelled", 7);
  peer_->Fault("complete", nullptr);
  EXPECT_NE(log.all().find("app-store: the store was not told how the install link ended"), std::string::npos);
  EXPECT_EQ(state->audits.back().Action, "app_store.cancel");
  // The store took the completion after all; published again, the link is
  // still refused here.
  peer_->Intent({{"token", "tok-cancel"}, {"payload", other}, {"key_id", "k1"}});
  Error cancelled = connError(svc->ReadIntent(ctx, O, "tok-cancel", kConnOwn));
  EXPECT_EQ(cancelled.Code, "intent_used");
  EXPECT_NE(cancelled.Message.find("(cancelled, "), std::string::npos);
}

}  // namespace
}  // namespace tavmo::appstore
