// The host functions that reach beyond an app's files, as a guest calls
// them through the registry: the directory, the bell, mail with its hourly
// window, and pinned assets from a TLS peer on loopback that only the
// tests' transport reaches.
#include "apps/runtime/outfn.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "apps/runtime/runtime_testkit.h"
#include "base/io.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "content/mailer/mailer.h"
#include "content/notify/event.h"
#include "edge/outbound/outbound.h"
#include "kit/tenant/tenant.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/x509.h"
#include "lib/http/router.h"
#include "lib/http/server.h"

namespace tavmo::runtime {
namespace {

namespace fs = std::filesystem;

TEST(OutboundPieces, MailboxesCutsLanguagesAndWindows) {
  struct Case {
    const char* in;
    const char* want;  // "" : refused
  };
  for (const Case& c : std::vector<Case>{
           {"a@b.example", "a@b.example"},
           {"  Ada Lovelace <ada@b.example> ", "ada@b.example"},
           {"\"Lovelace, Ada\" <ada@b.example>", "ada@b.example"},
           {"\"odd local\"@b.example", "\"odd local\"@b.example"},
           {"x@[192.0.2.1]", "x@[192.0.2.1]"},
           {"a@b.example, c@d.example", ""},
           {"a@b.example\r\nBcc: c@d.example", ""},
           {"a..b@c.example", ""},
           {"@c.example", ""},
           {"a@", ""},
           {"plain words", ""},
           {"Name <not-an-address>", ""},
           {"", ""},
       }) {
    auto got = ParseMailbox(c.in);
    EXPECT_EQ(got.value_or(""), c.want) << c.in;
  }

  EXPECT_EQ(CutBytes(std::string(201, 'a'), 200), std::string(200, 'a') + "…");
  EXPECT_EQ(CutBytes(std::string(199, 'a') + "ş", 200), std::string(199, 'a') + "…");  // never half a letter
  EXPECT_EQ(CutBytes("short", 200), "short");

  // 20 further languages: the 16 lowest codes; case folded; bad codes out.
  pluginwire::Text title = {{"en", "Hello"}, {"tr", "Merhaba"}, {"DE", " Hallo "}, {"abcdefg", "x"}, {"pt-br", "Olá"},
                            {"xx", "  "}};
  for (char c = 'a'; c < 'a' + 20; c++) title[std::string("q") + c] = "q";
  nlohmann::json meta = nlohmann::json::object();
  PerLanguage(meta, "title_", title, 200);
  std::vector<std::string> keys;
  for (const auto& [k, v] : meta.items()) keys.push_back(k);
  ASSERT_EQ(keys.size(), 16u);
  EXPECT_EQ(meta["title_de"], "Hallo");
  EXPECT_EQ(meta["title_pt-br"], "Olá");
  EXPECT_FALSE(meta.contains("title_abcdefg"));
  EXPECT_FALSE(meta.contains("title_xx"));
  EXPECT_FALSE(meta.contains("title_en"));
  EXPECT_EQ(keys.back(), "title_qn");  // de, pt-br, qa … qn

  nlohmann::json label = LabelMeta("sign", {{"tr", "İmza"}});
  EXPECT_EQ(label["plugin"], "sign");
  EXPECT_EQ(label["plugin_label_en"], "İmza");  // English falls back to the only text
  EXPECT_EQ(label["plugin_label_tr"], "İmza");

  // A fixed hour: the 61st is refused until the window has passed.
  RateWindow w(base::hours(1));
  base::Time t0 = base::Now();
  for (int i = 0; i < 60; i++) ASSERT_TRUE(w.Take(60, t0 + base::minutes(i))) << i;
  EXPECT_FALSE(w.Take(60, t0 + base::minutes(59)));
  EXPECT_TRUE(w.Take(60, t0 + base::minutes(60)));
}

// What the mail sink was handed.
struct Mails final : AppMailer {
  std::vector<AppMail> sent;
  std::optional<base::Error> fail;
  base::Status SendAppMail(const base::Context&, const AppMail& m) override {
    sent.push_back(m);
    if (fail) return base::Fail(*fail);
    return {};
  }
};

class OutboundFns : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    root = base::MakeTestDir("outfn");
    dir = root / "app-plugins";
    startPeer();
  }
  void TearDown() override {
    if (reg) reg->Close(ctx);
    reg.reset();
    if (peer) (void)peer->Shutdown(base::seconds(5));
    std::error_code ec;
    fs::remove_all(root, ec);
    db::sqlstore::StoreTest::TearDown();
  }

