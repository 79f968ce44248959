// The app store client against the project's test app store
// (scripts/store-peer-private.sh): the canonical form cross-checked with
// the peer's own on generated documents, the store's keys and what the
// client refuses of them (redirects, answers over their limit, statuses,
// repeated ids), the outbound guard before and at connection time, TLS
// trust, a frozen store, install links signed by the peer's keys and
// verified here, completions, the build keys two stores publish, and the
// trust of stores as the peer's keys change.
//
// test-peer: store
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/strings.h"
#include "content/appstore/buildkeys.h"
#include "content/appstore/canonical.h"
#include "content/appstore/client.h"
#include "content/appstore/error.h"
#include "content/appstore/service.h"
#include "content/appstore/signed.h"
#include "content/appstore/state_testkit.h"
#include "content/appstore/trust.h"
#include "catalogue/model/apps.h"
#include "lib/http/headers.h"
#include "support/store_suite.h"

namespace tavmo::appstore {
namespace {

using nlohmann::json;

// The store error of a result that must have failed.
template <class T>
Error storeError(const base::Result<T>& r) {
  if (r) return Error{"(no error)", "", {}};
  const Error* e = AsStoreError(r.error());
  return e ? *e : Error{"(not a store error)", r.error().message(), {}};
}

// The client trusts the peer's CA through SSL_CERT_FILE, as a development
// install would.
class AppStoreClientPeer : public testproc::StoreSuite<::testing::Test> {
 protected:
  static void SetUpTestSuite() {
    StoreSuite::SetUpTestSuite();
    if (peer_->skip().empty()) client_ = NewClient(true, "tavmo/test");
  }
  static void TearDownTestSuite() {
    client_.reset();
    StoreSuite::TearDownTestSuite();
  }
  static const Client& client() { return *client_; }
  // The paths the peer was asked for, in order.
  static std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : peer_->Requests()) out.push_back(r["path"]);
    return out;
  }

  static inline std::shared_ptr<Client> client_;
  const base::Context ctx = base::Background();
};


// A random JSON text: white space between tokens, numbers in many
// spellings, strings with every kind of escape and raw UTF-8, keys that
// sometimes repeat, and now and then a fault (a stray byte that is not
// UTF-8, a second value).
class docMaker {
 public:
  explicit docMaker(uint32_t seed) : rng_(seed) {}

