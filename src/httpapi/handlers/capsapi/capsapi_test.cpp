// The capabilities answer over a real catalogue and inventory, one table
// over the callers: anonymous, a session, app tokens, administrators of
// the platform and of another tenant. Addresses reach only signed-in
// callers; caller parts only those the table says.
#include "httpapi/handlers/capsapi/capsapi.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/access_fixture.h"
#include "catalogue/db/store.h"
#include "edge/dbsetting/dbsetting.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::capsapi {
namespace {

using json = nlohmann::json;

class CapsTest : public db::sqlstore::AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    // Closed ports: the probes fail at once and the rows keep their addresses.
    ASSERT_TRUE(store->UpsertExternalService(ctx, "onlyoffice", true, "http://127.0.0.1:9/docs", "s", "",
                                             std::nullopt, "unknown"));
    ASSERT_TRUE(
        store->UpsertExternalService(ctx, "drawio", false, "http://127.0.0.1:9/draw", "", "", std::nullopt, "unknown"));
    // Scanning off, whatever this host has installed.
    ASSERT_TRUE(store->UpsertSetting(ctx, "antivirus.enabled", "false"));
    svc = std::make_shared<capability::Service>(store);
    svc->SetHostEngines([] { return capability::HostEngines{}; });
    c.Service = svc;
    c.Store = store;
    c.Release = "1.2.3";
    c.Commit = "unknown";
    c.Built = "2026-12-30T06:00:00Z";
    c.Assistant = [](const base::Context&) { return json{{"state", "off"}}; };
    c.AppDocs = [](const base::Context&) {
      newdoc::Type t;
      t.Ext = "mind";
      t.Group = "app";
      t.MIME = "application/x-mind";
      t.Requires = "app";
      t.App = newdoc::AppDoc{"mindmap", "edit", {{"en", "Mind map"}}};
      return std::vector<newdoc::Type>{t};
    };
  }

  json get(base::Context callerCtx, const std::string& target = "/api/capabilities") {
    auto r = http::NewRequest("GET", target).WithContext(std::move(callerCtx));
    http::ResponseRecorder w;
    c.Get(w, r);
    EXPECT_EQ(w.code, 200) << w.body;
    return json::parse(w.body);
  }

  static std::shared_ptr<const model::APIToken> token(std::string kind, std::string scopes) {
    auto t = std::make_shared<model::APIToken>();
    t->Kind = std::move(kind);
    t->Scopes = std::move(scopes);
    return t;
  }

  std::shared_ptr<capability::Service> svc;
  Capabilities c;
};

