#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "content/appstore/canonical.h"
#include "content/appstore/connection.h"
#include "content/appstore/error.h"
#include "content/appstore/intent.h"
#include "content/appstore/service.h"
#include "content/appstore/state_testkit.h"
#include "lib/crypto/ed25519.h"
#include "lib/json/json.h"

namespace tavmo::appstore {
namespace {

using nlohmann::json;

const std::string kStore = "https://store.test";
const std::string kOwn = "https://tavmo.test";

base::Time at(const char* text) { return base::ParseRFC3339(text).value(); }
const base::Time kNow = at("2026-12-30T12:00:00Z");

Error errorOf(const base::Status& st) {
  if (st) return Error{"(no error)", "", {}};
  const Error* e = AsStoreError(st.error());
  return e ? *e : Error{"(not a store error)", st.error().message(), {}};
}
template <class T>
Error errorOf(const base::Result<T>& r) {
  return r ? Error{"(no error)", "", {}} : errorOf(base::Status(base::Fail(r.error())));
}

// A link every check passes.
Intent goodLink() {
  Intent l;
  l.Store = kStore;
  l.TokenID = "0123456789abcdef";
  l.App = "notes";
  l.Kind = "app";
  l.Version = "1.2.0";
  l.Repo = "acme/notes";
  l.Ref = "v1.2.0";
  l.Commit = std::string(40, 'a');
  l.ManifestSHA256 = std::string(64, 'b');
  l.Permissions = {"files:read"};
  l.ExpiresAt = kNow + std::chrono::hours(1);
  l.TavmoOrigin = kOwn;
  return l;
}

Intent storageLink() {
  Intent l = goodLink();
  l.Kind = "storage";
  l.FeedURL = "https://feeds.test/tavmo-storage.json";
  l.Binaries["linux/amd64"] = IntentBuild{"https://feeds.test/a", std::string(64, 'c'), 10, ""};
  l.Binaries["linux/arm64"] = IntentBuild{"https://feeds.test/b", std::string(64, 'd'), 10, ""};
  return l;
}

TEST(InstallLink, ValidateRefusesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Intent&)> change;
    std::string code, message;
    std::string own = kOwn;
  };
  const std::vector<Case> cases = {
      {"good", [](Intent&) {}, "(no error)", ""},
      {"store written otherwise", [](Intent& l) { l.Store = "HTTPS://Store.Test:443/"; }, "(no error)", ""},
      {"other store", [](Intent& l) { l.Store = "https://other.test"; }, "intent_invalid",
       "the link was signed for the store \"https://other.test\", not for https://store.test"},
      {"store first", [](Intent& l) { l.Store = ""; l.App = ""; }, "intent_invalid",
       "the link was signed for the store \"\", not for https://store.test"},
      {"no token id", [](Intent& l) { l.TokenID = " "; }, "intent_invalid", "the link has no token_id"},
      {"no app", [](Intent& l) { l.App = ""; }, "intent_invalid", "the link names no app"},
      {"no version", [](Intent& l) { l.Version = ""; }, "intent_invalid", "the link names no version"},
      {"repo", [](Intent& l) { l.Repo = "acme"; }, "intent_invalid", "the link's repository \"acme\" is not owner/name"},
      {"no ref", [](Intent& l) { l.Ref = ""; }, "intent_invalid", "the link names no ref (the release tag)"},
      {"short commit", [](Intent& l) { l.Commit = "abc123"; }, "intent_invalid",
       "the link names no commit (the full id of the commit the store approved), got \"abc123\""},
      {"64-digit commit", [](Intent& l) { l.Commit = std::string(64, 'e'); }, "(no error)", ""},
      {"upper manifest", [](Intent& l) { l.ManifestSHA256 = std::string(64, 'B'); }, "intent_invalid",
       "the link does not pin the manifest (manifest_sha256, a lower-case SHA-256)"},
      {"no expiry", [](Intent& l) { l.ExpiresAt = base::kZeroTime; }, "intent_invalid", "the link has no expires_at"},
      {"no origin", [](Intent& l) { l.TavmoOrigin = ""; }, "intent_invalid",
       "the link does not name the tavmo it was made for (tavmo_origin)"},
      {"origin with a path", [](Intent& l) { l.TavmoOrigin = "https://tavmo.test/app"; }, "intent_invalid",
       "a tavmo is named by its origin alone (scheme, host, port), not \"https://tavmo.test/app\""},
      {"origin with port 443", [](Intent& l) { l.TavmoOrigin = "https://TAVMO.test:443"; }, "(no error)", ""},
      {"other instance", [](Intent& l) { l.TavmoOrigin = "https://other.test"; }, "intent_wrong_instance",
       "this install link was made for https://other.test, not for this tavmo (https://tavmo.test); open the "
       "store's Install again from this tavmo"},
      {"own origin unknown", [](Intent&) {}, "intent_wrong_instance",
       "this install link was made for https://tavmo.test, not for this tavmo (); open the store's Install again "
       "from this tavmo",
       ""},
      {"empty kind", [](Intent& l) { l.Kind = ""; }, "intent_invalid",
       "the link is for a \"\"; tavmo installs apps, language packs and storage plugins from a store"},
      {"theme kind", [](Intent& l) { l.Kind = "theme"; }, "intent_invalid",
       "the link is for a \"theme\"; tavmo installs apps, language packs and storage plugins from a store"},
      {"language pack", [](Intent& l) { l.Kind = "language_pack"; }, "(no error)", ""},
      {"storage without feed", [](Intent& l) { l.Kind = "storage"; }, "intent_invalid",
       "the link names no feed (feed_url, an https address)"},
      {"bad wasm pin", [](Intent& l) { l.WasmSHA256 = "xyz"; }, "intent_invalid",
       "a pinned hash in the link is not a lower-case SHA-256"},
      {"bad ui pin", [](Intent& l) { l.UISHA256 = std::string(64, 'F'); }, "intent_invalid",
       "a pinned hash in the link is not a lower-case SHA-256"},
      {"exactly seven days", [](Intent& l) { l.ExpiresAt = kNow + std::chrono::seconds(604800); }, "(no error)", ""},
      {"seven days and a second", [](Intent& l) { l.ExpiresAt = kNow + std::chrono::seconds(604801); },
       "intent_invalid",
       "the link says it lives until 2027-01-06T12:00:01Z, longer than a store's install link may"},
      {"expires now", [](Intent& l) { l.ExpiresAt = kNow; }, "intent_expired",
       "this install link expired at 2026-12-30T12:00:00Z"},
      {"expired", [](Intent& l) { l.ExpiresAt = kNow - std::chrono::hours(2); }, "intent_expired",
       "this install link expired at 2026-12-30T10:00:00Z"},
  };
  for (const Case& c : cases) {
    Intent l = goodLink();
    c.change(l);
    Error e = errorOf(l.validate(kStore, c.own, kNow));
    EXPECT_EQ(e.Code, c.code) << c.name << ": " << e.Message;
    EXPECT_EQ(e.Message, c.message) << c.name;
  }
  Intent other = goodLink();
  other.TavmoOrigin = "https://other.test";
  Error wrong = errorOf(other.validate(kStore, kOwn, kNow));
  EXPECT_EQ(wrong.Detail, (std::map<std::string, std::string>{{"tavmo_origin", "\"https://other.test\""},
                                                              {"this_tavmo", "\"https://tavmo.test\""}}));
}