  std::string Document() {
    std::string out = blanks() + value(0) + blanks();
    int fault = pick(40);
    if (fault == 0) out.insert(pick(int(out.size()) + 1), "\xC3");
    if (fault == 1) out += " 1";
    return out;
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::string blanks() {
    static const char* kBlanks[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
    return kBlanks[pick(7)];
  }
  std::string number() {
    static const char* kForms[] = {"0", "-0", "1", "1.0", "1e5", "1E+05", "-3.25e-7", "100000", "0.5", "12345678901234567890"};
    if (pick(3) == 0) return std::to_string(pick(100000) - 50000);
    return kForms[pick(10)];
  }
  std::string string() {
    static const char* kPieces[] = {"a", "Z", "key", " ", "\\n", "\\t", "\\b", "\\f", "\\r", "\\\"", "\\\\", "\\/",
                                    "\\u00e9", "\\u001f", "\\u0000", "\\u007f", "\\ud83d\\ude00", "\\ud800", "\\uDC00x",
                                    "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x7F", "/", "B", "\\u0041"};
    std::string s = "\"";
    for (int i = pick(6); i > 0; i--) s += kPieces[pick(26)];
    return s + "\"";
  }
  std::string value(int depth) {
    int kind = depth > 3 ? pick(4) : pick(7);
    switch (kind) {
      case 0: return std::vector<std::string>{"null", "true", "false"}[pick(3)];
      case 1: return number();
      case 2:
      case 3: return string();
      case 4: {
        std::string out = "[" + blanks();
        for (int i = pick(4); i > 0; i--) out += value(depth + 1) + blanks() + (i > 1 ? "," + blanks() : "");
        return out + "]";
      }
      default: {
        std::string out = "{" + blanks();
        std::vector<std::string> keys;
        for (int i = pick(5); i > 0; i--) {
          std::string k = (!keys.empty() && pick(25) == 0) ? keys[pick(int(keys.size()))] : string();
          keys.push_back(k);
          out += k + blanks() + ":" + blanks() + value(depth + 1) + blanks() + (i > 1 ? "," + blanks() : "");
        }
        return out + "}";
      }
    }
  }
  std::mt19937 rng_;
};

TEST_F(AppStoreClientPeer, CanonicalFormAgreesWithThePeers) {
  const uint32_t seed = 20261229;
  docMaker maker(seed);
  std::vector<std::string> docs{"{\"b\":1,\"a\":[true,null,\"\\u00e9\"]}", "{\"a\":1,\"a\":1}", "1.0", "1",
                                "{\"B\":1,\"a\":2,\"\\u00e9\":3,\"z\":4}"};
  while (docs.size() < 1000) docs.push_back(maker.Document());
  json batch = {{"documents", json::array()}};
  for (const auto& d : docs) batch["documents"].push_back(base::Base64Encode(d));
  json answer = peer_->Control("POST", "/_peer/canon", batch);
  ASSERT_TRUE(answer.is_object()) << "the peer did not answer the batch";
  ASSERT_EQ(answer["results"].size(), docs.size());
  int refused = 0;
  for (size_t i = 0; i < docs.size(); i++) {
    const json& theirs = answer["results"][i];
    auto ours = Canonical(docs[i]);
    if (ours) {
      ASSERT_TRUE(theirs.contains("canonical")) << "document " << i << " (seed " << seed << "): " << docs[i]
                                                << "\nthe peer refused it: " << theirs.dump();
      EXPECT_EQ(*ours, base::Base64Decode(theirs["canonical"].get<std::string>()).value())
          << "document " << i << ": " << docs[i];
    } else {
      refused++;
      EXPECT_TRUE(theirs.contains("error")) << "document " << i << ": " << docs[i] << "\nwe refused it: "
                                            << ours.error().message();
    }
  }
  // The case from the protocol's rules, byte for byte.
  EXPECT_EQ(Canonical(docs[0]).value(), "{\"a\":[true,null,\"\xC3\xA9\"],\"b\":1}");
  EXPECT_EQ(Canonical(docs[1]).error().message(), "not canonical JSON material: duplicated key \"a\"");
  EXPECT_NE(PayloadSHA256(docs[2]).value(), PayloadSHA256(docs[3]).value());
  // The generator makes both kinds.
  EXPECT_GT(refused, 10);
  EXPECT_LT(refused, 500);
}

TEST_F(AppStoreClientPeer, KeysOfTheStore) {
  json made = peer_->Keys({{{"id", "k1"}, {"use", "index"}, {"status", "active"}},
                           {{"id", "k2"}, {"use", "index"}, {"status", "next"}, {"form", "base64"}},
                           {{"id", "a1"}, {"use", "artifact"}, {"form", "HEX"}}});
  ASSERT_TRUE(made.is_object());
  auto set = client().Keys(ctx, peer_->origin());
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_EQ(set->Keys.size(), 3u);
  EXPECT_EQ(set->Keys[0].ID, "k1");
  EXPECT_EQ(set->Keys[0].Status, "active");
  EXPECT_EQ(set->Keys[1].PublicKey().value(), base::HexDecode(made["keys"][1]["public_hex"].get<std::string>()).value());
  EXPECT_EQ(set->Keys[2].Fingerprint(), sha256Hex(base::HexDecode(made["keys"][2]["public_hex"].get<std::string>()).value()));
  EXPECT_EQ(set->Keys[1].Status, "next");
  EXPECT_EQ(set->Keys[2].Status, "");

  auto reqs = peer_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["path"], "/v1/keys.json");
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/json");
  EXPECT_EQ(reqs[0]["headers"]["user-agent"], "tavmo/test");
  EXPECT_FALSE(reqs[0]["headers"].contains("content-type"));
}

// What the one request routine makes of the store's answers, through the
// keys call.
TEST_F(AppStoreClientPeer, AnswersTheClientRefuses) {
  peer_->Keys({{{"id", "k1"}, {"use", "index"}}});
  const std::string redirect =
      "the store answered 302, a redirect; a store's API is answered at its own address and tavmo does not follow it "
      "elsewhere";
  struct Case {
    const char* name;
    json fault;
    std::string code, message;  // code "" when the keys read
  } cases[] = {
      {"404", {{"status", 404}}, "store_bad_answer", "the store answered 404 for its keys"},
      {"500", {{"status", 500}}, "store_bad_answer", "the store answered 500 for its keys"},
      {"a repeated key id", {{"duplicate_id", true}}, "store_bad_answer",
       "the store's keys.json: key id \"k1\" appears twice"},
      {"a redirect", {{"redirect", "/v1/elsewhere.json"}}, "store_bad_answer", redirect},
      {"exactly the limit", {{"size", 65536}}, "", ""},
      {"one byte more", {{"size", 65537}}, "store_bad_answer", "the store's answer is larger than 65536 bytes"},
      {"no keys", {{"body", "{\"keys\":[]}"}}, "store_bad_answer", "the store's keys.json: the store publishes no keys"},
      {"not JSON", {{"body", "<html>"}}, "store_bad_answer", ""},
  };
  for (const Case& c : cases) {
    peer_->Fault("keys", c.fault);
    auto got = client().Keys(ctx, peer_->origin());
    if (c.code.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
      continue;
    }
    Error e = storeError(got);
    EXPECT_EQ(e.Code, c.code) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(e.Message, c.message) << c.name;
    }
  }
  EXPECT_TRUE(storeError(client().Keys(ctx, peer_->origin())).Message.starts_with("the store's keys.json does not read: "));
  // The redirect's target was never asked for.
  for (const auto& p : paths()) EXPECT_NE(p, "/v1/elsewhere.json");
  EXPECT_EQ(paths().size(), std::size(cases) + 1);
}