TEST_F(CapsTest, KeysPerCallerKind) {
  auto top = store->GetSupertenant(ctx);
  ASSERT_TRUE(top && *top) << "the catalogue makes the platform's own tenant";
  const model::Provider platform = **top;
  auto other = MakeProvider("acme");

  model::User person;
  person.ID = 7;
  person.Username = "ada";
  person.Role = "user";
  model::User admin = person;
  admin.ID = 8;
  admin.Role = "admin";
  admin.ProviderID = platform.ID;
  model::User otherAdmin = admin;
  otherAdmin.ID = 9;
  otherAdmin.ProviderID = other.ID;

  struct Case {
    const char* name;
    bool multiTenant;
    base::Context ctx;
    bool signedIn;  // caller parts present
    const char* kind;
    bool admin, platform;
    bool appDocs;
  } cases[] = {
      {"anonymous", false, ctx, false, "user", false, true, false},
      {"anonymous, multi-tenant", true, ctx, false, "user", false, false, false},
      {"session", false, auth::WithUser(ctx, person), true, "user", false, true, true},
      {"user token", false, auth::WithToken(auth::WithUser(ctx, person), token(" user ", "")), true, "user", false,
       true, true},
      {"app token", false, auth::WithToken(auth::WithUser(ctx, person), token("app", "")), true, "app", false, true,
       false},
      {"token of no kind", false, auth::WithToken(auth::WithUser(ctx, person), token("", "")), true, "app", false,
       true, false},
      {"token alone", false, auth::WithToken(ctx, token("user", "")), false, "user", false, true, false},
      {"administrator", false, auth::WithUser(ctx, admin), true, "user", true, true, true},
      {"administrator, token without admin scope", false,
       auth::WithToken(auth::WithUser(ctx, admin), token("user", "files")), true, "user", false, true, true},
      {"administrator, admin token", false, auth::WithToken(auth::WithUser(ctx, admin), token("user", "admin")), true,
       "user", true, true, true},
      {"platform administrator", true, auth::WithUser(ctx, admin), true, "user", true, true, true},
      {"another tenant's administrator", true, auth::WithUser(ctx, otherAdmin), true, "user", false, false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c.MultiTenant = tc.multiTenant;
    json got = get(tc.ctx);
    const bool anonymous = std::string(tc.name).starts_with("anonymous");
    EXPECT_EQ(got["onlyoffice_url"], anonymous ? "" : "http://127.0.0.1:9/docs");
    EXPECT_EQ(got["drawio_url"], "") << "a disabled service has no address";
    ASSERT_TRUE(got["external"].is_object()) << got.dump();
    EXPECT_EQ(got["external"]["onlyoffice"].contains("url"), !anonymous);
    EXPECT_EQ(got["external"]["drawio"].contains("url"), !anonymous);
    EXPECT_EQ(got["caller_kind"], tc.kind);
    EXPECT_EQ(got["caller_admin"], tc.admin);
    EXPECT_EQ(got["caller_platform"], tc.platform);
    for (const char* key : {"assistant", "event_off"}) EXPECT_EQ(got.contains(key), tc.signedIn) << key;
    EXPECT_EQ(got["newdoc_withheld"].contains("admin"), tc.admin);
    const auto& types = got["newdoc_types"];
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back()["ext"] == "mind", tc.appDocs) << types.back().dump();
    // Always there, whoever asks.
    for (const char* key : {"multi_tenant", "e2e_vault", "apps_e2e_plaintext", "pdf_preview", "e2e_escrow",
                            "edit_kinds", "limits", "release", "public_url_configured", "folder_previews", "ffmpeg",
                            "max_chunk_mb", "upload_limit_mb", "version", "app_plugins"}) {
      EXPECT_TRUE(got.contains(key)) << key;
    }
    EXPECT_EQ(got["limits"]["app_ui_save_chunk_bytes"], 8388608);
    EXPECT_EQ(got["release"], "1.2.3");
    EXPECT_FALSE(got.contains("commit")) << "an unknown commit is left out";
    EXPECT_FALSE(got.contains("demo_user")) << "not a demonstration server";
    EXPECT_EQ(got["built"], "2026-12-30T06:00:00Z");
  }
}

TEST_F(CapsTest, EventsOffAndWhoMayFixThem) {
  model::User person;
  person.ID = 7;
  person.Role = "user";
  model::User admin = person;
  admin.Role = "admin";

  // Nothing on: no antivirus, no escrow, no apps, no policy service.
  json off = get(auth::WithUser(ctx, person))["event_off"];
  ASSERT_EQ(off.size(), 5u) << off.dump();
  for (const auto& [event, e] : off.items()) {
    EXPECT_FALSE(e["fixable"].get<bool>()) << event;
    EXPECT_FALSE(e["text"].get<std::string>().empty()) << event;
    EXPECT_NE(e["text"], "server.event_off." + e["reason"].get<std::string>()) << "a text, not its key";
  }
  EXPECT_EQ(off["file.infected"]["reason"], "antivirus");
  EXPECT_EQ(off["e2e.escrow_used"]["reason"], "escrow");
  EXPECT_EQ(off["plugin.notice"]["reason"], "app_plugins");

  // The administrator may fix the first three; an escrow key removes its row.
  e2eformat::EscrowKey key;
  key.KID = "0123456789abcdef";
  key.SPKI = "AAAA";
  c.Escrow = key;
  json got = get(auth::WithUser(ctx, admin));
  EXPECT_EQ(got["e2e_escrow"], (json{{"enabled", true}, {"kid", "0123456789abcdef"}, {"alg", "RSA-OAEP-256"},
                                     {"public_key", "AAAA"}}));
  EXPECT_FALSE(got["event_off"].contains("e2e.escrow_used"));
  EXPECT_TRUE(got["event_off"]["file.infected"]["fixable"].get<bool>());
  EXPECT_TRUE(got["event_off"]["e2e.request_decided"]["fixable"].get<bool>());

  // The texts follow the lang parameter.
  json tr = get(auth::WithUser(ctx, person), "/api/capabilities?lang=tr")["event_off"];
  EXPECT_NE(tr["plugin.notice"]["text"], off["plugin.notice"]["text"]) << tr.dump();
}