TEST(InstallLink, StorageLinks) {
  struct Case {
    const char* name;
    std::function<void(Intent&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"good", [](Intent&) {}, ""},
      {"feed over http", [](Intent& l) { l.FeedURL = "http://feeds.test/x"; }, "the link names no feed (feed_url, an https address)"},
      {"feed too short", [](Intent& l) { l.FeedURL = " https:/ "; }, "the link names no feed (feed_url, an https address)"},
      {"no builds", [](Intent& l) { l.Binaries.clear(); }, "the link names no build"},
      {"upper-case hash", [](Intent& l) { l.Binaries["linux/arm64"].SHA256 = std::string(64, 'D'); },
       "the linux/arm64 build in the link is not pinned by a lower-case SHA-256"},
      {"build over http", [](Intent& l) { l.Binaries["linux/amd64"].URL = "http://feeds.test/a"; },
       "the linux/amd64 build in the link is not an https address"},
  };
  for (const Case& c : cases) {
    Intent l = storageLink();
    c.change(l);
    Error e = errorOf(l.validateStorage());
    EXPECT_EQ(e.Message, c.message) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(e.Code, "intent_invalid") << c.name;
    }
    EXPECT_EQ(errorOf(l.validate(kStore, kOwn, kNow)).Message, c.message) << c.name;
  }
  EXPECT_TRUE(storageLink().IsStorage());
  EXPECT_FALSE(goodLink().IsStorage());
}