// The routine the signed calls of a connected instance use: a body, extra
// headers after the client's own (replacing them), and any status handed
// back for the caller to judge.
TEST_F(AppStoreClientPeer, OneRequestWithABodyAndHeaders) {
  http::Headers extra;
  extra.Set("x-tavmo-signature", "sig-text");
  extra.Set("accept", "application/vnd.store+json");
  auto a = client().doRaw(ctx, "POST", peer_->origin(), "/v1/instances/hello", std::string_view("{\"a\":1}"), &extra,
                          kIntentLimit);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->Status, 404);
  EXPECT_EQ(a->Body, "{\"error\":\"no such route\"}");
  nlohmann::ordered_json body = {{"z", 1}, {"a", 2}};
  auto b = client().doJSON(ctx, "POST", peer_->origin(), "/v1/instances/again", &body, kIntentLimit);
  ASSERT_TRUE(b) << b.error().message();
  auto reqs = peer_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["body"], "{\"a\":1}");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[0]["headers"]["accept"], "application/vnd.store+json");
  EXPECT_EQ(reqs[0]["headers"]["x-tavmo-signature"], "sig-text");
  EXPECT_EQ(reqs[1]["body"], "{\"z\":1,\"a\":2}");
  EXPECT_EQ(reqs[1]["headers"]["accept"], "application/json");
  EXPECT_EQ(storeError(client().doRaw(ctx, "GET", "ftp://x", "/v1/keys.json", std::nullopt, nullptr, kKeysLimit)).Message,
            "bad store address");
}

TEST_F(AppStoreClientPeer, TheGuardComesBeforeAnyConnection) {
  peer_->Keys({{{"id", "k1"}, {"use", "index"}}});
  auto guarded = NewClient(false, "tavmo/test");
  // An address literal the guard refuses: refused before dialling.
  Error literal = storeError(guarded->Keys(ctx, peer_->origin()));
  EXPECT_EQ(literal.Code, "store_invalid");
  EXPECT_EQ(literal.Message, "127.0.0.1 resolves to a private or local address; stores are reached at public addresses only");
  Error priv = storeError(guarded->Keys(ctx, "https://10.0.0.1"));
  EXPECT_EQ(priv.Code, "store_invalid");
  EXPECT_EQ(priv.Message, "10.0.0.1 resolves to a private or local address; stores are reached at public addresses only");
  // A name that resolves to a refused address: refused when it is dialled.
  Error name = storeError(guarded->Keys(ctx, "https://localhost:" + peer_->port()));
  EXPECT_EQ(name.Code, "store_invalid");
  EXPECT_NE(name.Message.find("localhost resolves to a private or local address"), std::string::npos) << name.Message;
  EXPECT_TRUE(peer_->Requests().empty());
  // Nothing reached the peer; the same store is read when loopback is allowed.
  EXPECT_TRUE(client().Keys(ctx, "https://localhost:" + peer_->port()));
}