  // A TLS peer for assets.test, counting what it is asked.
  void startPeer() {
    crypto::SelfSignedRequest req;
    req.CommonName = "assets.test";
    req.DNSNames = {"assets.test", "other.test"};
    req.NotBefore = base::Now() - base::hours(1);
    req.NotAfter = base::Now() + base::hours(24);
    auto pem = crypto::SelfSignedP256(req);
    ASSERT_TRUE(pem) << pem.error().message();
    cert = (root / "cert.pem").string();
    std::ofstream(cert) << pem->Cert;
    std::ofstream(root / "key.pem") << std::string(pem->Key.view());
    router = std::make_shared<http::Router>();
    router->Get("/model.bin", [this](http::ResponseWriter& w, http::Request&) {
      asked++;
      (void)w.Write(payload);
    });
    router->Get("/slow.bin", [this](http::ResponseWriter& w, http::Request&) {
      asked++;
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      (void)w.Write(payload);
    });
    router->Get("/endless.bin", [this](http::ResponseWriter& w, http::Request&) {
      asked++;
      w.Header().Set("Content-Type", "application/octet-stream");
      for (int i = 0; i < 5; i++) (void)w.Write(std::string(1000, 'z'));  // chunked, no length
    });
    router->Get("/to-plain", [this](http::ResponseWriter& w, http::Request&) {
      asked++;
      w.Header().Set("Location", fmt::format("http://assets.test:{}/model.bin", port));
      w.WriteHeader(302);
    });
    router->Get("/gone.bin", [this](http::ResponseWriter& w, http::Request&) {
      asked++;
      w.WriteHeader(404);
    });
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = router->AsHandler();
    o.tls_cert_file = cert;
    o.tls_key_file = (root / "key.pem").string();
    auto s = http::Server::Listen(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    peer = std::move(*s);
    peer->Start();
    port = peer->Port();
  }

  // The tests' transport: loopback passes, every name is the peer, and
  // the peer's certificate is trusted.
  http::ClientOptions seam() {
    http::ClientOptions t = outbound::Policy{.Loopback = true}.Transport(base::seconds(30));
    t.resolver = [](std::string_view, std::string_view) -> base::Result<std::vector<std::string>> {
      return std::vector<std::string>{"127.0.0.1"};
    };
    t.ca_file = cert;
    return t;
  }

  void open(const std::vector<std::string>& perms, nlohmann::json extra = nlohmann::json::object()) {
    RegistryOptions o;
    o.Store = store;
    o.Dir = dir.string();
    o.Backend = wasmkernel::RuntimeSettings::Engine::kInterpret;
    o.Outbound = seam();
    auto r = Registry::New(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    reg = std::move(*r);
    nlohmann::json m = {{"manifest_version", 1}, {"name", "hostcall"}, {"version", "1.0.0"},
                        {"label", {{"en", "Host call"}, {"tr", "Çağrı"}}}, {"permissions", perms}};
    m.update(extra);
    model::AppPlugin p;
    p.Name = "hostcall";
    p.Version = "1.0.0";
    p.ManifestJSON = m.dump();
    p.PermissionsJSON = nlohmann::json(perms).dump();
    p.Enabled = true;
    p.Source = "upload";
    fs::create_directories(dir / "hostcall");
    std::ofstream(dir / "hostcall" / kManifestFile, std::ios::binary) << p.ManifestJSON;
    fs::copy_file(testkit::Guest("hostcall"), dir / "hostcall" / "plugin.wasm");
    p.WasmPath = "plugin.wasm";
    p.SHA256 = crypto::Sha256Hex(base::ReadFile(testkit::Guest("hostcall")).value());
    ASSERT_TRUE(store->CreateAppPlugin(ctx, p));
    ASSERT_TRUE(reg->Load(ctx));
    auto loaded = reg->ByName("hostcall");
    ASSERT_TRUE(loaded) << "the app did not load";
    app = *loaded;
    ASSERT_EQ(app->State().Word, "running") << app->State().Reason;
  }

  ScopePtr scopeFor(std::optional<model::User> actor, int64_t storage_id = 0) {
    ScopeOptions so;
    so.App = app->Host();
    so.Actor = std::move(actor);
    so.StorageID = storage_id;
    so.Locale = "tr";
    auto s = reg->Runtime()->NewScope(std::move(so));
    EXPECT_TRUE(s) << s.error().message();
    return s ? *s : nullptr;
  }

  nlohmann::json call(const ScopePtr& s, const std::string& fn, const nlohmann::json& in, base::Context c = {}) {
    auto out = app->Running().value()->Call(WithScope(c, s), fn, in.dump());
    EXPECT_TRUE(out) << fn << ": " << out.error().message();
    return out ? nlohmann::json::parse(*out, nullptr, false) : nlohmann::json();
  }

  model::User user(const std::string& email, const std::string& name = "") {
    auto u = store->CreateUser(ctx, email, "!", "user", "en", "UTC");
    EXPECT_TRUE(u) << u.error().message();
    if (!name.empty()) {
      EXPECT_TRUE(store->UpdateUserDisplayName(ctx, u->ID, name));
    }
    return store->GetUser(ctx, u->ID).value();
  }

  base::Context ctx = base::Background();
  fs::path root, dir;
  std::string cert;
  std::shared_ptr<http::Router> router;
  std::unique_ptr<http::Server> peer;
  int port = 0;
  std::atomic<int> asked{0};
  std::string payload = "pinned bytes of a model";
  std::unique_ptr<Registry> reg;
  InstalledPtr app;
};

nlohmann::json hostErr(std::string_view code, std::string_view message) {
  return {{"error", {{"code", code}, {"message", message}}}};
}

TEST_F(OutboundFns, DirectoryFindsEnabledPeopleWithinTheirTenant) {
  ASSERT_NO_FATAL_FAILURE(open({"users:lookup"}));
  model::User ada = user("ada@people.test", "Ada Lovelace");
  model::User off = user("ada.off@people.test");
  ASSERT_TRUE(store->SetUserEnabled(ctx, off.ID, false));
  for (int i = 0; i < 25; i++) user(fmt::format("many{:02}@crowd.test", i));
  ScopePtr s = scopeFor(ada);

  EXPECT_EQ(call(s, "users_lookup", {{"q", "   "}}), nlohmann::json({{"users", nlohmann::json::array()}}));
  nlohmann::json found = call(s, "users_lookup", {{"q", " LOVELACE "}});
  ASSERT_EQ(found["users"].size(), 1u) << found;
  EXPECT_EQ(found["users"][0], nlohmann::json({{"user_id", ada.ID}, {"email", "ada@people.test"}, {"name", "Ada Lovelace"}}));
  found = call(s, "users_lookup", {{"q", "ada"}});
  ASSERT_EQ(found["users"].size(), 1u) << "the disabled account is not listed: " << found;
  found = call(s, "users_lookup", {{"q", "crowd"}});
  EXPECT_EQ(found["users"].size(), 20u);
  EXPECT_FALSE(found["users"][0].contains("name"));
  EXPECT_EQ(call(s, "users_lookup", nlohmann::json::array()), hostErr("invalid", "bad json"));

  // Scoped people: the person's tenant only; a call with no person sees nobody.
  reg->SetUserScope([&](const base::Context& c, const model::User& u) {
    tenant::Scope t;
    t.ProviderID = u.ID == ada.ID ? 7 : 8;
    return tenant::WithScope(c, t);
  });
  EXPECT_EQ(call(scopeFor(std::nullopt), "users_lookup", {{"q", "ada"}})["users"].size(), 0u);
  EXPECT_EQ(call(s, "users_lookup", {{"q", "ada"}})["users"].size(), 0u) << "nobody here is in tenant 7";
}

TEST_F(OutboundFns, NoticesReachTheBellWithTheAppsWordsAndTargets) {
  ASSERT_NO_FATAL_FAILURE(open({"notify:send"}, {{"views", {{{"id", "home"}, {"label", {{"en", "Home"}}}, {"placement", "home"}},
                                                           {{"id", "side"}, {"label", {{"en", "Side"}}}, {"placement", "modal"}}}},
                                                {"actions", {{{"id", "sign"}, {"label", {{"en", "Sign"}}}}}}}));
  ScopePtr s = scopeFor(user("me@t.test"));
  EXPECT_EQ(call(s, "notify_send", {{"title", {{"en", "x"}}}}),
            hostErr("unavailable", "notifications are not available on this instance"));
  auto bell = std::make_shared<testkit::KeptNotices>();
  reg->SetNotifications(bell);

  model::User to = user("to@t.test");
  nlohmann::json ok = call(s, "notify_send",
                           {{"title", {{"tr", std::string(201, 't')}}},
                            {"body", {{"en", " done "}}},
                            {"severity", "loud"},
                            {"to_user_id", to.ID},
                            {"meta", {{"plugin", "spoof"}, {"list", {1, 2}}, {"n", 3}, {"s", std::string(300, 's')}}},
                            {"target", {{"view", "home"}, {"section", "  inbox  "}}}});
  ASSERT_EQ(ok, nlohmann::json({{"id", 1}}));
  const notify::Event& e = bell->Sent.back();
  EXPECT_EQ(e.Event, "plugin.notice");
  EXPECT_EQ(e.Title, std::string(200, 't') + "…");  // Turkish only: English falls back to it
  EXPECT_EQ(e.Body, "done");
  EXPECT_EQ(e.Severity, "info");
  EXPECT_EQ(e.UserID, to.ID);
  EXPECT_EQ(e.Meta["plugin"], "hostcall");
  EXPECT_EQ(e.Meta["plugin_label_tr"], "Çağrı");
  EXPECT_FALSE(e.Meta->contains("list"));
  EXPECT_EQ(e.Meta["n"], 3);
  EXPECT_EQ(e.Meta["s"], std::string(200, 's') + "…");
  ASSERT_TRUE(e.Target && e.Target->Open);
  EXPECT_EQ(e.Target->Kind, "app");
  EXPECT_EQ(e.Target->Open->View, "home");
  EXPECT_EQ(e.Target->Open->Section, "inbox");
  ASSERT_TRUE(e.Actor);
  EXPECT_EQ(e.Actor->Email, "me@t.test");

  struct Case {
    const char* what;
    nlohmann::json in;
    nlohmann::json want;
  };
  for (const Case& c : std::vector<Case>{
           {"no title", {{"body", {{"en", "b"}}}}, hostErr("invalid", "title (en) is required")},
           {"no such person", {{"title", {{"en", "t"}}}, {"to_user_id", 999999}},
            hostErr("not_found", "to_user_id: no such user")},
           {"a file view alone", {{"title", {{"en", "t"}}}, {"target", {{"view", "side"}}}},
            hostErr("invalid", "target.view: a notice with no file may only open one of this app's home views")},
           {"bad json", {{"title", "plain"}}, hostErr("invalid", "bad json")},
       }) {
    EXPECT_EQ(call(s, "notify_send", c.in), c.want) << c.what;
  }
  EXPECT_EQ(bell->Sent.size(), 1u) << "refusals send nothing";
  // No recipient: a broadcast notice.
  ASSERT_EQ(call(s, "notify_send", {{"title", {{"en", "t"}}}, {"to_user_id", 0}, {"severity", "warning"}}),
            nlohmann::json({{"id", 2}}));
  EXPECT_FALSE(bell->Sent.back().UserID);
  EXPECT_EQ(bell->Sent.back().Severity, "warning");

  // Scoped people: a call on storage 7 reaches a tenant that holds it.
  reg->SetUserScope([&](const base::Context& c, const model::User& u) {
    tenant::Scope t;
    t.ProviderID = 3;
    if (u.ID == to.ID) t.StorageIDs = {7};
    return tenant::WithScope(c, t);
  });
  model::User stranger = user("stranger@t.test");
  ScopePtr on7 = scopeFor(user("caller@t.test"), 7);
  EXPECT_EQ(call(on7, "notify_send", {{"title", {{"en", "t"}}}, {"to_user_id", to.ID}}), nlohmann::json({{"id", 3}}));
  EXPECT_EQ(call(on7, "notify_send", {{"title", {{"en", "t"}}}, {"to_user_id", stranger.ID}}),
            hostErr("not_found", "to_user_id: no such user"));
}

TEST_F(OutboundFns, MailsGoOutSixtyAnHourWithTheirSubjectOnOneLine) {
  ASSERT_NO_FATAL_FAILURE(open({"mail:send"}));
  ScopePtr s = scopeFor(user("me@t.test"));
  const nlohmann::json good = {{"to", "Ada <ada@t.test>"}, {"subject", "Report\r\nready"}, {"body", "Line 1\nLine 2"}};
  EXPECT_EQ(call(s, "mail_send", good), hostErr("unavailable", "mail is not configured on this instance"));
  auto mails = std::make_shared<Mails>();
  reg->SetMailer(mails);
  EXPECT_EQ(call(s, "mail_send", {{"to", "a@b, c@d"}, {"subject", "s"}}), hostErr("invalid", "to: not an email address"));
  EXPECT_EQ(call(s, "mail_send", {{"to", "a@t.test"}, {"subject", " \r\n "}}), hostErr("invalid", "subject is required"));
  EXPECT_EQ(call(s, "mail_send", {{"to", "a@t.test"}, {"subject", "s"}, {"body", std::string(65537, 'b')}}),
            hostErr("too_large", "body over 64 KiB"));
  EXPECT_TRUE(mails->sent.empty());

  ASSERT_EQ(call(s, "mail_send", good), nlohmann::json({{"ok", true}}));
  const AppMail& m = mails->sent.back();
  EXPECT_EQ(m.To, "ada@t.test");
  EXPECT_EQ(m.Subject, "Report  ready");
  EXPECT_EQ(m.Body, "Line 1\nLine 2");
  EXPECT_EQ(m.Lang, "tr");  // the call's locale when the app names none
  EXPECT_EQ(m.App, "Çağrı");
  bool logged = false;
  for (const auto& l : app->Logs()->After(0).Lines) logged |= l.Msg == "mail sent to ada@t.test: Report  ready";
  EXPECT_TRUE(logged);

  mails->fail = base::Error(mailer::ErrNotVerified);
  EXPECT_EQ(call(s, "mail_send", good), hostErr("unavailable", "mail is not configured on this instance"));
  mails->fail = base::Error("connection refused");
  EXPECT_EQ(call(s, "mail_send", good), hostErr("unavailable", "mail: connection refused"));
  mails->fail.reset();
  // Failed sends used their slots: 3 so far, 57 more, then busy.
  for (int i = 0; i < 57; i++) ASSERT_EQ(call(s, "mail_send", good), nlohmann::json({{"ok", true}})) << i;
  EXPECT_EQ(call(s, "mail_send", good), hostErr("busy", "this plugin may send 60 mails per hour"));
  EXPECT_EQ(mails->sent.size(), 60u);
}

TEST_F(OutboundFns, AssetsArePinnedCachedAndSharedByConcurrentCalls) {
  ASSERT_NO_FATAL_FAILURE(open({"http:assets.test"}));
  ScopePtr s = scopeFor(std::nullopt);
  const std::string pin = crypto::Sha256Hex(payload);
  auto in = [&](const std::string& path, const std::string& sha, int64_t max = 1 << 20) {
    return nlohmann::json{{"url", fmt::format("https://assets.test:{}{}", port, path)}, {"sha256", sha}, {"max_bytes", max}};
  };
  const fs::path cache = dir / "assets" / "hostcall";
  struct Case {
    const char* what;
    nlohmann::json in;
    nlohmann::json want;
  };
  for (const Case& c : std::vector<Case>{
           {"no pin", in("/model.bin", "abc"), hostErr("invalid", "sha256 must be 64 hex characters: an asset is always pinned")},
           {"limit 0", in("/model.bin", pin, 0), hostErr("invalid", "max_bytes must be 1..33554432")},
           {"limit over", in("/model.bin", pin, 33554433), hostErr("invalid", "max_bytes must be 1..33554432")},
           {"plain http", {{"url", "http://assets.test/x"}, {"sha256", pin}, {"max_bytes", 10}},
            hostErr("invalid", "url must be https://host/…")},
           {"ungranted", {{"url", "https://else.test/x"}, {"sha256", pin}, {"max_bytes", 10}},
            hostErr("permission_denied", "plugin was not granted http:else.test")},
       }) {
    EXPECT_EQ(call(s, "asset_fetch", c.in), c.want) << c.what;
  }
  EXPECT_EQ(asked, 0);

  // A wrong pin: refused, nothing kept, one warning.
  const std::string wrong(64, 'a');
  nlohmann::json refused = call(s, "asset_fetch", in("/model.bin", wrong));
  EXPECT_EQ(refused["error"]["code"], "integrity") << refused;
  EXPECT_EQ(refused["error"]["message"],
            "the downloaded file does not match its pinned sha256 (got " + pin.substr(0, 16) + "…)");
  EXPECT_TRUE(fs::is_empty(cache));
  // Within the minute the failure is answered again without asking.
  int before = asked;
  EXPECT_EQ(call(s, "asset_fetch", in("/model.bin", wrong)), refused);
  EXPECT_EQ(asked, before);

  // The right pin (given in upper case): downloaded once, then from the cache.
  std::string upper = pin;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  nlohmann::json first = call(s, "asset_fetch", in("/model.bin", upper));
  EXPECT_EQ(first["cached"], false) << first;
  EXPECT_EQ(first["size"], payload.size());
  EXPECT_TRUE(first["ref"].get<std::string>().starts_with("asset:"));
  EXPECT_EQ(crypto::Sha256Hex(base::ReadFile(cache / pin).value()), pin);
  EXPECT_EQ(fs::status(cache / pin).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  before = asked;
  // From the cache even when another address or a smaller limit is named.
  nlohmann::json again = call(s, "asset_fetch", in("/gone.bin", pin, 1));
  EXPECT_EQ(again["cached"], true) << again;
  EXPECT_EQ(asked, before);

  // Answers past the limit without a declared length; redirects to plain http.
  nlohmann::json big = call(s, "asset_fetch", in("/endless.bin", std::string(64, 'b'), 4000));
  EXPECT_EQ(big, hostErr("too_large", "the asset is larger than max_bytes"));
  nlohmann::json plain = call(s, "asset_fetch", in("/to-plain", std::string(64, 'c')));
  EXPECT_EQ(plain["error"]["code"], "unavailable");
  EXPECT_NE(plain["error"]["message"].get<std::string>().find("is not in the plugin's allowed hosts"), std::string::npos)
      << plain;
  nlohmann::json gone = call(s, "asset_fetch", in("/gone.bin", std::string(64, 'd')));
  EXPECT_EQ(gone, hostErr("unavailable", "the server answered 404"));
  for (const auto& e : fs::directory_iterator(cache)) EXPECT_EQ(e.path().filename(), pin) << "no part file is left";

  // Two calls at once: one download, a ref each.
  payload = "another model";
  const std::string pin2 = crypto::Sha256Hex(payload);
  before = asked;
  nlohmann::json a, b;
  ScopePtr s2 = scopeFor(std::nullopt);
  std::thread t([&] { a = call(s2, "asset_fetch", in("/slow.bin", pin2)); });
  b = call(s, "asset_fetch", in("/slow.bin", pin2));
  t.join();
  EXPECT_EQ(asked, before + 1);
  EXPECT_TRUE(a.contains("ref") && b.contains("ref")) << a << b;

  // A call with less than three seconds left answers at once; the download goes on.
  payload = "a third model";
  const std::string pin3 = crypto::Sha256Hex(payload);
  auto [short_ctx, cancel] = base::WithTimeout(ctx, base::seconds(2));
  EXPECT_EQ(call(s, "asset_fetch", in("/slow.bin", pin3), short_ctx),
            hostErr("timeout", "still downloading; no time left in this call to wait for it"));
  cancel();
  bool landed = false;
  for (int i = 0; i < 200 && !landed; i++) {
    landed = fs::exists(cache / pin3);
    if (!landed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(landed);
  EXPECT_EQ(call(s, "asset_fetch", in("/slow.bin", pin3))["cached"], true);

  int warns = 0;
  for (const auto& l : app->Logs()->After(0).Lines)
    warns += l.Msg == fmt::format("asset refused: https://assets.test:{}/model.bin does not match its pinned sha256", port);
  EXPECT_EQ(warns, 1);
}

TEST(AssetTrim, OldestGoFirstUntilTheBoundNeverTheKeptOne) {
  fs::path d = base::MakeTestDir("assettrim");
  auto put = [&](char c, int64_t mib, int age_s) {
    fs::path p = d / std::string(64, c);
    std::ofstream(p).close();
    fs::resize_file(p, static_cast<uintmax_t>(mib) << 20);  // sparse: cheap
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
    return p.string();
  };
  put('a', 100, 300);
  put('b', 100, 200);
  put('c', 100, 100);
  std::string kept = put('d', 100, 400);  // the oldest, but just fetched
  std::ofstream(d / "notes.txt") << "not an asset";
  TrimAssets(d.string(), kept, int64_t{256} << 20);
  EXPECT_FALSE(fs::exists(d / std::string(64, 'a')));
  EXPECT_FALSE(fs::exists(d / std::string(64, 'b')));
  EXPECT_TRUE(fs::exists(d / std::string(64, 'c')));
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_TRUE(fs::exists(d / "notes.txt"));
  fs::remove_all(d);
}

}  // namespace
}  // namespace tavmo::runtime