TEST_F(CapsTest, InventoryFailureAndPublicAddress) {
  c.Tenants = std::make_shared<const tenanturl::Resolver>(nullptr, " https://files.example.org/ ", false);
  json got = get(ctx);
  EXPECT_FALSE(got.contains("public_url")) << "the configured address when it was not set explicitly";
  c.PublicURLSet = true;
  got = get(ctx);
  EXPECT_EQ(got["public_url"], "https://files.example.org");
  EXPECT_EQ(got["public_url_configured"], true);

  c.ShareMaxTTLDays = [](const base::Context&) { return 30; };
  EXPECT_EQ(get(ctx)["share_max_ttl_days"], 30);
  c.Queued = {"rename", "restore", "purge"};
  EXPECT_EQ(get(ctx)["queued"], (json{"rename", "restore", "purge"}));
}

// Sign-in buttons, mail, short links, drafts and the caller's share-link
// ceiling: each from its source, the caller's parts only for a person.
TEST_F(CapsTest, SignInMailShortLinksDraftsAndLinkCeiling) {
  model::User person;
  person.ID = 7;
  person.Role = "user";
  const base::Context signedIn = auth::WithUser(ctx, person);
  const base::Context appToken = auth::WithToken(signedIn, token("app", ""));

  json bare = get(signedIn);
  for (const char* key : {"auth_sso", "mail", "short_links", "drafts"}) EXPECT_FALSE(bare.contains(key)) << key;
  EXPECT_EQ(bare["share_link_max_days"], 0) << "no ceiling and no rule";

  c.SSO = [](const http::Request&) {
    return std::vector<std::pair<std::string, std::string>>{{"oidc", "Company sign-in"}};
  };
  bool ready = false;
  c.MailReady = [&](const base::Context&) { return ready; };
  c.ShortLinks = [](const http::Request&) { return true; };
  c.DraftsFor = [](const http::Request& r) {
    const auto* t = auth::TokenFrom(r.Context());
    return auth::UserFrom(r.Context()) != nullptr && (t == nullptr || t->Kind == "user");
  };
  c.DraftsLimit = [](const base::Context&) { return int64_t{12}; };
  struct Case {
    const char* name;
    base::Context who;
    bool shortLinks, drafts;
  } cases[] = {
      {"anonymous", ctx, false, false},
      {"person", signedIn, true, true},
      {"app token", appToken, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    json got = get(tc.who);
    EXPECT_EQ(got["auth_sso"], (json{{{"id", "oidc"}, {"label", "Company sign-in"}}}));
    EXPECT_EQ(got["mail"], (json{{"ready", false}}));
    EXPECT_EQ(got.contains("short_links"), tc.shortLinks);
    if (tc.shortLinks) {
      EXPECT_EQ(got["short_links"], (json{{"available", true}}));
    }
    EXPECT_EQ(got.contains("drafts"), tc.drafts);
    if (tc.drafts) {
      EXPECT_EQ(got["drafts"], (json{{"limit", 12}}));
    }
  }
  ready = true;
  EXPECT_EQ(get(signedIn)["mail"]["ready"], true);

  struct Ceiling {
    int64_t instance, rule, want;
  } ceilings[] = {{7, 30, 7}, {7, 3, 3}, {0, 30, 30}, {7, 0, 7}, {0, 0, 0}};
  for (const auto& cc : ceilings) {
    c.ShareMaxTTLDays = [cc](const base::Context&) { return static_cast<int>(cc.instance); };
    c.LinkDays = [cc](const base::Context&) { return cc.rule; };
    json got = get(signedIn);
    EXPECT_EQ(got["share_link_max_days"], cc.want) << cc.instance << " / " << cc.rule;
    EXPECT_EQ(got["share_max_ttl_days"], cc.instance);
  }
}

TEST_F(CapsTest, ArchiveFormatsWithout7ZipAndTheTenantOfAHost) {
  auto settings = std::make_shared<dbsetting::StoreOf<db::Store>>(store);
  c.Archive = std::make_shared<archivecli::Service>(settings, archivecli::Config{"/nonexistent/7zz", ""});
  ASSERT_TRUE(store->UpsertSetting(ctx, "archive.allowed_formats", "7z,zip,tar.gz"));
  ASSERT_TRUE(store->UpsertSetting(ctx, "archive.default_format", "7z"));
  EXPECT_EQ(get(ctx)["archive"], (json{{"enabled", true}, {"default_format", "zip"}, {"allowed_formats", {"zip"}},
                                       {"encryption", false}}));
  ASSERT_TRUE(store->UpsertSetting(ctx, "archive.allowed_formats", "7z,tar.gz"));
  json none = get(ctx)["archive"];
  EXPECT_EQ(none["allowed_formats"], json::array());
  EXPECT_EQ(none["default_format"], "");

  c.MultiTenant = true;
  model::Provider acme;
  acme.Slug = "acme";
  acme.Name = "Acme";
  acme.Host = "acme.example.org";
  acme.Realm = "acme-realm";
  acme.Enabled = true;
  ASSERT_TRUE(store->CreateProvider(ctx, acme));
  auto r = http::NewRequest("GET", "/api/capabilities");
  r.host = "ACME.example.org:8443";
  http::ResponseRecorder w;
  c.Get(w, r);
  json got = json::parse(w.body);
  EXPECT_EQ(got["tenant"], (json{{"slug", "acme"}, {"name", "Acme"}})) << got.dump();
  EXPECT_EQ(got["realm"]["locked_realm"], "acme-realm");
  json elsewhere = get(ctx);
  EXPECT_FALSE(elsewhere.contains("tenant"));
  EXPECT_TRUE(elsewhere["realm"]["locked_realm"].is_null());
}

// The caller's part of the answer, byte for byte, per caller kind, with
// every source set and texts that need escaping: the members in the order
// of their names, strings escaped as the JSON encoder of every other answer
// escapes them (markup characters too), bytes that are not UTF-8 replaced.
TEST_F(CapsTest, TheCallersPartByteForByte) {
  auto top = store->GetSupertenant(ctx);
  ASSERT_TRUE(top && *top);
  model::Provider acme;
  acme.Slug = "acme";
  acme.Name = "Acme \"<Ltd> & Co\" \xc3\xa7\xff";
  acme.Host = "acme.example.org";
  acme.Realm = "acme-realm";
  acme.Enabled = true;
  auto made = store->CreateProvider(ctx, acme);
  ASSERT_TRUE(made) << made.error().message();

  model::User person;
  person.ID = 7;
  person.Username = "ada";
  person.Role = "user";
  model::User admin = person;
  admin.ID = 8;
  admin.Role = "admin";
  admin.ProviderID = (*top)->ID;
  model::User tenantAdmin = admin;
  tenantAdmin.ID = 9;
  tenantAdmin.ProviderID = made->ID;

  auto settings = std::make_shared<dbsetting::StoreOf<db::Store>>(store);
  c.Archive = std::make_shared<archivecli::Service>(settings, archivecli::Config{"/nonexistent/7zz", ""});
  c.Tenants = std::make_shared<const tenanturl::Resolver>(nullptr, "https://files.example.org/", false);
  c.PublicURLSet = true;
  c.CloudEnabled = true;
  c.Queued = {"rename", "restore"};
  c.Commit = "abc123";
  e2eformat::EscrowKey key;
  key.KID = "0123456789abcdef";
  key.SPKI = "AA+/==";
  c.Assistant = [](const base::Context&) { return json{{"state", "on"}, {"permitted", true}, {"button", true}}; };
  c.SSO = [](const http::Request&) {
    return std::vector<std::pair<std::string, std::string>>{{"oidc", "Company \"sign-in\" <\xc3\xbc>\n"},
                                                            {"saml", "Other"}};
  };
  c.MailReady = [](const base::Context&) { return true; };
  c.ShortLinks = [](const http::Request&) { return false; };
  c.ShareMaxTTLDays = [](const base::Context&) { return 30; };
  c.LinkDays = [](const base::Context&) { return int64_t{7}; };
  c.DraftsFor = [](const http::Request& r) { return auth::UserFrom(r.Context()) != nullptr; };
  c.DraftsLimit = [](const base::Context&) { return int64_t{12}; };
  // The built-in new-document types alone: they are the fixed part's.
  c.AppDocs = nullptr;

  // A text of the catalogue as the encoder of every answer writes it.
  auto text = [](const char* key) { return kit::EncodeJSON(json(srvtext::Text("en", key))); };
  const std::string withheld = R"("drawio":)" + text("server.newdoc.withheld.drawio") + R"(,"onlyoffice":)" +
                               text("server.newdoc.withheld.onlyoffice") + "}";
  // An event_off entry.
  auto off = [&](const char* event, const char* reason, bool fixable) {
    return fmt::format(R"("{}":{{"fixable":{},"reason":"{}","text":{}}})", event, fixable, reason,
                       text(fmt::format("server.event_off.{}", reason).c_str()));
  };
  auto events = [&](bool escrow, bool roleAdmin, bool canConfigure) {
    std::string out = "{";
    if (!escrow) out += off("e2e.escrow_used", "escrow", canConfigure) + ",";
    return out + off("e2e.request_created", "e2e_approval", roleAdmin) + "," +
           off("e2e.request_decided", "e2e_approval", roleAdmin) + "," +
           off("file.infected", "antivirus", canConfigure) + "," + off("plugin.notice", "app_plugins", canConfigure) +
           "}";
  };
  using Members = std::map<std::string, std::string>;
  // What every caller below gets alike.
  const Members common = {
      {"apps_e2e_plaintext", "true"},
      {"archive", R"({"allowed_formats":["zip"],"default_format":"zip","enabled":true,"encryption":false})"},
      {"auth_sso", R"([{"id":"oidc","label":"Company \"sign-in\" \u003c)" "\xc3\xbc" R"(\u003e\n"},)"
                   R"({"id":"saml","label":"Other"}])"},
      {"built", R"("2026-12-30T06:00:00Z")"},
      {"cloud", R"({"enabled":true,"signup_url":"/api/cloud/signup"})"},
      {"commit", R"("abc123")"},
      {"e2e_vault", "false"},
      {"folder_previews", "true"},
      {"mail", R"({"ready":true})"},
      {"public_url", R"("https://files.example.org")"},
      {"public_url_configured", "true"},
      {"queued", R"(["rename","restore"])"},
      {"release", R"("1.2.3")"},
      {"share_link_max_days", "7"},
      {"share_max_ttl_days", "30"},
  };
  // What a signed-in caller gets besides.
  const Members signedIn = {
      {"assistant", R"({"button":true,"permitted":true,"state":"on"})"},
      {"drafts", R"({"limit":12})"},
      {"short_links", R"({"available":false})"},
  };
  const std::string escrowOn = R"({"alg":"RSA-OAEP-256","enabled":true,"kid":"0123456789abcdef","public_key":"AA+/=="})";
  // What the platform's administrator gets, with the escrow key set.
  const Members platformAdmin = {
      {"caller_admin", "true"},
      {"caller_kind", R"("user")"},
      {"caller_platform", "true"},
      {"e2e_escrow", escrowOn},
      {"event_off", events(true, true, true)},
      {"newdoc_withheld", R"({"admin":)" + text("server.newdoc.withheld.admin") + "," + withheld},
  };
  const Members atAcme = {
      {"multi_tenant", "true"},
      {"realm", R"({"enabled":true,"locked_realm":"acme-realm"})"},
      {"tenant", R"({"name":"Acme \"\u003cLtd\u003e \u0026 Co\" )" "\xc3\xa7\xef\xbf\xbd" R"(","slug":"acme"})"},
  };

  struct Case {
    const char* name;
    bool multiTenant;
    bool escrow;
    const char* host;
    base::Context who;
    std::vector<const Members*> parts;
    Members own;
  } cases[] = {
      {"anonymous",
       false,
       false,
       "files.example.org",
       ctx,
       {},
       {{"caller_admin", "false"},
        {"caller_kind", R"("user")"},
        {"caller_platform", "true"},
        {"e2e_escrow", R"({"enabled":false})"},
        {"multi_tenant", "false"},
        {"newdoc_withheld", "{" + withheld}}},
      {"person",
       false,
       false,
       "files.example.org",
       auth::WithUser(ctx, person),
       {&signedIn},
       {{"caller_admin", "false"},
        {"caller_kind", R"("user")"},
        {"caller_platform", "true"},
        {"e2e_escrow", R"({"enabled":false})"},
        {"event_off", events(false, false, false)},
        {"multi_tenant", "false"},
        {"newdoc_withheld", "{" + withheld}}},
      {"app token",
       false,
       false,
       "files.example.org",
       auth::WithToken(auth::WithUser(ctx, person), token("app", "")),
       {&signedIn},
       {{"caller_admin", "false"},
        {"caller_kind", R"("app")"},
        {"caller_platform", "true"},
        {"e2e_escrow", R"({"enabled":false})"},
        {"event_off", events(false, false, false)},
        {"multi_tenant", "false"},
        {"newdoc_withheld", "{" + withheld}}},
      {"administrator",
       false,
       true,
       "files.example.org",
       auth::WithUser(ctx, admin),
       {&signedIn, &platformAdmin},
       {{"multi_tenant", "false"}}},
      {"platform administrator at a tenant's host",
       true,
       true,
       "acme.example.org",
       auth::WithUser(ctx, admin),
       {&signedIn, &atAcme, &platformAdmin},
       {}},
      {"the tenant's administrator",
       true,
       true,
       "acme.example.org",
       auth::WithUser(ctx, tenantAdmin),
       {&signedIn, &atAcme},
       {{"caller_admin", "false"},
        {"caller_kind", R"("user")"},
        {"caller_platform", "false"},
        {"e2e_escrow", escrowOn},
        {"event_off", events(true, true, false)},
        {"newdoc_withheld", "{" + withheld}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    c.MultiTenant = tc.multiTenant;
    c.Escrow = tc.escrow ? std::optional(key) : std::nullopt;
    Members all = common;
    for (const Members* part : tc.parts) all.insert(part->begin(), part->end());
    all.insert(tc.own.begin(), tc.own.end());
    // In the order of their names, as the JSON tree keeps an object.
    std::string want;
    for (const auto& [name, value] : all) want += (want.empty() ? "\"" : ",\"") + name + "\":" + value;

    auto r = http::NewRequest("GET", "/api/capabilities").WithContext(tc.who);
    r.host = tc.host;
    http::ResponseRecorder w;
    c.Get(w, r);
    ASSERT_EQ(w.code, 200) << w.body;
    ASSERT_TRUE(w.body.ends_with("}\n"));
    // The caller's part begins with its first name; the inventory has none
    // of its names.
    const size_t at = w.body.rfind(",\"apps_e2e_plaintext\":");
    ASSERT_NE(at, std::string::npos) << w.body;
    EXPECT_EQ(w.body.substr(at + 1, w.body.size() - at - 3), want);
    EXPECT_FALSE(json::parse(w.body, nullptr, false).is_discarded()) << w.body;
  }
}

// The inventory's part of the answer is encoded once per record and the
// settings are read once per answer: neither may outlive a change. A
// setting written between two answers shows in the second, and so does a
// changed inventory, for signed-in and anonymous callers alike; answers
// with nothing changed between them rebuild nothing.
TEST_F(CapsTest, ASettingOrInventoryChangeShowsInTheNextAnswer) {
  auto settings = std::make_shared<dbsetting::StoreOf<db::Store>>(store);
  c.Archive = std::make_shared<archivecli::Service>(settings, archivecli::Config{"/nonexistent/7zz", ""});
  model::User person;
  person.ID = 7;
  person.Role = "user";
  const base::Context signedIn = auth::WithUser(ctx, person);

  json before = get(signedIn);
  EXPECT_EQ(before["folder_previews"], true);
  EXPECT_EQ(before["apps_e2e_plaintext"], true);
  EXPECT_EQ(before["archive"]["enabled"], true);
  EXPECT_EQ(before["app_plugins"]["enabled"], false);
  EXPECT_TRUE(before["event_off"].contains("plugin.notice"));
  const int64_t rebuilds = svc->Rebuilds();
  EXPECT_EQ(get(signedIn), before) << "nothing changed";
  EXPECT_EQ(get(ctx)["app_plugins"], before["app_plugins"]);
  EXPECT_EQ(svc->Rebuilds(), rebuilds) << "answers with nothing changed rebuild nothing";

  struct Setting {
    const char* key;
    const char* value;
    json::json_pointer where;
    json want;
  } changes[] = {
      {"thumbs.folder_previews", "false", json::json_pointer("/folder_previews"), false},
      {"apps.e2e_plaintext", "false", json::json_pointer("/apps_e2e_plaintext"), false},
      {"archive.enabled", "false", json::json_pointer("/archive/enabled"), false},
  };
  for (const auto& ch : changes) {
    SCOPED_TRACE(ch.key);
    ASSERT_TRUE(store->UpsertSetting(ctx, ch.key, ch.value));
    EXPECT_EQ(get(signedIn)[ch.where], ch.want);
    EXPECT_EQ(get(ctx)[ch.where], ch.want) << "anonymous";
  }

  svc->SetAppPlugins(true, {});
  json on = get(signedIn);
  EXPECT_EQ(on["app_plugins"]["enabled"], true);
  EXPECT_FALSE(on["event_off"].contains("plugin.notice"));
  EXPECT_EQ(get(ctx)["app_plugins"]["enabled"], true) << "anonymous";

  ASSERT_TRUE(store->UpsertExternalService(ctx, "onlyoffice", true, "http://127.0.0.1:9/moved", "s", "",
                                           std::nullopt, "unknown"));
  svc->Invalidate();
  json moved = get(signedIn);
  EXPECT_EQ(moved["onlyoffice_url"], "http://127.0.0.1:9/moved");
  EXPECT_EQ(moved["external"]["onlyoffice"]["url"], "http://127.0.0.1:9/moved");
  json anonymous = get(ctx);
  EXPECT_EQ(anonymous["onlyoffice_url"], "") << "anonymous callers get no address";
  EXPECT_FALSE(anonymous["external"]["onlyoffice"].contains("url"));
}

}  // namespace
}  // namespace tavmo::handlers::capsapi