TEST(InstallLink, LinksReadFromJSON) {
  json j = json::parse(R"({"store":"https://store.test","token_id":"0123456789abcdef","app":"s3x","kind":"storage",
    "version":"2.0.0","repo":"a/b","ref":"v2","commit":")" + std::string(40, '1') + R"(","manifest_sha256":")" +
                       std::string(64, '2') + R"(","permissions":["net"],"tavmo_range":">=1","expires_at":
    "2026-12-30T13:00:00Z","tavmo_origin":"https://tavmo.test","feed_url":"https://f.test/feed.json",
    "binaries":{"linux/amd64":{"url":"https://f.test/x","sha256":")" + std::string(64, '3') +
                       R"(","size":5,"sig":"ab"}},"conformance":{"passed":true}})");
  auto l = ::tavmo::json::As<Intent>(j);
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->Binaries.at("linux/amd64").Size, 5);
  EXPECT_EQ(json::parse(l->Conformance), json({{"passed", true}}));
  EXPECT_EQ(l->ExpiresAt, at("2026-12-30T13:00:00Z"));
  EXPECT_TRUE(l->validate(kStore, kOwn, kNow));
  for (const char* bad : {R"({"app":5})", R"({"permissions":"all"})", R"({"expires_at":"tomorrow"})",
                          R"({"binaries":["x"]})"}) {
    EXPECT_FALSE(::tavmo::json::As<Intent>(json::parse(bad))) << bad;
  }
}

TEST(InstallLink, PinsAndPermissions) {
  EXPECT_EQ(normalizePerms({" http:API.Example.COM ", "files:read", "", "ui", "ui:panel", "files:read",
                            "thumbnail:png", "files:co-edit", "office-engine", "files:e2e-plaintext", "ui-net:x",
                            "ui-viewer:y", "ui-new:z", "HTTP:Keep", "uix"}),
            (std::vector<std::string>{"HTTP:Keep", "files:read", "http:api.example.com", "uix"}));

  const std::string manifest = R"({"name":"notes","version":"1.2.0"})";
  Intent l = goodLink();
  l.ManifestSHA256 = sha256Hex(manifest);
  l.WasmSHA256 = std::string(64, 'a');
  l.Permissions = {"http:api.example.com", "files:read", "ui:sidebar"};
  Source s;
  s.ManifestBytes = manifest;
  s.Name = "notes";
  s.Version = "1.2.0";
  s.Kind = "app";
  s.WasmSHA256 = std::string(64, 'A');
  s.DeclaredPermissions = {"files:read", " http:API.example.com", "files:read"};
  EXPECT_TRUE(ComparePins(l, s));

  // No interface served while the link pins one.
  l.UISHA256 = std::string(64, 'f');
  Error e = errorOf(ComparePins(l, s));
  EXPECT_EQ(e.Code, "intent_pin_mismatch");
  EXPECT_EQ(e.Message, "what the repository serves is not what the store approved; nothing was installed");
  EXPECT_EQ(json::parse(e.Detail.at("mismatches")),
            json::parse(R"([{"field":"ui_sha256","link":")" + std::string(64, 'f') + R"(","source":""}])"));

  // Every pin at once, in the order they are compared.
  Source other;
  other.ManifestBytes = "{}";
  other.Name = "notes2";
  other.Version = "1.3.0";
  other.Kind = "language_pack";
  other.DeclaredPermissions = {"files:write"};
  std::vector<std::string> fields;
  for (const auto& m : json::parse(errorOf(ComparePins(l, other)).Detail.at("mismatches"))) fields.push_back(m["field"]);
  EXPECT_EQ(fields, (std::vector<std::string>{"app", "version", "kind", "manifest_sha256", "wasm_sha256", "ui_sha256",
                                              "permissions"}));
  auto perm = json::parse(errorOf(ComparePins(l, other)).Detail.at("mismatches")).back();
  EXPECT_EQ(perm["link"], "files:read,http:api.example.com");
  EXPECT_EQ(perm["source"], "files:write");
  // A source without a kind is not compared on it.
  other = s;
  other.Kind = "";
  l.UISHA256 = "";
  EXPECT_TRUE(ComparePins(l, other));
}

// The service over a state table in memory and a clock the test moves.
struct rig {
  std::shared_ptr<MemoryState> state = std::make_shared<MemoryState>();
  base::Time now = kNow;
  std::shared_ptr<Service> svc;
  rig() {
    Options o;
    o.Store = state;
    o.Client = NewClient(true, "tavmo/test");
    o.Now = [this] { return now; };
    svc = New(o);
  }
};