TEST_F(AppStoreClientPeer, TheStoreMustBeTrusted) {
  peer_->Keys({{{"id", "k1"}, {"use", "index"}}});
  ::unsetenv("SSL_CERT_FILE");
  auto untrusting = NewClient(true, "tavmo/test");
  ::setenv("SSL_CERT_FILE", peer_->bundle().c_str(), 1);
  Error e = storeError(untrusting->Keys(ctx, peer_->origin()));
  EXPECT_EQ(e.Code, "store_unreachable");
  EXPECT_TRUE(e.Message.starts_with("the store could not be reached: ")) << e.Message;
  EXPECT_TRUE(peer_->Requests().empty());
}

TEST_F(AppStoreClientPeer, AFrozenStoreEndsWithTheCall) {
  peer_->Keys({{{"id", "k1"}, {"use", "index"}}});
  peer_->Fault("keys", {{"delay", 20}});
  auto [short_ctx, cancel] = base::WithTimeout(ctx, base::seconds(1));
  Error e = storeError(client().Keys(short_ctx, peer_->origin()));
  cancel();
  EXPECT_EQ(e.Code, "store_unreachable");
  EXPECT_TRUE(e.Message.starts_with("the store could not be reached: ")) << e.Message;
}

TEST_F(AppStoreClientPeer, InstallLinks) {
  peer_->Keys({{{"id", "k1"}, {"use", "index"}}});
  struct Refused {
    std::string token, code, message;
  } refused[] = {
      {"short", "intent_invalid", "the link's token is not one a store hands out"},
      {"abcdefg", "intent_invalid", "the link's token is not one a store hands out"},
      {"abcd/efgh", "intent_invalid", "the link's token is not one a store hands out"},
      {"unknown-token", "intent_unknown", "the store does not know this install link"},
  };
  for (const auto& r : refused) {
    Error e = storeError(client().Intent(ctx, peer_->origin(), r.token));
    EXPECT_EQ(e.Code, r.code) << r.token;
    EXPECT_EQ(e.Message, r.message) << r.token;
  }
  // Only the token of the store's form was asked for.
  EXPECT_EQ(paths(), (std::vector<std::string>{"/v1/install/unknown-token"}));

  peer_->Intent({{"token", "gone-token"}, {"status", 410}});
  EXPECT_EQ(storeError(client().Intent(ctx, peer_->origin(), "gone-token")).Code, "intent_gone");
  peer_->Intent({{"token", "broken-token"}, {"status", 500}});
  EXPECT_EQ(storeError(client().Intent(ctx, peer_->origin(), "broken-token")).Message,
            "the store answered 500 for the install link");
  peer_->Intent({{"token", "empty-token"}, {"envelope_text", "{\"payload\":{}}"}});
  Error empty = storeError(client().Intent(ctx, peer_->origin(), "empty-token"));
  EXPECT_EQ(empty.Code, "store_bad_answer");
  EXPECT_EQ(empty.Message, "not a signed answer: payload, key_id and signature are required");
}

