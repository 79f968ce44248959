#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "content/appstore/buildkeys.h"
#include "content/appstore/canonical.h"
#include "content/appstore/patterns.h"
#include "content/appstore/service.h"

namespace tavmo::appstore {

// The service's own fields, for these tests.
struct ServiceInternals {
  static bool allowList(const Service& s) { return s.allowList; }
  static const std::vector<configKey>& cfgKeys(const Service& s) { return s.cfgKeys; }
  static const std::set<std::string, std::less<>>& cfgStores(const Service& s) { return s.cfgStores; }
  static auto& catalogs(Service& s) { return s.catalogs; }
  static auto& lastGood(Service& s) { return s.lastGood; }
  static auto& media(Service& s) { return s.media; }
};

namespace {

using I = ServiceInternals;

// A state store in memory, with switches that make its calls fail.
class memoryState : public StateStore {
 public:
  std::map<std::string, std::string> rows;
  std::vector<model::AuditEntry> audits;
  int puts = 0;
  bool failGet = false, failPut = false, failList = false, failAudit = false;

  base::Result<bool> DeleteAppStoreState(const base::Context&, std::string_view key) override {
    return rows.erase(std::string(key)) > 0;
  }
  base::Result<std::optional<std::string>> GetAppStoreState(const base::Context&, std::string_view key) override {
    if (failGet) return base::Fail("get app store state: disk I/O error");
    auto it = rows.find(std::string(key));
    if (it == rows.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  base::Status InsertAuditEntry(const base::Context&, const model::AuditEntry& e) override {
    if (failAudit) return base::Fail("insert audit: database is locked");
    audits.push_back(e);
    return base::Ok();
  }
  base::Result<db::StringMap> ListAppStoreState(const base::Context&, std::string_view prefix) override {
    if (failList) return base::Fail("list app store state: disk I/O error");
    db::StringMap out;
    for (const auto& [k, v] : rows)
      if (k.starts_with(prefix)) out[k] = v;
    return out;
  }
  base::Status PutAppStoreState(const base::Context&, std::string_view key, std::string_view value) override {
    if (failPut) return base::Fail("update app store state: disk is full");
    puts++;
    rows[std::string(key)] = std::string(value);
    return base::Ok();
  }
};

std::string keyHex(char fill) { return base::HexEncode(std::string(32, fill)); }

struct Built {
  std::shared_ptr<memoryState> state = std::make_shared<memoryState>();
  base::CapturedLog captured;
  std::shared_ptr<Service> svc;
};

std::unique_ptr<Built> build(Options o) {
  auto b = std::make_unique<Built>();
  if (!o.Store) o.Store = b->state;
  o.Log = b->captured.TextLogger();
  b->svc = New(std::move(o));
  return b;
}

TEST(AppStoreService, ConfiguredStores) {
  const std::string names = "app-store: TAVMO_APP_STORE_URLS is set but names no store; no store is trusted";
  const std::string ignored = "app-store: TAVMO_APP_STORE_URLS entry ignored";
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    bool set;
    bool loopback;
    bool allowList;
    std::set<std::string, std::less<>> stores;
    std::vector<std::string> logged, notLogged;
  } cases[] = {
      {"nothing configured", {}, false, false, false, {}, {}, {names, ignored}},
      {"set to a list of nothing", {}, true, false, true, {}, {names}, {ignored}},
      {"blank entries only", {"  ", ""}, true, false, true, {}, {names}, {ignored}},
      {"one store, written loosely", {" HTTPS://Store.Example:443/ "}, true, false, true, {"https://store.example"}, {}, {names}},
      {"entries that do not normalise", {"http://10.0.0.1", "ftp://x", "https://y.example"}, true, false, true,
       {"https://y.example"},
       {ignored + "\" entry=http://10.0.0.1", ignored + "\" entry=ftp://x", "unsupported scheme \\\"ftp\\\""}, {names}},
      {"plain http with loopback", {"http://localhost:8080"}, true, true, true, {"http://localhost:8080"}, {}, {ignored}},
      {"a password is not logged", {"https://ann:s3cret@store.example/x"}, true, false, true, {}, {"ann:xxxxx@"},
       {"s3cret"}},
  };
  for (const Case& c : cases) {
    Options o;
    o.ConfigStores = c.urls;
    o.ConfigStoresSet = c.set;
    o.Loopback = c.loopback;
    auto b = build(std::move(o));
    EXPECT_EQ(I::allowList(*b->svc), c.allowList) << c.name;
    EXPECT_EQ(I::cfgStores(*b->svc), c.stores) << c.name;
    std::string log = b->captured.Text();
    for (const auto& want : c.logged) EXPECT_NE(log.find(want), std::string::npos) << c.name << ": " << want << "\n" << log;
    for (const auto& not_ : c.notLogged) EXPECT_EQ(log.find(not_), std::string::npos) << c.name << ": " << not_ << "\n" << log;
  }

  Options o;
  o.ConfigStores = {"https://Store.Example:443"};
  o.ConfigStoresSet = true;
  auto b = build(std::move(o));
  EXPECT_TRUE(b->svc->Configured("https://store.example"));
  EXPECT_FALSE(b->svc->Configured("https://Store.Example:443"));
  EXPECT_FALSE(b->svc->Configured("https://other.example"));
  EXPECT_FALSE(b->svc->Loopback());
}

TEST(AppStoreService, ConfiguredKeys) {
  const std::string hex = keyHex('\x01'), b64 = base::Base64Encode(std::string(32, '\x02'));
  Options o;
  o.ConfigStores = {"https://store.example"};
  o.ConfigStoresSet = true;
  o.ConfigKeys = {" index:" + base::ToUpper(hex) + " ", b64, "artifact:" + hex, "garbage-key-text", "  "};
  auto b = build(std::move(o));
  const auto& keys = I::cfgKeys(*b->svc);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].use, "index");
  EXPECT_EQ(keys[0].hex, hex);
  EXPECT_EQ(keys[0].fpr, sha256Hex(std::string(32, '\x01')));
  EXPECT_EQ(keys[1].use, "");
  EXPECT_EQ(keys[1].hex, keyHex('\x02'));
  std::string log = b->captured.Text();
  // Two refused entries, each logged without its text.
  size_t first = log.find("app-store: TAVMO_APP_STORE_KEYS entry ignored");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find("app-store: TAVMO_APP_STORE_KEYS entry ignored", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("not a 32-byte ed25519 public key in hex or base64"), std::string::npos) << log;
  EXPECT_EQ(log.find("garbage-key-text"), std::string::npos) << log;
  EXPECT_EQ(log.find(hex), std::string::npos) << log;
  EXPECT_EQ(log.find("the keys are not used"), std::string::npos) << log;

