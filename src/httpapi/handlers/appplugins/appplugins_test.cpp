// The paths of app requests, their refusals, the items an applies rule
// reads and the folder a result lands in, over a seeded catalogue.
#include "httpapi/handlers/appplugins/appplugins.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "signin/auth/user.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/fm/fm_testkit.h"
#include "httpapi/handlers/fm/manager_access.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"

namespace tavmo::handlers::appplugins {
namespace {

class AppPathsTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    team = MakeStorage("team");
    other = MakeStorage("other");
  }
  model::Storage team, other;
};

// Every path is cleaned before it is judged: "..", "%2e%2e" and
// backslashes resolve inside the storage or are refused, never above it;
// storage tops are dropped; one request reads one storage.
TEST_F(AppPathsTest, PathsResolveToOneStorageInsideTheRoot) {
  struct Case {
    std::string name;
    int64_t storage_id;  // 0: none given; -1: team's; -2: other's
    std::vector<std::string> paths;
    std::optional<fm::ConfineRoot> root;
    std::vector<std::string> rels;  // when it resolves
    std::string error;              // when it does not
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"two files on one storage", 0, {"team://a.txt", "team://d/b.txt"}, {}, {"a.txt", "d/b.txt"}, "", 0, ""},
      {"plain paths on the given storage", -1, {"/a.txt", "d\\b.txt"}, {}, {"a.txt", "d/b.txt"}, "", 0, ""},
      {"two storages", 0, {"team://a.txt", "other://b.txt"}, {}, {}, "sources span multiple adapters", 400,
       "mixed_storages"},
      {"a named path beside another storage's id", -2, {"team://a.txt"}, {}, {}, "sources span multiple adapters",
       400, "mixed_storages"},
      {"the storage's top is dropped", 0, {"team://", "team://a.txt", "team:///"}, {}, {"a.txt"}, "", 0, ""},
      {"only the top", 0, {"team://"}, {}, {}, "", 0, ""},
      {"dot-dot stays below the top", 0, {"team://a/../../etc"}, {}, {"etc"}, "", 0, ""},
      {"an escaped dot-dot is a name", 0, {"team://a/%2e%2e/b"}, {}, {"a/%2e%2e/b"}, "", 0, ""},
      {"backslashes are slashes", 0, {"team:\\\\a\\..\\..\\..\\etc\\passwd"}, {}, {"etc/passwd"}, "", 0, ""},
      {"an unknown storage", 0, {"nope://a.txt"}, {}, {}, "unknown adapter: nope", 400, "unknown_storage"},
      {"no storage at all", 0, {"a.txt"}, {}, {}, "storage_id or adapter-qualified paths are required", 400,
       "storage_required"},
      {"inside the root", 0, {"team://a/x.txt"}, fm::ConfineRoot{"team", "a"}, {"a/x.txt"}, "", 0, ""},
      {"outside the root", 0, {"team://b/x.txt"}, fm::ConfineRoot{"team", "a"}, {}, "outside this token's root", 403,
       "permission_denied"},
      {"out of the root by dot-dot", 0, {"team://a/../b.txt"}, fm::ConfineRoot{"team", "a"}, {},
       "outside this token's root", 403, "permission_denied"},
      {"another storage than the root's", 0, {"other://a/x"}, fm::ConfineRoot{"team", "a"}, {},
       "outside this token's root", 403, "permission_denied"},
      {"someone's drafts", 0, {"team://.tavmo-drafts/9/0123abcd/a.txt"}, {}, {}, "not found", 404, "not_found"},
      {"the server's own folders", 0, {"team://d/.versions/a.txt"}, {}, {}, "not found", 404, "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Context cctx = ctx;
    if (c.root) cctx = fm::WithConfineRoot(cctx, *c.root);
    int64_t id = c.storage_id == -1 ? team.ID : c.storage_id == -2 ? other.ID : 0;
    auto got = resolvePaths(cctx, store.get(), id, c.paths);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->storage_id, team.ID);
      EXPECT_EQ(got->rels, c.rels);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
    auto r = http::NewRequest("POST", "/api/files/plugins/actions/x/y/run");
    r.header.Set("Accept-Language", "tr");
    r.SetContext(cctx);
    auto rec = http::Serve([&](http::ResponseWriter& w, http::Request& rq) { writePathsRefused(w, rq, got.error()); },
                           r);
    EXPECT_EQ(rec.code, c.status);
    auto body = nlohmann::json::parse(rec.body);
    EXPECT_EQ(body["error"], c.code);
    EXPECT_FALSE(body.value("message", "").empty());
    if (c.code == "unknown_storage") {
      EXPECT_EQ(body["params"]["name"], "nope");
      EXPECT_EQ(body["message"], srvtext::Text("tr", "server.error.unknown_storage", {{"name", "nope"}}));
    }
    if (c.code == "mixed_storages") {
      EXPECT_EQ(body["detail"], c.error);
    }
    if (c.code == "not_found") {
      EXPECT_EQ(body["message"], srvtext::Text("tr", "server.error.path_missing", {}));
    }
  }
  // A person's own drafts are theirs to hand over.
  model::User nine;
  nine.ID = 9;
  auto own = resolvePaths(auth::WithUser(ctx, nine), store.get(), 0, {"team://.tavmo-drafts/9/0123abcd/a.txt"});
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->rels, (std::vector<std::string>{".tavmo-drafts/9/0123abcd/a.txt"}));
}