// Links signed by the peer's keys, verified against the keys a trust
// decision would take from its key set.
TEST_F(AppStoreClientPeer, SignedLinksVerify) {
  peer_->Keys({{{"id", "k1"}, {"use", "index"}, {"status", "active"}},
               {{"id", "k2"}, {"use", "index"}, {"status", "next"}},
               {{"id", "k3"}, {"use", "index"}, {"form", "base64"}},
               {{"id", "a1"}, {"use", "artifact"}}});
  auto set = client().Keys(ctx, peer_->origin());
  ASSERT_TRUE(set) << set.error().message();
  const std::vector<Key> trusted = set->TrustedKeys();
  const json payload = {{"app", "notes"}, {"version", "1.2.0"}, {"label", "Not\u00e9s \u20ac"}, {"n", 1.5}};
  struct Case {
    const char* name;
    json link;
    const base::Sentinel* refusal;  // none: verifies
    std::string message;
  } cases[] = {
      {"active key", {{"payload", payload}, {"key_id", "k1"}}, nullptr, ""},
      {"hex signature", {{"payload", payload}, {"key_id", "k1"}, {"form", "hex"}}, nullptr, ""},
      {"a key published in Base64", {{"payload", payload}, {"key_id", "k3"}}, nullptr, ""},
      {"payload spelled loosely", {{"payload_text", "{ \"n\" : 1.0 ,\n \"a\":\"\\u00e9\" }"}, {"key_id", "k1"}}, nullptr, ""},
      {"next key", {{"payload", payload}, {"key_id", "k2"}}, &kErrKeyInactive,
       "signed by a key that is not active: key \"k2\" is \"next\""},
      {"one flipped byte", {{"payload", payload}, {"key_id", "k1"}, {"corrupt", true}}, &kErrBadSignature,
       "signature does not verify: signature invalid: does not verify against any trusted key"},
      {"signed by another key", {{"payload", payload}, {"key_id", "k1"}, {"sign_with", "k3"}}, &kErrBadSignature,
       "signature does not verify: signature invalid: does not verify against any trusted key"},
      {"artifact key", {{"payload", payload}, {"key_id", "a1"}}, &kErrUntrustedKey,
       "signed by a key this store was not trusted with (key_id \"a1\")"},
      {"not canonical material", {{"payload_text", "{\"a\":1,\"a\":2}"}, {"key_id", "k1"}}, &kErrBadSignature,
       "signature does not verify: not canonical JSON material: duplicated key \"a\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string token = "link-token-" + std::to_string(n++);
    json link = c.link;
    link["token"] = token;
    ASSERT_TRUE(peer_->Intent(link).is_object()) << c.name;
    auto env = client().Intent(ctx, peer_->origin(), token);
    ASSERT_TRUE(env) << c.name << ": " << env.error().message();
    auto st = Verify(&*env, trusted, "index");
    if (c.refusal == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
      continue;
    }
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(base::Is(st.error(), *c.refusal)) << c.name;
    EXPECT_EQ(st.error().message(), c.message) << c.name;
  }
}

TEST_F(AppStoreClientPeer, Completions) {
  peer_->Keys({{{"id", "k1"}, {"use", "index"}}});
  peer_->Intent({{"token", "done-token"}, {"payload", {{"app", "notes"}}}, {"key_id", "k1"}});
  ASSERT_TRUE(client().Intent(ctx, peer_->origin(), "done-token"));
  auto st = client().Complete(ctx, peer_->origin(), "done-token", "tv-0123456789abcdef0123456789abcdef", "installed");
  ASSERT_TRUE(st) << st.error().message();
  json done = peer_->Control("GET", "/_peer/completions");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["token"], "done-token");
  EXPECT_EQ(done[0]["body"], R"({"instance_id":"tv-0123456789abcdef0123456789abcdef","result":"installed"})");
  auto reqs = peer_->Requests();
  EXPECT_EQ(reqs.back()["method"], "POST");
  EXPECT_EQ(reqs.back()["path"], "/v1/install/done-token/complete");
  EXPECT_EQ(reqs.back()["headers"]["content-type"], "application/json");
  // The link is used now.
  EXPECT_EQ(storeError(client().Intent(ctx, peer_->origin(), "done-token")).Code, "intent_gone");

  peer_->Fault("complete", {{"status", 202}});
  EXPECT_TRUE(client().Complete(ctx, peer_->origin(), "done-token", "tv-x", "failed"));
  peer_->Fault("complete", {{"status", 500}});
  EXPECT_EQ(storeError(client().Complete(ctx, peer_->origin(), "done-token", "tv-x", "failed")).Message,
            "the store answered 500 to the completion");
}

// Two stores publish one artifact key: the build keys of both name it.
TEST_F(AppStoreClientPeer, BuildKeysOfTwoStores) {
  testproc::StorePeer second("client_second");
  if (!second.skip().empty()) GTEST_SKIP() << second.skip();
  const std::string seed(64, '7');
  json first = peer_->Keys({{{"id", "i1"}, {"use", "index"}},
                            {{"id", "a1"}, {"use", "artifact"}, {"status", "retired"}, {"seed", seed}}});
  second.Keys({{{"id", "i2"}, {"use", "index"}}, {{"id", "b7"}, {"use", "artifact"}, {"seed", seed}, {"form", "base64"}}});
  const std::string artifactHex = first["keys"][1]["public_hex"];

  // Each store has a CA of its own: the client trusts both.
  const std::filesystem::path both = second.dir() / "both.pem";
  std::ofstream(both) << testproc::ReadText(peer_->ca()) << testproc::ReadText(second.ca());
  ::setenv("SSL_CERT_FILE", both.c_str(), 1);
  auto bothClient = NewClient(true, "tavmo/test");
  ::setenv("SSL_CERT_FILE", peer_->bundle().c_str(), 1);

  auto state = std::make_shared<MemoryState>();
  Options o;
  o.Store = state;
  o.Client = bothClient;
  o.Loopback = true;
  auto svc = New(o);
  for (const testproc::StorePeer* p : {peer_, &second}) {
    auto set = bothClient->Keys(ctx, p->origin());
    ASSERT_TRUE(set) << set.error().message();
    svc->noteBuildKeys(ctx, p->origin(), &*set);
  }
  json rec = json::parse(state->rows.at("buildkeys:" + peer_->origin()));
  EXPECT_EQ(rec, json({{"origin", peer_->origin()}, {"keys", {artifactHex}}}));
  auto origins = BuildKeyStores(ctx, state.get(), base::HexDecode(artifactHex).value());
  ASSERT_TRUE(origins) << origins.error().message();
  std::vector<std::string> want{peer_->origin(), second.origin()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*origins, want);
  std::string indexHex = first["keys"][0]["public_hex"];
  EXPECT_TRUE(BuildKeyStores(ctx, state.get(), base::HexDecode(indexHex).value()).value().empty());
}