  Options alone;
  alone.ConfigKeys = {hex};
  auto a = build(std::move(alone));
  EXPECT_NE(a->captured.Text().find("app-store: TAVMO_APP_STORE_KEYS is set but TAVMO_APP_STORE_URLS names no store; "
                                    "the keys are not used"),
            std::string::npos);
}

class AppStoreServiceCatalogue : public db::sqlstore::StoreTest {};

TEST_F(AppStoreServiceCatalogue, InstanceIDIsMadeOnceAndKept) {
  Options o;
  o.Store = CatalogueState(store);
  auto svc = New(o);
  auto id = svc->InstanceID(ctx);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(id->size(), 35u);
  EXPECT_TRUE(id->starts_with("tv-"));
  EXPECT_TRUE(matchSHA256(id->substr(3) + id->substr(3))) << *id;
  EXPECT_EQ(svc->InstanceID(ctx).value(), *id);
  EXPECT_EQ(store->GetAppStoreState(ctx, "instance_id").value(), *id);  // plain text, not JSON
  // A service built again (the next start) reads the same id.
  EXPECT_EQ(New(o)->InstanceID(ctx).value(), *id);
}

TEST_F(AppStoreServiceCatalogue, FirstCallsAtOnceMakeOneID) {
  Options o;
  o.Store = CatalogueState(store);
  auto svc = New(o);
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); i++) threads.emplace_back([&, i] { ids[i] = svc->InstanceID(ctx).value_or("failed"); });
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(store->GetAppStoreState(ctx, "instance_id").value(), ids[0]);
}

