// A trusted store's catalogue and icons against the project's test app
// store (scripts/store-peer-private.sh): the signed index fetched and
// verified with the store's trusted index keys, its expiry, the last good
// copy served stale while the store is down, icons held to the bytes their
// names pin; who sees the store screen, stored and audited; and the
// storage build gate deciding store-signed builds by what the store lists.
//
// test-peer: store
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/strings.h"
#include "content/appstore/buildgate.h"
#include "content/appstore/catalog.h"
#include "content/appstore/error.h"
#include "content/appstore/service.h"
#include "content/appstore/signed.h"
#include "content/appstore/state_testkit.h"
#include "catalogue/model/apps.h"
#include "lib/crypto/hash.h"
#include "support/store_suite.h"

namespace tavmo::appstore {
namespace {

using nlohmann::json;

template <class T>
Error failure(const base::Result<T>& r) {
  if (r) return Error{"(no error)", "", {}};
  const Error* e = AsStoreError(r.error());
  return e ? *e : Error{"(not a store error)", r.error().message(), {}};
}

std::string b64(std::string_view bytes) { return base::Base64Encode(bytes); }

class AppStoreCatalogPeer : public testproc::StoreSuite<::testing::Test> {
 protected:
  void SetUp() override {
    StoreSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    state = std::make_shared<MemoryState>();
    Options o;
    o.Store = state;
    o.Client = NewClient(true, "tavmo/test");
    o.Loopback = true;
    o.Now = [this] { return base::Now() + skew; };
    svc = New(std::move(o));
  }
  // Publishes keys and trusts the store with the lines it publishes.
  json trustWith(const json& specs) {
    json made = peer_->Keys(specs);
    auto set = NewClient(true, "tavmo/test")->Keys(ctx, O);
    EXPECT_TRUE(set) << set.error().message();
    auto view = svc->Approve(ctx, O, Fingerprints(set->TrustedKeys()), 1, "root");
    EXPECT_TRUE(view) << view.error().message();
    return made;
  }
  json index(const json& apps, base::Duration ahead = std::chrono::hours(1)) {
    return {{"schema", 1}, {"serial", 7}, {"expires_at", base::FormatRFC3339(base::Now() + ahead)}, {"apps", apps}};
  }
  void publish(const json& doc, const std::string& key = "k1") {
    ASSERT_TRUE(peer_->Control("POST", "/_peer/index", {{"index", doc}, {"sign_with", key}}).is_object());
  }
  void down(bool d) { peer_->Control("POST", "/_peer/down", {{"down", d}}); }