TEST(InstallReviews, BoundToTheirOwnerAndTheirHour) {
  rig r;
  Intent l = goodLink();
  l.ExpiresAt = kNow + std::chrono::hours(5);
  auto p = r.svc->HoldFor(kStore, "tok-12345", l, 7, 42);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->Handle.size(), 32u);
  EXPECT_EQ(p->Handle, base::ToLower(p->Handle));
  EXPECT_EQ(p->RequestID, 42);
  EXPECT_NE(r.svc->Hold(kStore, "tok-12345", l, 7).value().Handle, p->Handle);

  Error other = errorOf(r.svc->Take(p->Handle, 8));
  EXPECT_EQ(other.Code, "intent_session_unknown");
  EXPECT_EQ(other.Message, "this review is no longer open; open the store's install link again");
  EXPECT_EQ(errorOf(r.svc->Pending(p->Handle, 8)).Code, "intent_session_unknown");
  ASSERT_TRUE(r.svc->Pending(p->Handle, 7));
  auto taken = r.svc->Take(p->Handle, 7);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->Token, "tok-12345");
  EXPECT_EQ(errorOf(r.svc->Take(p->Handle, 7)).Code, "intent_session_unknown");
  r.svc->PutBack(*taken);
  ASSERT_TRUE(r.svc->Pending(p->Handle, 7));

  // 59 minutes on it is still open; 61 minutes on it is gone though the
  // link still lives.
  r.now = kNow + std::chrono::minutes(59);
  ASSERT_TRUE(r.svc->Pending(p->Handle, 7));
  r.now = kNow + std::chrono::minutes(61);
  EXPECT_EQ(errorOf(r.svc->Take(p->Handle, 7)).Code, "intent_session_unknown");

  // A review ends with its link, and one put back after its link ran out
  // is gone at once.
  r.now = kNow;
  l.ExpiresAt = kNow + std::chrono::minutes(10);
  auto q = r.svc->Hold(kStore, "tok-2", l, 7).value();
  auto qt = r.svc->Take(q.Handle, 7).value();
  r.now = kNow + std::chrono::minutes(10);
  r.svc->PutBack(qt);
  r.now = kNow;
  EXPECT_EQ(errorOf(r.svc->Pending(q.Handle, 7)).Code, "intent_session_unknown");
  auto d = r.svc->Hold(kStore, "tok-3", l, 7).value();
  r.svc->Drop(d.Handle);
  EXPECT_EQ(errorOf(r.svc->Pending(d.Handle, 7)).Code, "intent_session_unknown");
}

TEST(InstallReviews, UsedLinksAndRequestLinksArePruned) {
  rig r;
  auto ctx = base::Background();
  json old = {{"result", "installed"}, {"app", "a"}, {"version", "1"}, {"at", "2026-10-01T00:00:00Z"},
              {"expires", base::FormatRFC3339(kNow - std::chrono::hours(24 * 31))}};
  json recent = old;
  recent["expires"] = base::FormatRFC3339(kNow - std::chrono::hours(24 * 29));
  r.state->rows["intent:" + kStore + "/old"] = old.dump();
  r.state->rows["intent:" + kStore + "/recent"] = recent.dump();
  r.state->rows["intent:" + kStore + "/unreadable"] = "{";
  ASSERT_TRUE(r.svc->RememberRequest(ctx, kStore, "aaaaaaaaaaaaaaaa", 11, kNow - std::chrono::hours(24 * 31)));
  ASSERT_TRUE(r.svc->RememberRequest(ctx, kStore, "bbbbbbbbbbbbbbbb", 12, kNow - std::chrono::hours(24 * 29)));
  r.state->rows["reqlink:" + kStore + "/cccccccccccccccc"] = R"({"request_id":13})";
  EXPECT_EQ(r.svc->RequestFor(ctx, kStore, "aaaaaaaaaaaaaaaa"), 11);
  EXPECT_EQ(r.svc->RequestFor(ctx, kStore, "dddddddddddddddd"), 0);

  Intent l = goodLink();
  r.svc->markUsed(ctx, kStore, l, "cancelled");
  EXPECT_FALSE(r.state->rows.contains("intent:" + kStore + "/old"));
  EXPECT_TRUE(r.state->rows.contains("intent:" + kStore + "/recent"));
  EXPECT_TRUE(r.state->rows.contains("intent:" + kStore + "/unreadable"));
  EXPECT_EQ(r.svc->RequestFor(ctx, kStore, "aaaaaaaaaaaaaaaa"), 0);
  EXPECT_EQ(r.svc->RequestFor(ctx, kStore, "bbbbbbbbbbbbbbbb"), 12);
  EXPECT_EQ(r.svc->RequestFor(ctx, kStore, "cccccccccccccccc"), 13);
  auto used = r.svc->intentUsed(ctx, kStore, l.TokenID);
  ASSERT_TRUE(used && *used);
  EXPECT_EQ((*used)->Result, "cancelled");
  EXPECT_EQ((*used)->At, kNow);
  EXPECT_EQ((*used)->Expires, l.ExpiresAt);
}