TEST_F(AppStoreServiceCatalogue, AuditRows) {
  Options o;
  o.Store = CatalogueState(store);
  auto svc = New(o);
  int64_t admin = store->CreateUser(ctx, "ada@store.test", "", "admin", "en", "UTC").value().ID;
  svc->audit(ctx, admin, "app_store.trust", "app_store", "https://store.example", {{"keys", 2}});
  svc->audit(ctx, std::nullopt, "app_store.view", "app_store", "user", nlohmann::json());
  auto rows = store->ListAuditRecent(ctx, 10).value();
  ASSERT_EQ(rows.size(), 2u);
  const model::AuditEntry* trust = rows[0].Action == "app_store.trust" ? &rows[0] : &rows[1];
  const model::AuditEntry* view = rows[0].Action == "app_store.trust" ? &rows[1] : &rows[0];
  EXPECT_EQ(trust->UserID, admin);
  EXPECT_EQ(trust->TargetType, "app_store");
  EXPECT_EQ(trust->TargetID, "https://store.example");
  EXPECT_EQ(nlohmann::json::parse(trust->Metadata.text), nlohmann::json({{"keys", 2}}));
  EXPECT_FALSE(view->UserID);
  EXPECT_EQ(view->Action, "app_store.view");
}

TEST(AppStoreService, AnAuditFailureIsOnlyLogged) {
  auto b = build({});
  b->state->failAudit = true;
  b->svc->audit(base::Background(), 1, "app_store.untrust", "app_store", "https://x", {{"a", 1}});
  EXPECT_NE(b->captured.Text().find("app-store: audit row not written"), std::string::npos);
  EXPECT_NE(b->captured.Text().find("action=app_store.untrust"), std::string::npos) << b->captured.Text();
}

TEST(AppStoreService, InstanceIDFailuresWriteNothing) {
  auto b = build({});
  b->state->failPut = true;
  auto id = b->svc->InstanceID(base::Background());
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "update app store state: disk is full");
  EXPECT_TRUE(b->state->rows.empty());
  b->state->failPut = false;
  b->state->failGet = true;
  EXPECT_FALSE(b->svc->InstanceID(base::Background()));
  EXPECT_TRUE(b->state->rows.empty());
  b->state->failGet = false;
  EXPECT_TRUE(b->svc->InstanceID(base::Background()));
}

TEST(AppStoreService, JSONState) {
  auto b = build({});
  const base::Context ctx = base::Background();
  ASSERT_TRUE(b->svc->putJSON(ctx, "view:user", {{"layout", "grid"}}));
  EXPECT_EQ(b->state->rows["view:user"], R"({"layout":"grid"})");
  nlohmann::json got;
  auto [found, st] = b->svc->getJSON(ctx, "view:user", got);
  EXPECT_TRUE(found);
  EXPECT_TRUE(st);
  EXPECT_EQ(got["layout"], "grid");

  auto [absent, st2] = b->svc->getJSON(ctx, "view:none", got);
  EXPECT_FALSE(absent);
  EXPECT_TRUE(st2);

  b->state->rows["trust:https://x"] = "{not json";
  auto [there, st3] = b->svc->getJSON(ctx, "trust:https://x", got);
  EXPECT_TRUE(there);
  EXPECT_FALSE(st3);

  b->state->failGet = true;
  auto [unread, st4] = b->svc->getJSON(ctx, "view:user", got);
  EXPECT_FALSE(unread);
  ASSERT_FALSE(st4);
  EXPECT_EQ(st4.error().message(), "get app store state: disk I/O error");
  b->state->failPut = true;
  EXPECT_FALSE(b->svc->putJSON(ctx, "view:user", 1));
}