// A service over an in-memory state table and the peer.
struct trustRig {
  std::shared_ptr<MemoryState> state = std::make_shared<MemoryState>();
  std::shared_ptr<Service> svc;
  trustRig(std::shared_ptr<Client> client, std::vector<std::string> stores = {}, std::vector<std::string> keys = {}) {
    Options o;
    o.Store = state;
    o.Client = std::move(client);
    o.Loopback = true;
    o.ConfigStoresSet = !stores.empty();
    o.ConfigStores = std::move(stores);
    o.ConfigKeys = std::move(keys);
    svc = New(o);
  }
  // The state keys beginning with "trust:".
  std::vector<std::string> trustKeys() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : state->rows)
      if (k.starts_with("trust:")) out.push_back(k);
    return out;
  }
  json record(const std::string& origin) const { return json::parse(state->rows.at("trust:" + origin)); }
};

std::vector<std::string> detailLines(const Error& e) {
  auto it = e.Detail.find("fingerprints");
  return it == e.Detail.end() ? std::vector<std::string>{"(none)"} : json::parse(it->second).get<std::vector<std::string>>();
}

// "index:<id>:<fingerprint>" of a key the peer published.
std::string lineOf(const json& published, size_t i, const std::string& id) {
  Key k{id, "index", published["keys"][i]["public_hex"], ""};
  return "index:" + id + ":" + k.Fingerprint();
}