// An app's surface may ask the browser to open a file only where the
// caller could open it themselves: named by storage, inside the root, on
// the caller's tenant's storage, with at least view access.
TEST_F(AppPathsTest, ASurfacesOpenRequestStaysOnlyWhereTheCallerMayRead) {
  fm::test::TableACL acl;
  acl.levels["team"] = {kit::kLevelViewer, false};
  acl.levels["other"] = {0, false};
  authoriser a;
  a.store = store.get();
  a.acl = &acl;
  struct Case {
    std::string name, path;
    std::optional<fm::ConfineRoot> root;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"a file the caller may view", "team://d/a.txt", {}, true},
      {"a plain path names no storage", "d/a.txt", {}, false},
      {"the storage's top", "team://", {}, false},
      {"a storage the caller has no access to", "other://a.txt", {}, false},
      {"an unknown storage", "nope://a.txt", {}, false},
      {"outside the caller's root", "team://b/x.txt", fm::ConfineRoot{"team", "a"}, false},
      {"inside the caller's root", "team://a/x.txt", fm::ConfineRoot{"team", "a"}, true},
      {"dot-dot out of the root", "team://a/../b/x.txt", fm::ConfineRoot{"team", "a"}, false},
  };
  model::User u;
  u.ID = 4;
  u.Role = "user";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http::NewRequest("POST", "/api/files/plugins/views/x/v/event");
    base::Context cctx = auth::WithUser(ctx, u);
    if (c.root) cctx = fm::WithConfineRoot(cctx, *c.root);
    r.SetContext(cctx);
    pluginwire::Surface s;
    s.Open = pluginwire::OpenRequest{c.path, "", "peek"};
    checkSurfaceOpen(r, a, s);
    EXPECT_EQ(s.Open.has_value(), c.kept);
  }
}

class OneViewer final : public assoc::Source {
 public:
  std::vector<assoc::AppHandler> OpenHandlers() const override {
    assoc::AppHandler h;
    h.ID = "app:doc/peek";
    h.Ext = {"pdf", "txt"};
    return {h};
  }
  std::vector<assoc::AppHandler> ThumbnailHandlers() const override { return {}; }
};