TEST(AppStoreService, CachesFollowTheClockAndDropByOrigin) {
  base::Time now = base::Now();
  Options o;
  o.Now = [&now] { return now; };
  auto b = build(std::move(o));
  Service& s = *b->svc;
  EXPECT_EQ(s.Now(), now);
  for (const char* origin : {"https://a.example", "https://a.example:8443"}) {
    I::catalogs(s).Put(origin, nullptr);
    I::lastGood(s).Put(origin, nullptr);
    I::media(s).Put(std::string(origin) + "/" + std::string(64, 'f') + ".png", nullptr);
  }
  s.DropCatalog("https://a.example");
  EXPECT_FALSE(I::catalogs(s).Get("https://a.example"));
  EXPECT_FALSE(I::lastGood(s).Get("https://a.example"));
  EXPECT_EQ(I::media(s).Len(), 1);  // the other origin's icon stays
  EXPECT_TRUE(I::catalogs(s).Get("https://a.example:8443"));

  // Catalogues expire 10 minutes after their put, icons after an hour; the
  // last good copy stays.
  now += std::chrono::minutes(10) + std::chrono::seconds(1);
  EXPECT_FALSE(I::catalogs(s).Get("https://a.example:8443"));
  EXPECT_TRUE(I::media(s).Get("https://a.example:8443/" + std::string(64, 'f') + ".png"));
  now += std::chrono::hours(1);
  EXPECT_FALSE(I::media(s).Get("https://a.example:8443/" + std::string(64, 'f') + ".png"));
  EXPECT_TRUE(I::lastGood(s).Get("https://a.example:8443"));
}

TEST(AppStoreBuildKeys, RecordsArtifactKeysOnly) {
  auto b = build({});
  const base::Context ctx = base::Background();
  const std::string a1(32, '\xa1'), a2(32, '\x0a'), idx(32, '\x11');
  KeySet set{{{"i1", "index", base::HexEncode(idx), "active"},
              {"a1", "artifact", base::Base64Encode(a1), "retired"},
              {"bad", "artifact", "not a key", ""},
              {"a2", "artifact", base::ToUpper(base::HexEncode(a2)), ""}}};
  b->svc->noteBuildKeys(ctx, "https://s1.example", &set);
  auto rec = nlohmann::json::parse(b->state->rows.at("buildkeys:https://s1.example"));
  // Sorted by bytes, the retired one kept, the index key never.
  EXPECT_EQ(rec, nlohmann::json({{"origin", "https://s1.example"}, {"keys", {base::HexEncode(a2), base::HexEncode(a1)}}}));

  // Nothing new: nothing written.
  int puts = b->state->puts;
  b->svc->noteBuildKeys(ctx, "https://s1.example", &set);
  b->svc->noteBuildKeys(ctx, "https://s1.example", nullptr);
  KeySet indexOnly{{{"i1", "index", base::HexEncode(idx), ""}}};
  b->svc->noteBuildKeys(ctx, "https://s2.example", &indexOnly);
  EXPECT_EQ(b->state->puts, puts);
  EXPECT_FALSE(b->state->rows.contains("buildkeys:https://s2.example"));

  // A record only grows: a key the store no longer lists stays.
  KeySet later{{{"a3", "artifact", base::HexEncode(std::string(32, '\x55')), ""}}};
  b->svc->noteBuildKeys(ctx, "https://s1.example", &later);
  rec = nlohmann::json::parse(b->state->rows.at("buildkeys:https://s1.example"));
  EXPECT_EQ(rec["keys"].size(), 3u);
}

TEST(AppStoreBuildKeys, FailuresAreLoggedAndTheMergeGoesOn) {
  auto b = build({});
  const base::Context ctx = base::Background();
  KeySet set{{{"a1", "artifact", keyHex('\x01'), ""}}};
  b->state->rows["buildkeys:https://s.example"] = "{broken";
  b->svc->noteBuildKeys(ctx, "https://s.example", &set);
  EXPECT_NE(b->captured.Text().find("app-store: build keys unreadable"), std::string::npos);
  EXPECT_NE(b->captured.Text().find("store=https://s.example"), std::string::npos) << b->captured.Text();
  EXPECT_EQ(nlohmann::json::parse(b->state->rows["buildkeys:https://s.example"])["keys"],
            nlohmann::json::array({keyHex('\x01')}));
  b->state->failPut = true;
  KeySet more{{{"a2", "artifact", keyHex('\x02'), ""}}};
  b->svc->noteBuildKeys(ctx, "https://s.example", &more);
  EXPECT_NE(b->captured.Text().find("app-store: build keys not kept"), std::string::npos);
}

