// The short links API over a small fake of the store and a recording
// shortener: the refusals before the plug-in is asked, the targets it gets
// and how its answers come back.
#include "catalogue/db/not_found.h"

#include <nlohmann/json.hpp>
#include "httpapi/handlers/shortlinks/short_links.h"
#include "httpapi/handlers/kit/app_registry_testkit.h"

#include <gtest/gtest.h>

#include "catalogue/db/store_unimplemented.h"
#include "lib/http/recorder.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/kit/answers.h"

namespace tavmo::handlers::shortlinks {
namespace {

using nlohmann::json;

struct linkStore : db::UnimplementedStore {
  std::vector<model::Share> links;
  model::Node node;
  model::Storage storage;

  base::Result<model::Share> GetShareByToken(const base::Context&, std::string_view token) override {
    for (const auto& l : links)
      if (l.Token == token) return l;
    return base::Fail(db::ErrNotFound);
  }
  base::Result<model::Node> GetNode(const base::Context&, int64_t id) override {
    if (id != node.ID) return base::Fail(db::ErrNotFound);
    return node;
  }
  base::Result<model::Storage> GetStorage(const base::Context&, int64_t id) override {
    if (id != storage.ID) return base::Fail(db::ErrNotFound);
    return storage;
  }
};

struct shortener final : kit::test::EmptyRegistry {
  std::optional<kit::Shortener> app = kit::Shortener{"tiny", "", false};
  std::function<base::Result<kit::ShortenOutput>(const kit::ShortenInput&)> answer;
  std::vector<kit::ShortenInput> seen;
  std::vector<std::string> langs;
  std::vector<std::string> ips;

  std::optional<kit::Shortener> ShortenerApp(const base::Context&) override { return app; }
  base::Result<kit::ShortenOutput> Shorten(const base::Context&, const model::User&, std::string_view lang,
                                      std::string_view ip, const kit::ShortenInput& in) override {
    seen.push_back(in);
    langs.emplace_back(lang);
    ips.emplace_back(ip);
    return answer(in);
  }
};

struct appPerms final : kit::AppPermissions {
  bool held = false;
  bool answers = false;  // UserPermOK writes its own refusal
  bool Held(const base::Context&, const model::User&, std::string_view app, std::string_view perm) override {
    EXPECT_EQ(app, "tiny");
    EXPECT_EQ(perm, "links.make");
    return held;
  }
  bool UserPermOK(http::ResponseWriter& w, http::Request&, std::string_view, std::string_view) override {
    if (!answers) return true;
    kit::WriteJSON(w, 403, json{{"error", "app_permission_missing"}});
    return false;
  }
};

class ShortLinksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = std::make_shared<linkStore>();
    store->storage.ID = 2;
    store->node = model::Node{};
    store->node.ID = 7;
    store->node.StorageID = 2;
    store->node.Path = "/inbox/Q3.pdf";
    store->node.Type = "file";
    model::Share s;
    s.ID = 1;
    s.NodeID = 7;
    s.Token = "sharetok";
    s.CreatedBy = 1;
    model::Share d = s;
    d.ID = 2;
    d.Token = "droptok";
    d.Kind = "drop";
    model::Share ended = s;
    ended.ID = 3;
    ended.Token = "endedtok";
    ended.ExpiresAt = base::Now() - std::chrono::hours(1);
    store->links = {s, d, ended};
    auto grants = std::make_shared<sharemail::ShareMail>();
    grants->Store = store;
    grants->Tenants = tenanturl::Resolver(nullptr, "https://files.example", false);
    reg = std::make_shared<shortener>();
    reg->answer = [](const kit::ShortenInput& in) { return kit::ShortenOutput{"https://t.example/" + in.Target.Link, {}}; };
    links = std::make_shared<ShortLinks>();
    links->Grants = grants;
    links->Registry = reg;
    admin.ID = 1;
    admin.Role = "admin";
    admin.Locale = "tr";
  }
  http::ResponseRecorder call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto req = http::NewRequest(method, target, body);
    req.remote_addr = "203.0.113.9:41000";
    req.SetContext(auth::WithUser(req.Context(), admin));
    return http::Serve(
        [&](http::ResponseWriter& w, http::Request& r) { method == "GET" ? links->Get(w, r) : links->Post(w, r); },
        std::move(req));
  }
  static std::string code(const http::ResponseRecorder& rec) { return json::parse(rec.body).value("error", ""); }

  std::shared_ptr<linkStore> store;
  std::shared_ptr<shortener> reg;
  std::shared_ptr<ShortLinks> links;
  model::User admin;
};

TEST_F(ShortLinksTest, RefusalsBeforeThePlugInIsAsked) {
  struct {
    std::string method, target, body;
    int status;
    std::string code;
  } cases[] = {
      {"GET", "/api/files/short-links", "", 400, "missing share"},
      {"GET", "/api/files/short-links?share=%20%20", "", 400, "missing share"},
      {"POST", "/api/files/short-links", "{\"share\":", 400, "bad_json"},
      {"POST", "/api/files/short-links", "{\"share\":\"" + std::string(5000, 'a') + "\"}", 400, "bad_json"},
      {"POST", "/api/files/short-links", "{\"share\":5}", 400, "bad_json"},
      {"POST", "/api/files/short-links", "{}", 400, "missing share"},
      {"GET", "/api/files/short-links?share=endedtok", "", 410, "link_ended"},
      {"GET", "/api/files/short-links?share=unknown", "", 404, ""},
  };
  for (const auto& c : cases) {
    auto rec = call(c.method, c.target, c.body);
    EXPECT_EQ(rec.code, c.status) << c.target << " " << c.body.substr(0, 20) << ": " << rec.body;
    if (!c.code.empty()) {
      EXPECT_EQ(code(rec), c.code) << c.target;
    }
  }
  EXPECT_TRUE(reg->seen.empty());

  // Without a shortener (or a registry) nothing else is looked at.
  reg->app.reset();
  auto none = call("GET", "/api/files/short-links");
  EXPECT_EQ(none.code, 409);
  EXPECT_EQ(code(none), "no_shortener");
  links->Registry = nullptr;
  EXPECT_EQ(code(call("POST", "/api/files/short-links", "{\"share\":\"sharetok\"}")), "no_shortener");
}