TEST_F(AppStoreClientPeer, TrustFollowsTheStoresKeys) {
  const std::string seed1(64, '1'), seed2(64, '2');
  json pub = peer_->Keys({{{"id", "k1"}, {"use", "index"}, {"status", "active"}, {"seed", seed1}},
                          {{"id", "a1"}, {"use", "artifact"}, {"seed", std::string(64, '9')}}});
  const std::string O = peer_->origin();
  const std::string k1 = lineOf(pub, 0, "k1");
  trustRig rig(client_);

  // Untrusted: without refresh nothing is asked of the store.
  Error plain = storeError(rig.svc->trustFor(ctx, O, false));
  EXPECT_EQ(plain.Code, "store_trust_required");
  EXPECT_EQ(plain.Message, "the store " + O + " is not trusted");
  EXPECT_TRUE(paths().empty());
  Error fresh = storeError(rig.svc->trustFor(ctx, O, true));
  EXPECT_EQ(fresh.Code, "store_trust_required");
  EXPECT_EQ(detailLines(fresh), std::vector<std::string>{k1});
  EXPECT_FALSE(fresh.Detail.contains("previous_keys"));
  EXPECT_EQ(rig.svc->TrustStatus(ctx, O), "");

  // Approvals with other lines write nothing.
  for (const auto& lines : std::vector<std::vector<std::string>>{
           {}, {"index:k1:" + std::string(64, '0')}, {k1, k1}, {k1 + "x"}, {"artifact" + k1.substr(5)}}) {
    Error e = storeError(rig.svc->Approve(ctx, O, lines, 7, "ann"));
    EXPECT_EQ(e.Code, "store_key_changed");
    EXPECT_EQ(e.Message, "the store's keys are not the ones you were shown; compare these and approve again");
    EXPECT_EQ(detailLines(e), std::vector<std::string>{k1});
  }
  EXPECT_TRUE(rig.trustKeys().empty());
  EXPECT_TRUE(rig.state->audits.empty());

  auto view = rig.svc->Approve(ctx, O, {k1}, 7, "ann");
  ASSERT_TRUE(view) << view.error().message();
  json jv = *view;
  EXPECT_EQ(jv["origin"], O);
  EXPECT_EQ(jv["source"], "admin");
  EXPECT_EQ(jv["approved_by_name"], "ann");
  EXPECT_EQ(jv["keys"], json::parse(R"([{"id":"k1","use":"index","status":"active","fingerprint":")" +
                                    k1.substr(9) + R"("}])"));
  json rec = rig.record(O);
  EXPECT_EQ(rec["approved_by"], 7);
  EXPECT_EQ(rec["updated_at"], "0001-01-01T00:00:00Z");
  ASSERT_EQ(rig.state->audits.size(), 1u);
  EXPECT_EQ(rig.state->audits[0].Action, "app_store.trust");
  EXPECT_EQ(json::parse(rig.state->audits[0].Metadata.text), json({{"store", O}, {"fingerprints", {k1}}}));
  EXPECT_EQ(json::parse(rig.state->rows.at("buildkeys:" + O))["keys"], json({pub["keys"][1]["public_hex"]}));
  EXPECT_EQ(rig.svc->TrustStatus(ctx, O), "admin");
  EXPECT_TRUE(rig.svc->trustFor(ctx, O, true));
  EXPECT_EQ(rig.record(O)["updated_at"], "0001-01-01T00:00:00Z");

  // A new key, even one only announced, needs a new approval.
  json pub2 = peer_->Keys({{{"id", "k1"}, {"use", "index"}, {"status", "active"}, {"seed", seed1}},
                           {{"id", "k2"}, {"use", "index"}, {"status", "next"}, {"seed", seed2}}});
  const std::string k2 = lineOf(pub2, 1, "k2");
  Error changed = storeError(rig.svc->trustFor(ctx, O, true));
  EXPECT_EQ(changed.Code, "store_key_changed");
  EXPECT_EQ(changed.Message,
            "this store's keys changed since it was trusted: compare the new fingerprints with what the store "
            "publishes and trust it again");
  EXPECT_EQ(detailLines(changed), (std::vector<std::string>{k1, k2}));
  EXPECT_EQ(json::parse(changed.Detail.at("previous_keys")).size(), 1u);
  EXPECT_EQ(rig.record(O)["keys"].size(), 1u);  // the record waits for an administrator
  // The lines in another order are the same keys.
  ASSERT_TRUE(rig.svc->Approve(ctx, O, {k2, k1}, 8, "bob"));
  ASSERT_EQ(rig.state->audits.size(), 2u);
  EXPECT_EQ(json::parse(rig.state->audits[1].Metadata.text)["previous_fingerprints"], json({k1}));

  // Retiring k1 and activating k2 keeps the trust without a new approval.
  peer_->Keys({{{"id", "k1"}, {"use", "index"}, {"status", "retired"}, {"seed", seed1}},
               {{"id", "k2"}, {"use", "index"}, {"status", "active"}, {"seed", seed2}}});
  auto kept = rig.svc->trustFor(ctx, O, true);
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_EQ(kept->Keys.size(), 1u);
  EXPECT_EQ(kept->Keys[0].ID, "k2");
  EXPECT_EQ(kept->Keys[0].Status, "active");
  EXPECT_NE(rig.record(O)["updated_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(rig.record(O)["keys"].size(), 1u);

  // k2 republished with other material is a changed key.
  peer_->Keys({{{"id", "k2"}, {"use", "index"}, {"seed", std::string(64, '3')}}});
  EXPECT_EQ(storeError(rig.svc->trustFor(ctx, O, true)).Code, "store_key_changed");

  // A store that cannot be reached keeps its trust and its record.
  const std::string down = "https://127.0.0.1:9";
  rig.state->rows["trust:" + down] = rig.state->rows.at("trust:" + O);
  auto kept2 = rig.svc->trustFor(ctx, down, true);
  ASSERT_TRUE(kept2) << kept2.error().message();
  EXPECT_EQ(kept2->Keys.size(), 1u);

  // Removal: once, then nothing to remove and no audit row.
  const size_t audits = rig.state->audits.size();
  EXPECT_EQ(rig.svc->Remove(ctx, O, 7).value(), true);
  EXPECT_EQ(rig.state->audits.back().Action, "app_store.untrust");
  EXPECT_EQ(rig.svc->Remove(ctx, O, 7).value(), false);
  EXPECT_EQ(rig.state->audits.size(), audits + 1);
  EXPECT_EQ(rig.svc->TrustStatus(ctx, O), "");
}

TEST_F(AppStoreClientPeer, TrustOfConfiguredStores) {
  const std::string O = peer_->origin();
  json pub = peer_->Keys({{{"id", "k1"}, {"use", "index"}, {"seed", std::string(64, '1')}},
                          {{"id", "k9"}, {"use", "index"}, {"seed", std::string(64, '5')}}});
  const std::string k1hex = pub["keys"][0]["public_hex"];
  trustRig rig(client_, {O}, {k1hex});
  const std::string other = "https://127.0.0.1:9";
  rig.state->rows["trust:" + other] =
      json({{"origin", other}, {"source", "admin"}, {"keys", json::array()}, {"approved_at", "2026-01-01T00:00:00Z"}}).dump();

  // Listed before its keys were ever read; the other store's record is ignored.
  auto before = rig.svc->ListTrust(ctx);
  ASSERT_TRUE(before) << before.error().message();
  ASSERT_EQ(before->size(), 1u);
  EXPECT_EQ(json((*before)[0]), json({{"origin", O}, {"source", "config"}, {"keys", json::array()},
                                      {"approved_at", "0001-01-01T00:00:00Z"}}));
  EXPECT_EQ(rig.svc->TrustStatus(ctx, other), "");
  Error na = storeError(rig.svc->trustFor(ctx, other, false));
  EXPECT_EQ(na.Code, "store_not_allowed");
  EXPECT_EQ(storeError(rig.svc->Approve(ctx, other, {}, 1, "ann")).Code, "store_not_allowed");

  auto t = rig.svc->trustFor(ctx, O, true);
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->Keys.size(), 1u);  // only the configured key
  EXPECT_EQ(t->Keys[0].ID, "k1");
  EXPECT_EQ(rig.record(O)["source"], "config");
  auto after = rig.svc->ListTrust(ctx);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].Keys.size(), 1u);
  EXPECT_EQ(rig.svc->TrustStatus(ctx, O), "config");

  Error approve = storeError(rig.svc->Approve(ctx, O, {}, 1, "ann"));
  EXPECT_EQ(approve.Code, "store_invalid");
  EXPECT_EQ(approve.Message, O + " is trusted by configuration (TAVMO_APP_STORE_URLS); its keys are TAVMO_APP_STORE_KEYS");
  EXPECT_EQ(storeError(rig.svc->Remove(ctx, O, 1)).Message, O + " is trusted by configuration (TAVMO_APP_STORE_URLS)");

  // A link signed by the configured key verifies; one by the unlisted k9
  // names the key.
  peer_->Intent({{"token", "link-by-k1"}, {"payload", {{"x", 1}}}, {"key_id", "k1"}});
  peer_->Intent({{"token", "link-by-k9"}, {"payload", {{"x", 1}}}, {"key_id", "k9"}});
  auto env1 = client().Intent(ctx, O, "link-by-k1");
  auto env9 = client().Intent(ctx, O, "link-by-k9");
  ASSERT_TRUE(env1 && env9);
  EXPECT_TRUE(rig.svc->verifyWith(ctx, O, *env1, "index", false));
  Error unlisted = storeError(rig.svc->verifyWith(ctx, O, *env9, "index", false));
  EXPECT_EQ(unlisted.Code, "store_key_not_configured");
  EXPECT_EQ(unlisted.Message, "the store signed with key \"k9\", which TAVMO_APP_STORE_KEYS does not list");

  // None of the published keys configured.
  peer_->Keys({{{"id", "k9"}, {"use", "index"}, {"seed", std::string(64, '5')}}});
  Error none = storeError(rig.svc->trustFor(ctx, O, true));
  EXPECT_EQ(none.Code, "store_key_not_configured");
  EXPECT_EQ(none.Message, "the store " + O +
                              " is configured (TAVMO_APP_STORE_URLS) but none of the keys it publishes is in "
                              "TAVMO_APP_STORE_KEYS");
  EXPECT_EQ(json::parse(none.Detail.at("keys"))[0]["id"], "k9");
}

}  // namespace
}  // namespace tavmo::appstore