TEST(AppStoreBuildKeys, StoresThatVouchForAKey) {
  memoryState state;
  const base::Context ctx = base::Background();
  const std::string shared(32, '\x33');
  state.rows = {
      {"buildkeys:https://z.example", R"({"origin":"https://z.example","keys":[")" + base::ToUpper(keyHex('\x33')) + "\"]}"},
      {"buildkeys:https://a.example",
       R"({"origin":"https://a.example","keys":[")" + keyHex('\x44') + "\",\"" + keyHex('\x33') + "\"]}"},
      {"buildkeys:https://m.example", " {\"origin\":\"\",\"keys\":[\"" + keyHex('\x33') + "\"]} "},
      {"buildkeys:https://broken.example", "{"},
      {"buildkeys:https://other.example", R"({"origin":"https://other.example","keys":[")" + keyHex('\x44') + "\"]}"},
      {"trust:https://q.example", "{\"keys\":[\"" + keyHex('\x33') + "\"]}"},
  };
  auto got = BuildKeyStores(ctx, &state, shared);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (std::vector<std::string>{"https://a.example", "https://m.example", "https://z.example"}));
  EXPECT_TRUE(BuildKeyStores(ctx, &state, std::string(32, '\x99')).value().empty());
  EXPECT_TRUE(BuildKeyStores(ctx, &state, "").value().empty());
  EXPECT_TRUE(BuildKeyStores(ctx, nullptr, shared).value().empty());
  state.failList = true;
  EXPECT_EQ(BuildKeyStores(ctx, &state, shared).error().message(), "list app store state: disk I/O error");
}

TEST(AppStoreBuildKeys, NormalVersion) {
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {" v1.2.3 ", "1.2.3"}, {"vv1", "v1"}, {"1.0", "1.0"}, {"V2", "V2"}, {"", ""}, {"v", ""}}) {
    EXPECT_EQ(normalVersion(in), want) << in;
  }
}

TEST(AppStorePatterns, Boundaries) {
  struct Case {
    bool (*match)(std::string_view);
    std::string text;
    bool want;
  } cases[] = {
      {matchInstallToken, "abcdefg", false},          {matchInstallToken, "abcdefgh", true},
      {matchInstallToken, std::string(512, 'a'), true}, {matchInstallToken, std::string(513, 'a'), false},
      {matchInstallToken, "abcd/efgh", false},        {matchInstallToken, "a.b_c~d-e", true},
      {matchKeyID, "", false},                        {matchKeyID, std::string(64, 'k'), true},
      {matchKeyID, std::string(65, 'k'), false},      {matchKeyID, "k~1", false},
      {matchNumber, "-0.5e+3", true},                 {matchNumber, "01", false},
      {matchNumber, "1.", false},                     {matchNumber, "+1", false},
      {matchMediaName, std::string(64, 'a') + ".webp", true}, {matchMediaName, std::string(64, 'A') + ".png", false},
      {matchMediaName, std::string(64, 'a') + ".gif", false}, {matchConnectionCode, "tvc_" + std::string(43, 'x'), true},
      {matchConnectionCode, "tvc_" + std::string(42, 'x'), false},
      {matchStoreInstanceID, "0a1b2c3d-0000-4000-8000-00000000abcd", true},
      {matchStoreInstanceID, "0A1B2C3D-0000-4000-8000-00000000ABCD", false},
      {matchTokenID, std::string(16, 'f'), true},     {matchTokenID, std::string(17, 'f'), false},
      {matchRepository, "owner/name.x", true},        {matchRepository, "owner/na/me", false},
      {matchSHA256, std::string(64, '0'), true},      {matchSHA256, std::string(63, '0'), false},
      {matchCommit, std::string(40, 'a'), true},      {matchCommit, std::string(64, 'a'), true},
      {matchCommit, std::string(50, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.match(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tavmo::appstore