// An app viewer opens a file unless the administrator switched it off for
// the file's kind; other placements and a missing service are not asked.
TEST_F(AppPathsTest, AViewerSwitchedOffForAKindIsRefusedWithTheKind) {
  assoc::Service svc(store, [] { return base::Now(); });
  svc.SetSource(std::make_shared<OneViewer>());
  const std::vector<std::string> order;
  const std::vector<std::string> off = {"app:doc/peek"};
  ASSERT_TRUE(svc.Put(ctx, "open", "pdf", order, off, std::nullopt));
  runtime::Installed app;
  app.Manifest.Name = "doc";
  pluginwire::View viewer;
  viewer.ID = "peek";
  viewer.Placement = "viewer";
  pluginwire::View panel = viewer;
  panel.Placement = "panel";
  struct Case {
    std::string name;
    const assoc::Service* svc;
    const pluginwire::View* view;
    std::string path;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"switched off for pdf", &svc, &viewer, "d/Report.PDF", false},
      {"on for txt", &svc, &viewer, "d/a.txt", true},
      {"a panel is no viewer", &svc, &panel, "d/a.pdf", true},
      {"no view", &svc, nullptr, "d/a.pdf", true},
      {"no path", &svc, &viewer, "", true},
      {"no association service", nullptr, &viewer, "d/a.pdf", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http::NewRequest("GET", "/api/files/plugins/views/doc/peek");
    r.header.Set("Accept-Language", "tr");
    r.SetContext(ctx);
    bool ok = true;
    auto rec = http::Serve(
        [&](http::ResponseWriter& w, http::Request& rq) { ok = openAllowed(w, rq, c.svc, app, c.view, c.path); }, r);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) continue;
    EXPECT_EQ(rec.code, 403);
    auto body = nlohmann::json::parse(rec.body);
    EXPECT_EQ(body["error"], "handler_off");
    EXPECT_EQ(body["params"]["ext"], "pdf");
    EXPECT_EQ(body["message"], srvtext::Text("tr", "server.error.handler_off", {{"ext", "pdf"}}));
  }
}

// The item an applies rule reads, and where a result lands.
TEST(AppItemsTest, ItemsAndResultFolders) {
  storage::Object file;
  file.Kind = "file";
  file.Mime = "image/jpeg";
  storage::Object dir;
  dir.Kind = "dir";
  dir.Mime = "inode/directory";
  const std::vector<std::string> keys = {"ocr:done", "ocr:seen@7", "tag:x"};
  auto photo = appItemOf("pics/Photo.JPG", keys, 7, "ocr", file);
  EXPECT_EQ(photo.Kind, "file");
  EXPECT_EQ(photo.Ext, "jpg");
  EXPECT_EQ(photo.Mime, "image/jpeg");
  EXPECT_EQ(photo.State, (std::vector<std::string>{"done", "seen@me"}));
  EXPECT_EQ(appItemOf("pics/Photo.JPG", keys, 8, "ocr", file).State, (std::vector<std::string>{"done"}));
  EXPECT_EQ(appItemOf("README", {}, 7, "ocr", file).Ext, "");
  auto folder = appItemOf("a.d", keys, 7, "tag", dir);
  EXPECT_EQ(folder.Kind, "dir");
  EXPECT_EQ(folder.Ext, "");
  EXPECT_EQ(folder.Mime, "");
  EXPECT_EQ(folder.State, (std::vector<std::string>{"x"}));

  outputFolder chosen{model::Storage{}, "out"};
  chosen.storage.ID = 9;
  using Landing = std::optional<std::pair<int64_t, std::string>>;
  EXPECT_EQ(resultFolder("sibling", nullptr, 3, "d/a.txt"), (Landing{{3, "d"}}));
  EXPECT_EQ(resultFolder("sibling", nullptr, 3, "a.txt"), (Landing{{3, ""}}));
  EXPECT_EQ(resultFolder("folder", &chosen, 3, "d/a.txt"), (Landing{{9, "out"}}));
  EXPECT_EQ(resultFolder("folder", nullptr, 3, "d/a.txt"), Landing{});
  EXPECT_EQ(resultFolder("version", &chosen, 3, "d/a.txt"), Landing{});
  EXPECT_EQ(resultFolder("none", nullptr, 3, "d/a.txt"), Landing{});
}