TEST(SignedRequests, TheTextAndItsSignature) {
  EXPECT_EQ(RequestText("DELETE", "/v1/instances/x/connection", "x", "fp", "1700000000", "n", ""),
            "TAPPS-INSTANCE-REQUEST-1\nDELETE\n/v1/instances/x/connection\nx\nfp\n1700000000\nn\n"
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto key = crypto::Ed25519FromSeed(std::string(32, '\x07')).value();
  const std::string body = R"({"app":"notes"})";
  auto h = SignRequest(key.view(), "post", "/v1/instances/u/intents", "u", body, at("2026-12-30T12:00:00.9Z"));
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->size(), 5u);
  EXPECT_EQ(h->at("Tapps-Instance"), "u");
  EXPECT_EQ(h->at("Tapps-Key"), sha256Hex(key.view().substr(32)));
  EXPECT_EQ(h->at("Tapps-Timestamp"), "1798632000");
  EXPECT_EQ(h->at("Tapps-Nonce").size(), 24u);
  EXPECT_EQ(h->at("Tapps-Signature").size(), 128u);
  std::string text = RequestText("POST", "/v1/instances/u/intents", "u", h->at("Tapps-Key"), "1798632000",
                                 h->at("Tapps-Nonce"), body);
  auto sig = base::HexDecode(h->at("Tapps-Signature")).value();
  EXPECT_EQ(crypto::Ed25519Verify(key.view().substr(32), sha256Hex(text), sig), true);
  EXPECT_EQ(crypto::Ed25519Verify(key.view().substr(32), text, sig), false);
  auto again = SignRequest(key.view(), "POST", "/p", "u", body, at("2026-12-30T12:00:00Z")).value();
  EXPECT_EQ(again.at("Tapps-Timestamp"), h->at("Tapps-Timestamp"));
  EXPECT_NE(again.at("Tapps-Nonce"), h->at("Tapps-Nonce"));
  EXPECT_FALSE(SignRequest(key.view().substr(0, 32), "POST", "/p", "u", "", kNow));
}

TEST(Connections, RecordsAndViews) {
  connection c{"https://s.test", "0a1b2c3d-0000-4000-8000-000000000000", std::string(64, 'f'), "enc:v1:xx",
               at("2026-12-30T12:00:00Z"), std::nullopt, ""};
  json j = c;
  EXPECT_FALSE(j.contains("connected_by"));
  EXPECT_FALSE(j.contains("connected_by_name"));
  EXPECT_EQ(::tavmo::json::As<connection>(j).value().KeySealed, "enc:v1:xx");
  ConnectionView cv;
  cv.Store = "https://s.test";
  json v = cv;
  EXPECT_EQ(v, json({{"store", "https://s.test"}, {"connected", false}, {"connected_at", "0001-01-01T00:00:00Z"}}));

  rig r;
  auto ctx = base::Background();
  auto none = r.svc->Connection(ctx, "https://s.test");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Connected);
  EXPECT_FALSE(r.svc->Connected(ctx, "https://s.test"));
  r.state->rows["conn:https://s.test"] = json(c).dump();
  EXPECT_TRUE(r.svc->Connected(ctx, "https://s.test"));
  EXPECT_EQ(r.svc->Connection(ctx, "https://s.test").value().InstanceID, c.InstanceID);
  // Without a secret box the seed does not open, and nothing is asked of the store.
  Error e = errorOf(r.svc->RequestIntent(ctx, "https://s.test", "notes", "", 1));
  EXPECT_EQ(e.Code, "store_trust_required");
  Error k = errorOf(r.svc->privateKey(c));
  EXPECT_EQ(k.Code, "store_not_connected");
  EXPECT_EQ(k.Message, "this tavmo's key for https://s.test does not open (TAVMO_SECRET_KEY changed?); connect it again");
  Error code = errorOf(r.svc->Connect(ctx, "https://s.test", "tvc_" + std::string(42, 'a'), kOwn, 1, "ann"));
  EXPECT_EQ(code.Code, "store_connect_code_invalid");
  Error nokey = errorOf(r.svc->Connect(ctx, "https://s.test", " tvc_" + std::string(43, 'a') + " ", kOwn, 1, "ann"));
  EXPECT_EQ(nokey.Code, "store_not_connected");
  EXPECT_EQ(nokey.Message, "a store connection's key is kept encrypted, and this installation has no TAVMO_SECRET_KEY");
}

}  // namespace
}  // namespace tavmo::appstore