TEST_F(ShortLinksTest, TargetsAndAnswers) {
  auto got = call("POST", "/api/files/short-links", "{\"share\":\" DROPTOK \"}");
  ASSERT_EQ(got.code, 200) << got.body;
  EXPECT_EQ(json::parse(got.body), (json{{"url", "https://t.example/droptok"}}));
  ASSERT_EQ(reg->seen.size(), 1u);
  EXPECT_EQ(reg->seen[0].Target.Kind, "file_request");
  EXPECT_EQ(reg->seen[0].Target.URL, "https://files.example/d/droptok");
  EXPECT_EQ(reg->seen[0].Target.Name, "Q3.pdf");
  EXPECT_FALSE(reg->seen[0].Existing);
  EXPECT_EQ(reg->ips[0], "203.0.113.9") << "the shortener is told who asked";

  (void)call("GET", "/api/files/short-links?share=sharetok");
  EXPECT_EQ(reg->seen[1].Target.Kind, "share");
  EXPECT_EQ(reg->seen[1].Target.URL, "https://files.example/s/sharetok");
  EXPECT_TRUE(reg->seen[1].Existing);

  // An address and a refusal text: the refusal wins, in the caller's language.
  reg->answer = [](const kit::ShortenInput&) {
    return kit::ShortenOutput{"https://t.example/x", {{"en", "No."}, {"tr", "Hayır."}}};
  };
  auto refused = call("GET", "/api/files/short-links?share=sharetok");
  EXPECT_EQ(refused.code, 422);
  EXPECT_EQ(json::parse(refused.body), (json{{"error", "shorten_refused"}, {"message", "Hayır."}}));

  struct {
    base::Error err;
    int status;
    std::string code;
  } failures[] = {
      {base::Error(kit::kErrRouteNotAnswered), 409, "no_shortener"},
      {base::Error("plug-in busy").WithPayload(kit::CallError{"busy", "queue full"}), 503, "busy"},
      {base::Error("plug-in failed").WithPayload(kit::CallError{"plugin_error", "bad answer"}), 502, "plugin_error"},
      {base::Error("disk on fire"), 500, "internal_error"},
  };
  for (const auto& f : failures) {
    reg->answer = [&](const kit::ShortenInput&) -> base::Result<kit::ShortenOutput> { return base::Fail(f.err); };
    auto rec = call("GET", "/api/files/short-links?share=sharetok");
    EXPECT_EQ(rec.code, f.status) << f.err.message();
    EXPECT_EQ(code(rec), f.code);
    if (f.status == 503) {
      EXPECT_EQ(rec.Result().Get("Retry-After"), "2");
    }
  }
}

TEST_F(ShortLinksTest, PermissionAndTheOtherOperations) {
  auto perms = std::make_shared<appPerms>();
  links->Apps = perms;
  reg->app = kit::Shortener{"tiny", "links.make", true};
  auto denied = call("GET", "/api/files/short-links?share=sharetok");
  EXPECT_EQ(denied.code, 403);
  EXPECT_EQ(code(denied), "permission_denied");
  perms->answers = true;
  EXPECT_EQ(code(call("GET", "/api/files/short-links?share=sharetok")), "app_permission_missing");
  EXPECT_TRUE(reg->seen.empty());

  auto req = http::NewRequest("GET", "/");
  req.SetContext(auth::WithUser(req.Context(), admin));
  EXPECT_FALSE(links->Available(req));
  EXPECT_EQ(links->ForUpload(base::Background(), admin, "198.51.100.7", {"share", "https://files.example/s/a", "a", "x.png"}), "");
  // An undeclared permission is held by no one.
  perms->held = true;
  reg->app = kit::Shortener{"tiny", "links.make", false};
  EXPECT_FALSE(links->Available(req));
  reg->app = kit::Shortener{"tiny", "links.make", true};
  EXPECT_TRUE(links->Available(req));
  EXPECT_EQ(links->ForUpload(base::Background(), admin, "198.51.100.7", {"share", "https://files.example/s/a", "a", "x.png"}),
            "https://t.example/a");
  EXPECT_EQ(reg->langs.back(), "tr");
  EXPECT_EQ(reg->ips.back(), "198.51.100.7");
  EXPECT_FALSE(reg->seen.back().Existing);

  // The mail's address: an existing short one, else the long link.
  model::Share s = store->links[0];
  EXPECT_EQ(links->MailAddress(req, s, "https://files.example/s/sharetok"), "https://t.example/sharetok");
  EXPECT_TRUE(reg->seen.back().Existing);
  EXPECT_TRUE(reg->seen.back().Target.Name.empty());
  reg->answer = [](const kit::ShortenInput&) { return kit::ShortenOutput{"", {}}; };
  EXPECT_EQ(links->MailAddress(req, s, "https://files.example/s/sharetok"), "https://files.example/s/sharetok");
  s.PluginID = 4;
  s.PageID = "board";
  size_t calls = reg->seen.size();
  EXPECT_EQ(links->MailAddress(req, s, "https://files.example/s/sharetok"), "https://files.example/s/sharetok");
  EXPECT_EQ(reg->seen.size(), calls);
}

}  // namespace
}  // namespace tavmo::handlers::shortlinks