// Permission results by role and override, as the resolver answers them.
class RoleACL final : public kit::ACLResolver {
 public:
  std::optional<perm::Input> input;  // none: no permission layer answers
  base::Result<kit::SetPtr> LoadSet(const base::Context&, const model::User*, const model::Storage&) override {
    return kit::SetPtr();
  }
  base::Result<std::optional<perm::Result>> Perms(const base::Context&, const model::User*) override {
    if (!input) return std::optional<perm::Result>();
    return std::optional<perm::Result>(perm::Resolve(*input));
  }
  base::Result<std::optional<perm::Result>> PermsPreview(const base::Context& c, const model::User* u,
                                                         const std::function<void(perm::Input&)>&) override {
    return Perms(c, u);
  }
  kit::SetPtr Locks(const base::Context&, int64_t) override { return nullptr; }
};

// An app-defined permission is held by the role its default names, an
// override turns it, an administrator holds it; a refusal names the
// permission's and the app's labels in the reader's language.
TEST(AppUserPermsTest, HeldByDefaultOverrideAndRole) {
  runtime::Installed app;
  app.Manifest.Name = "sign";
  app.Manifest.Label = {{"en", "Sign"}, {"tr", "İmza"}};
  pluginwire::UserPermission approve;
  approve.ID = "approve";
  approve.Label = {{"en", "Approve"}, {"tr", "Onayla"}};
  approve.Default = "user";
  app.Manifest.UserPermissions = {approve};
  struct Case {
    std::string name, role;
    std::map<std::string, std::string> overrides;
    std::string id;
    bool resolver_answers;
    int status;  // 0: passes
    std::string code, kind;
  };
  const std::vector<Case> cases = {
      {"the default's role", "user", {}, "approve", true, 0, "", ""},
      {"another role", "viewer", {}, "approve", true, 403, "permission_denied", "app_default"},
      {"an override denies", "user", {{"app.sign.approve", "deny"}}, "approve", true, 403, "permission_denied",
       "override"},
      {"an override allows", "viewer", {{"app.sign.approve", "allow"}}, "approve", true, 0, "", ""},
      {"an administrator", "admin", {{"app.sign.approve", "deny"}}, "approve", true, 0, "", ""},
      {"no permission asked", "viewer", {}, "", true, 0, "", ""},
      {"a permission the app does not declare", "admin", {}, "publish", true, 403, "permission_denied", ""},
      {"no permission result", "user", {}, "approve", false, 403, "forbidden", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RoleACL acl;
    if (c.resolver_answers) {
      perm::Input in;
      in.UserID = 5;
      in.Role = c.role;
      in.Overrides = c.overrides;
      acl.input = in;
    }
    auto r = http::NewRequest("POST", "/api/files/plugins/actions/sign/approve/run");
    r.header.Set("Accept-Language", "tr");
    model::User u;
    u.ID = 5;
    u.Role = c.role;
    r.SetContext(auth::WithUser(r.Context(), u));
    bool ok = false;
    auto rec = http::Serve([&](http::ResponseWriter& w, http::Request& rq) { ok = appUserPermOK(w, rq, &acl, &app, c.id); },
                           r);
    EXPECT_EQ(ok, c.status == 0);
    if (c.status == 0) continue;
    EXPECT_EQ(rec.code, c.status);
    auto body = nlohmann::json::parse(rec.body);
    EXPECT_EQ(body["error"], c.code);
    if (!c.kind.empty()) {
      EXPECT_EQ(body["permission"], "app.sign.approve");
      EXPECT_EQ(body["source"]["kind"], c.kind);
      EXPECT_EQ(body["message"], srvtext::Text("tr", "server.perm.app_denied", {{"permission", "Onayla"}, {"app", "İmza"}}));
    }
  }
}

}  // namespace
}  // namespace tavmo::handlers::appplugins