  std::shared_ptr<MemoryState> state;
  std::shared_ptr<Service> svc;
  base::Duration skew{};
  const base::Context ctx = base::Background();
};

json app(const std::string& name, const json& versions, json extra = json::object()) {
  json j{{"name", name}, {"kind", "app"}, {"publisher", "p"}, {"versions", versions}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  return j;
}
json ver(const std::string& v, json extra = json::object()) {
  json j{{"version", v}, {"manifest", {{"sha256", std::string(64, 'c')}}}};
  for (auto& [k, x] : extra.items()) j[k] = x;
  return j;
}

TEST_F(AppStoreCatalogPeer, TheSignedIndexAndItsStaleCopy) {
  trustWith(json::array({{{"id", "k1"}, {"use", "index"}, {"status", "active"}}}));
  publish(index(json::array({app("notes", json::array({ver("2.0", {{"yanked", "bad"}}), ver("1.9")}), {{"latest", "2.0"}}),
                             app("old", json::array({ver("1.0")}), {{"revoked", false}})})));
  auto cat = svc->Catalog(ctx, O);
  ASSERT_TRUE(cat) << cat.error().message();
  EXPECT_EQ((*cat)->Serial, 7);
  EXPECT_FALSE((*cat)->Stale);
  ASSERT_NE((*cat)->App("notes"), nullptr);
  EXPECT_EQ((*cat)->App("notes")->Version, "1.9");
  EXPECT_EQ((*cat)->App("old"), nullptr);
  // Served from memory the second time: the same object, no new request.
  size_t asked = peer_->Requests().size();
  EXPECT_EQ(svc->Catalog(ctx, O).value().get(), cat->get());
  EXPECT_EQ(peer_->Requests().size(), asked);

  // The store goes down: after the cache's ten minutes the last good copy,
  // marked stale; once forgotten, the store's failure.
  down(true);
  skew = std::chrono::minutes(11);
  auto stale = svc->Catalog(ctx, O);
  ASSERT_TRUE(stale) << stale.error().message();
  EXPECT_TRUE((*stale)->Stale);
  EXPECT_EQ((*stale)->FetchedAt, (*cat)->FetchedAt);
  EXPECT_FALSE((*cat)->Stale);
  svc->DropCatalog(O);
  EXPECT_EQ(failure(svc->Catalog(ctx, O)).Code, kStoreUnreachable);
  down(false);
}

TEST_F(AppStoreCatalogPeer, IndexRefusals) {
  trustWith(json::array({{{"id", "k1"}, {"use", "index"}, {"status", "active"}}}));
  const std::string behind = base::FormatRFC3339(base::Now() - std::chrono::seconds(1));
  struct Case {
    std::string name;
    json control;
    std::string code, message;  // message: its beginning
  } cases[] = {
      {"one second ahead", {{"index", index(json::array(), std::chrono::seconds(2))}, {"sign_with", "k1"}}, "", ""},
      {"one second behind",
       {{"index_text", json{{"schema", 1}, {"expires_at", behind}}.dump()}, {"sign_with", "k1"}},
       "store_index_invalid", "the store's index expired at " + behind + "; the store has not signed a new one"},
      {"a signature no trusted key made", {{"index", index(json::array())}}, "store_index_invalid",
       "the store's index does not verify with the key it is trusted with: "},
      {"no index", {{"index", index(json::array())}, {"sign_with", "k1"}, {"status", 503}}, "store_unreachable",
       "the store answered Service Unavailable for its index"},
      {"no signature", {{"index", index(json::array())}, {"sign_with", "k1"}, {"sig_status", 404}}, "store_unreachable",
       "the store answered Not Found for its index signature"},
      {"unreadable", {{"index_text", "{\"schema\": 1, \"apps\": 3}"}, {"sign_with", "k1"}}, "store_index_invalid",
       "the store's index does not read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    svc->DropCatalog(O);
    ASSERT_TRUE(peer_->Control("POST", "/_peer/index", c.control).is_object());
    auto got = svc->Catalog(ctx, O);
    if (c.code.empty()) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    Error e = failure(got);
    EXPECT_EQ(e.Code, c.code);
    EXPECT_TRUE(e.Message.starts_with(c.message)) << e.Message;
  }
}

// The catalogue read refreshes the store's trust: a key published since
// stops it until an administrator approves again; then a retirement and an
// activation are taken over without asking.
TEST_F(AppStoreCatalogPeer, TheCatalogueFollowsTheStoresKeys) {
  json made = trustWith(json::array({{{"id", "k1"}, {"use", "index"}, {"status", "active"}}}));
  const std::string seed1 = made["keys"][0]["seed"];
  publish(index(json::array({app("notes", json::array({ver("1.0")}))})));
  ASSERT_TRUE(svc->Catalog(ctx, O));
  made = peer_->Keys(json::array({{{"id", "k1"}, {"use", "index"}, {"status", "active"}, {"seed", seed1}},
                                  {{"id", "k2"}, {"use", "index"}, {"status", "next"}}}));
  const std::string seed2 = made["keys"][1]["seed"];
  svc->DropCatalog(O);
  Error changed = failure(svc->Catalog(ctx, O));
  EXPECT_EQ(changed.Code, kStoreKeyChanged);
  EXPECT_EQ(changed.Detail.count("previous_keys"), 1u);

  // Approved again; then the store retires k1 and signs with k2.
  auto set = NewClient(true, "tavmo/test")->Keys(ctx, O);
  ASSERT_TRUE(set);
  ASSERT_TRUE(svc->Approve(ctx, O, Fingerprints(set->TrustedKeys()), 1, "root"));
  peer_->Keys(json::array({{{"id", "k1"}, {"use", "index"}, {"status", "retired"}, {"seed", seed1}},
                           {{"id", "k2"}, {"use", "index"}, {"status", "active"}, {"seed", seed2}}}));
  publish(index(json::array({app("notes", json::array({ver("1.1")}))})), "k2");
  svc->DropCatalog(O);
  auto cat = svc->Catalog(ctx, O);
  ASSERT_TRUE(cat) << cat.error().message();
  EXPECT_EQ((*cat)->App("notes")->Version, "1.1");
  json trust = json::parse(state->rows.at("trust:" + O));
  ASSERT_EQ(trust["keys"].size(), 1u) << trust;
  EXPECT_EQ(trust["keys"][0]["id"], "k2");
  EXPECT_EQ(trust["keys"][0]["status"], "active");
  EXPECT_NE(trust["updated_at"], "0001-01-01T00:00:00Z");
}

TEST_F(AppStoreCatalogPeer, AStoreTrustedOnlyWithANextKeySignsNoIndex) {
  trustWith(json::array({{{"id", "k2"}, {"use", "index"}, {"status", "next"}}}));
  publish(index(json::array()), "k2");
  Error e = failure(svc->Catalog(ctx, O));
  EXPECT_EQ(e.Code, kStoreIndexInvalid);
  EXPECT_EQ(e.Message, "the store is trusted with no index key that signs");
}

TEST_F(AppStoreCatalogPeer, IconsHeldToTheirNames) {
  trustWith(json::array({{{"id", "k1"}, {"use", "index"}, {"status", "active"}}}));
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "a picture";
  const std::string gif = "GIF89a and then some";
  const std::string pngName = crypto::Sha256Hex(png) + ".png";
  const std::string gifAsPng = crypto::Sha256Hex(gif) + ".png";
  const std::string missing = std::string(64, 'e') + ".png";
  auto icon = [&](const std::string& name) {
    return json{{"url", O + "/v1/media/" + name}, {"sha256", name.substr(0, 64)}};
  };
  publish(index(json::array({app("a", json::array({ver("1")}), {{"icon", icon(pngName)}}),
                             app("b", json::array({ver("1")}), {{"icon", icon(gifAsPng)}}),
                             app("c", json::array({ver("1")}), {{"icon", icon(missing)}})})));
  peer_->Control("POST", "/_peer/media", {{"name", pngName}, {"base64", b64(png)}});
  peer_->Control("POST", "/_peer/media", {{"name", gifAsPng}, {"base64", b64(gif)}});

  auto got = svc->Media(ctx, O, pngName);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ((*got)->Bytes, png);
  EXPECT_EQ((*got)->Type, "image/png");
  EXPECT_EQ(failure(svc->Media(ctx, O, gifAsPng)).Message, "the icon's bytes are not the ones its name pins");
  EXPECT_EQ(failure(svc->Media(ctx, O, missing)).Message, "the store answered 404 for the icon");
  EXPECT_EQ(failure(svc->Media(ctx, O, std::string(64, 'f') + ".png")).Message, "the catalog names no such icon");
  EXPECT_EQ(failure(svc->Media(ctx, O, "../keys.json")).Message, "not an icon's name");
  // Kept: asked again while the store is down, the icon is still served.
  down(true);
  EXPECT_TRUE(svc->Media(ctx, O, pngName)) << "the cached icon";
  down(false);
}

TEST_F(AppStoreCatalogPeer, WhoSeesTheStoreScreen) {
  trustWith(json::array({{{"id", "k1"}, {"use", "index"}, {"status", "active"}}}));
  const std::string B = O;
  ViewSettings v;
  v.Enabled = true;
  v.Stores = {B, B};
  v.Audience = "groups";
  v.Roles = {" user", "admin", "user"};
  v.Groups = {3, 0, -2, 3, 1};
  auto stored = svc->SetView(ctx, "default", 1, "root", v);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->Stores, std::vector<std::string>{B});
  EXPECT_EQ(stored->Roles, (std::vector<std::string>{"admin", "user"}));
  EXPECT_EQ(stored->Groups, (std::vector<int64_t>{1, 3}));
  json row = json::parse(state->rows.at("view:default"));
  EXPECT_EQ(row["stores"], json::array({B}));
  EXPECT_EQ(row["updated_by_name"], "root");
  ASSERT_FALSE(state->audits.empty());
  EXPECT_EQ(state->audits.back().Action, "app_store.view");
  EXPECT_EQ(state->audits.back().TargetID, "default");

  // Refused: the stored settings stay.
  ViewSettings none = v;
  none.Groups = {0};
  Error e = failure(svc->SetView(ctx, "default", 1, "root", none));
  EXPECT_EQ(e.Code, kStoreInvalid);
  EXPECT_EQ(e.Message, "name at least one group, or show the screen to everyone");
  EXPECT_EQ(json::parse(state->rows.at("view:default")), row);

  auto read = svc->View(ctx, "default");
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE((*read)->Allows("user", {3}));
  EXPECT_FALSE(svc->View(ctx, "t7").value().has_value());
  EXPECT_EQ(svc->Views(ctx).value().size(), 1u);

  // The store's trust removed: no store left, nobody sees the screen.
  ASSERT_TRUE(svc->Remove(ctx, B, 1).value());
  read = svc->View(ctx, "default");
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE((*read)->Stores.empty());
  EXPECT_FALSE((*read)->Allows("user", {3}));
}

// The gate, as the storage plug-in manager asks it, over builds the peer's
// artifact key signed.
TEST_F(AppStoreCatalogPeer, TheStorageBuildGate) {
  json made = trustWith(json::array({{{"id", "k1"}, {"use", "index"}, {"status", "active"}},
                                      {{"id", "a1"}, {"use", "artifact"}, {"status", "active"}}}));
  std::string artifact;
  for (const auto& k : made["keys"])
    if (k["id"] == "a1") artifact = base::HexDecode(k["public_hex"].get<std::string>()).value();
  const std::string other = std::string(32, '\x07');
  json bins = {{"linux/amd64", {{"sha256", std::string(64, 'b')}}}};
  json storage = {{"name", "s3x"},
                  {"kind", "storage"},
                  {"latest", "1.5.0"},
                  {"versions", {ver("1.4.0", {{"yanked", true}, {"binaries", bins}}), ver("1.5.0", {{"binaries", bins}})}}};
  json gone = {{"name", "old"}, {"kind", "storage"}, {"revoked", "abandoned"}, {"versions", {ver("1.0", {{"binaries", bins}})}}};
  publish(index(json::array({storage, gone})));
  auto claim = [](std::string name, std::string version) {
    return plugsig::BuildClaim{name, version, "linux/amd64", std::string(64, 'b')};
  };
  StorageGate gate = StorageBuildGate(state, svc);
  StorageGate off = StorageBuildGate(state, nullptr);
  struct Case {
    std::string name;
    StorageGate* gate;
    std::string origin;
    plugsig::BuildClaim claim;
    std::string key;
    bool legacy;
    std::string refusal;  // "" when it passes
  } cases[] = {
      {"a key no store published", &gate, "", claim("s3x", "1.4.0"), other, false, ""},
      {"a key no store published, app store off", &off, "", claim("s3x", "1.4.0"), other, false, ""},
      {"the legacy form, even through the store's link", &gate, O, claim("s3x", "1.5.0"), artifact, true,
       "s3x 1.5.0 is signed by the store " + O +
           " over its sha256 alone; a store's signature names the build's name, version and platform - install it "
           "from the store"},
      {"through the store's own link", &gate, O, claim("s3x", "1.4.0"), artifact, false, ""},
      {"listed", &gate, "", claim("s3x", "1.5.0"), artifact, false, ""},
      {"listed, written with a v", &gate, "", claim("s3x", "v1.5.0"), artifact, false, ""},
      {"withdrawn", &gate, "", claim("s3x", "1.4.0"), artifact, false, "the store " + O + " has withdrawn s3x 1.4.0"},
      {"the plug-in withdrawn", &gate, "", claim("old", "1.0"), artifact, false, "the store " + O + " has withdrawn old"},
      {"not listed", &gate, "", claim("S3X", "1.5.0"), artifact, false, "the store " + O + " does not list S3X 1.5.0"},
      {"the app store off", &off, "", claim("s3x", "1.5.0"), artifact, false,
       "s3x 1.5.0 is signed by the store " + O +
           ", and with the app store off this server cannot ask it whether that version is still listed - install it "
           "from the store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = (*c.gate)(ctx, c.origin, c.claim.Normal(), c.key, c.legacy);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.refusal);
    }
  }
  // The store down after its catalogue expired: the stale copy does not
  // vouch.
  down(true);
  skew = std::chrono::minutes(11);
  auto st = gate(ctx, "", claim("s3x", "1.5.0").Normal(), artifact, false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "s3x 1.5.0 is signed by the store " + O +
                                      ", which could not be reached to say whether that version is still listed");
  svc->DropCatalog(O);
  st = gate(ctx, "", claim("s3x", "1.5.0").Normal(), artifact, false);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("s3x 1.5.0 is signed by the store " + O +
                                               ", which could not be asked whether that version is still listed: "))
      << st.error().message();
  down(false);
}

// Two stores that published one artifact key: either one's listing lets a
// build in; the refusal names both.
TEST_F(AppStoreCatalogPeer, OneKeyTwoStores) {
  json made = trustWith(json::array({{{"id", "k1"}, {"use", "index"}, {"status", "active"}},
                                      {{"id", "a1"}, {"use", "artifact"}, {"status", "active"}}}));
  std::string artifact = base::HexDecode(made["keys"][1]["public_hex"].get<std::string>()).value();
  const std::string elsewhere = "https://other-store.example";
  // The other store's record, as its trust left it (its origin unnamed
  // inside: the state key names it).
  state->rows["buildkeys:" + elsewhere] = json{{"origin", ""}, {"keys", {base::HexEncode(artifact)}}}.dump();
  publish(index(json::array()));
  StorageGate gate = StorageBuildGate(state, svc);
  plugsig::BuildClaim c{"s3x", "1.5.0", "linux/amd64", std::string(64, 'b')};
  auto st = gate(ctx, "", c, artifact, false);
  ASSERT_FALSE(st);
  // In the stores' order; the other store is not trusted here.
  std::vector<std::string> stores = {O, elsewhere};
  std::sort(stores.begin(), stores.end());
  EXPECT_NE(st.error().message().find("; "), std::string::npos) << st.error().message();
  EXPECT_TRUE(st.error().message().find(stores[0]) < st.error().message().find(stores[1])) << st.error().message();
  EXPECT_TRUE(gate(ctx, elsewhere, c, artifact, false)) << "through the other store's link";
}

}  // namespace
}  // namespace tavmo::appstore
