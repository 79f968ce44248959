// The audit rows in readable words: sentences, target phrases, the filter
// families, a text for every verb the server records, and the target
// namer over a real catalogue.
#include "httpapi/handlers/auditlabel/auditlabel.h"

#include <gtest/gtest.h>

#include <set>

#include "base/strings.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/routes/route_testkit.h"
#include "httpapi/routes/router.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"

namespace tavmo::handlers::auditlabel {
namespace {

TEST(AuditLabelTest, WordsAndSplits) {
  EXPECT_EQ(auditKey("app-plugins.x"), "app_plugins_x");
  EXPECT_EQ(auditReadable("app-plugins"), "app plugins");
  EXPECT_EQ(auditReadable("._mass__update-"), "mass update");
  EXPECT_EQ(auditSplit("ai.file.op_cancel"), (std::pair<std::string, std::string>{"ai.file", "op_cancel"}));
  EXPECT_EQ(auditSplit("user"), (std::pair<std::string, std::string>{"user", ""}));
  EXPECT_EQ(auditSplit(".x"), (std::pair<std::string, std::string>{".x", ""}));
}

TEST(AuditLabelTest, ActionSentences) {
  struct Case {
    const char* lang;
    const char* action;
    const char* label;
  } cases[] = {
      {"en", "user.delete", "User: deleted"},
      {"en", "user", "User"},
      {"en", ".x", "x"},
      {"en", "", "-"},
      {"en", "ai.share.create", "Share link (AI): created"},
      {"en", "ai.thing.create", "thing (AI): created"},
      {"en", "ai.users.update", "User (AI): updated"},
      {"en", "user.mass_update", "User: mass update"},
      {"en", "user.password_reset", "User: password reset"},
      {"en", "login-security.update", "Sign-in security: updated"},
      {"en", "storage.update", "Storage: updated"},
      {"tr", "user.delete", "Kullanıcı: silindi"},
      {"tr", "storage.update", "Depolama: güncellendi"},
      {"tr-TR", "login.failed", "Oturum açma: başarısız"},
      {"de", "user.delete", "User: deleted"},
  };
  for (const auto& c : cases) EXPECT_EQ(auditActionLabel(c.lang, c.action), c.label) << c.lang << " " << c.action;
}

TEST(AuditLabelTest, TargetPhrases) {
  struct Case {
    const char* lang;
    const char* type;
    const char* id;
    const char* name;
    const char* label;
  } cases[] = {
      {"en", "storage", "7", "Photos", "Storage “Photos”"},
      {"en", "storage", "7", "", "Storage #7"},
      {"en", "login", "admin", "", "Sign-in “admin”"},
      {"en", "node", "", "", "File"},
      {"en", "", "abc", "", "abc"},
      {"en", "", "", "Photos", "Photos"},
      {"en", "", "", "", ""},
      {"en", "setting", "login.ip_allowlist", "", "Setting “login.ip_allowlist”"},
      {"en", "users", "3", "", "User #3"},
      {"en", "odd-thing", "3", "", "odd thing #3"},
      {"en", "login", "hidden on the demo", "", "Sign-in “hidden on the demo”"},
      {"tr", "login", "hidden on the demo", "hidden on the demo", "Oturum açma “demoda gizli”"},
      {"tr", "storage", "7", "Fotoğraflar", "Depolama “Fotoğraflar”"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auditTargetLabel(c.lang, c.type, c.id, c.name), c.label) << c.type << " " << c.id << " " << c.name;
  }
}

TEST(AuditLabelTest, FilterFamilies) {
  auto options = auditResourceOptions("en");
  std::map<std::string, std::string> byLabel;
  for (const auto& o : options) {
    EXPECT_TRUE(byLabel.emplace(o.label, o.value).second) << "one option per name: " << o.label;
    for (const auto& p : base::Split(o.value, ",")) EXPECT_TRUE(p.size() >= 2 && p.ends_with(".")) << o.value;
  }
  EXPECT_EQ(options.size(), 75u - 11u) << "eleven names are shared by two words";
  EXPECT_EQ(byLabel["App"], "app-plugins.,app_plugin.");
  EXPECT_EQ(byLabel["Sign-in security"], "login-security.,login_security.");
  EXPECT_EQ(byLabel["File (AI)"], "ai.file.");
  EXPECT_EQ(byLabel["User"], "user.,users.");
  for (size_t i = 1; i < options.size(); ++i) {
    EXPECT_LE(base::ToLower(options[i - 1].label), base::ToLower(options[i].label)) << "sorted by name";
  }

  // Turkish order follows the Turkish alphabet: "Ç" after "C", "Ş" after "S".
  auto tr = auditResourceOptions("tr");
  EXPECT_EQ(tr.size(), options.size());
  auto at = [&](std::string_view label) {
    for (size_t i = 0; i < tr.size(); ++i)
      if (tr[i].label == label) return static_cast<int>(i);
    ADD_FAILURE() << "no option " << label;
    return -1;
  };
  EXPECT_LT(at("Captcha"), at("Çoğaltma"));
  EXPECT_LT(at("Çoğaltma"), at("Depolama"));
  EXPECT_LT(at("Sunucu ayarları"), at("Şifreleme"));
  EXPECT_LT(at("Şifreleme"), at("Tema"));
  EXPECT_EQ(tr[at("Uygulama")].value, "app-plugins.,app_plugin.");
}

TEST(AuditLabelTest, ReaderLanguage) {
  auto r = http::NewRequest("GET", "/api/admin/audit?lang=tr");
  r.header.Set("Accept-Language", "en");
  EXPECT_EQ(readerLang(r), "tr");
  auto plain = http::NewRequest("GET", "/api/admin/audit?lang=xx");
  plain.header.Set("Accept-Language", "tr-TR,en;q=0.5");
  EXPECT_EQ(readerLang(plain), "tr");
  EXPECT_EQ(readerLang(http::NewRequest("GET", "/api/admin/audit")), "en");
}

bool auditVerbHasText(const std::string& action) {
  auto [resource, verb] = auditSplit(action);
  if (verb.empty()) return true;
  const auto* en = srvtext::BuiltinPack("en");
  return en->contains("server.audit.verb." + auditKey(verb));
}

// Every action a route of the server records, and every one the code
// writes itself, reads as a sentence of catalogue words, not as its code.
TEST(AuditLabelTest, EveryRecordedVerbHasAText) {
  routes::Deps deps;
  http::Router rt = routes::BuildRouterTree(deps);
  std::set<std::string> missing;
  size_t audited = 0;
  ASSERT_TRUE(rt.Walk([&](std::string_view method, std::string_view pattern) {
    if (pattern.ends_with("*")) return base::Ok();  // a mount: its own routes are walked
    std::string path = routes::SampleTarget(pattern);
    std::string id = pattern.find("{id") != std::string_view::npos ? "7" : "";
    std::string name = pattern.find("{name") != std::string_view::npos ? "7" : "";
    std::vector<std::string> methods;
    if (method == "*") {
      methods = {"POST", "PUT", "PATCH", "DELETE"};
    } else {
      methods = base::Split(method, ",");
    }
    for (const auto& m : methods) {
      if (!tavmo::audit::ShouldAudit(m, path)) continue;
      std::vector<tavmo::audit::PathAction> actions = {tavmo::audit::ActionForPath(m, path, id, name)};
      // The administration's mirror for the AI door records the same
      // actions with "ai." before them.
      if (path.starts_with("/api/admin/")) {
        actions.push_back(tavmo::audit::AIAdminAction(m, "/api/ai/admin" + path.substr(10), id, name));
      }
      for (const auto& pa : actions) {
        if (pa.Action.empty()) continue;
        ++audited;
        if (!auditVerbHasText(pa.Action)) missing.insert(pa.Action);
      }
    }
    return base::Ok();
  }));
  EXPECT_GT(audited, 100u);
  for (const char* action :
       {"login.failed", "login.locked", "login.unlocked", "login.allowlist_pass", "login_security.update", "captcha.test",
        "tenancy.enable", "tenancy.disable", "storage.update", "auth.return_refused", "auth.provider_unavailable",
        "auth.os_admin_granted", "auth.first_login_refused", "auth.account_pending", "auth.cross_origin_refused",
        "auth.connect_allowed", "auth.connect_token_issued", "auth.connect_exchange_refused", "auth.handoff_issued",
        "auth.handoff_refused", "auth.handoff_used", "auth.account_adopted", "auth.account_not_adopted",
        "auth.legacy_account_elsewhere", "file.office_saved_beside", "file.office_saved_conflict", "file.app_saved_beside",
        "file.app_saved_conflict", "file.delete",
        "file.upload", "file.move", "share.pin_revealed", "share.pin_locked", "app_plugin.page_job",
        "app_plugin.coedit_join", "app_plugin.coedit_watch", "app_plugin.coedit_leave", "app_plugin.coedit_saved",
        "file.download_link", "file.download_link_refused", "e2e_request.use", "uploader.upload",
        "uploader.file_delete", "app_store.trust", "app_store.untrust", "app_store.view", "app_plugin.upgrade",
        "app_plugin.rollback"}) {
    if (!auditVerbHasText(action)) missing.insert(action);
  }
  std::string list;
  for (const auto& m : missing) list += m + "\n";
  EXPECT_TRUE(missing.empty()) << "actions whose verb has no text:\n" << list;
}

class AuditNamerTest : public db::sqlstore::StoreTest {};

TEST_F(AuditNamerTest, NamesTargetsOncePerRequest) {
  auto bob = store->CreateUser(ctx, "bob@x.test", "", "user", "en", "").value();
  auto photos = MakeStorage("Photos");
  auto node = MakeNode(photos.ID, "/trip/a.jpg");
  auto entry = [](std::string type, std::string id, std::string meta = "") {
    model::AuditEntry e;
    e.TargetType = std::move(type);
    e.TargetID = std::move(id);
    e.Metadata = std::move(meta);
    return e;
  };
  auditNamer namer(ctx, store.get());
  EXPECT_EQ(namer.name(nullptr), "");
  auto storageRow = entry("storage", std::to_string(photos.ID));
  EXPECT_EQ(namer.name(&storageRow), "Photos");
  auto userRow = entry("user", std::to_string(bob.ID));
  EXPECT_EQ(namer.name(&userRow), "bob@x.test");
  auto nodeRow = entry("node", std::to_string(node.ID));
  EXPECT_EQ(namer.name(&nodeRow), "/trip/a.jpg");
  auto named = entry("storage", "99", R"({"target_name":"Old name"})");
  EXPECT_EQ(namer.name(&named), "Old name");
  for (auto e : {entry("storage", "99"), entry("storage", "0"), entry("storage", "-1"), entry("storage", "x"),
                 entry("user", "99"), entry("node", "99"), entry("share", "99"), entry("group", "1"),
                 entry("storage", "7", R"({"target_name":""})")}) {
    EXPECT_EQ(namer.name(&e), "") << e.TargetType << " " << e.TargetID;
  }

  // Names come from what the namer read first in this request.
  auto renamed = photos;
  renamed.Name = "Holidays";
  ASSERT_TRUE(store->UpdateStorage(ctx, renamed));
  EXPECT_EQ(namer.name(&storageRow), "Photos");
  EXPECT_EQ(auditNamer(ctx, store.get()).name(&storageRow), "Holidays");
  ASSERT_TRUE(store->DeleteStorage(ctx, photos.ID));
  EXPECT_EQ(namer.name(&nodeRow), "/trip/a.jpg");
  auditNamer fresh(ctx, store.get());
  EXPECT_EQ(fresh.name(&storageRow), "");
  EXPECT_EQ(fresh.name(&nodeRow), "") << "a file whose storage is gone has no name";
}

}  // namespace
}  // namespace tavmo::handlers::auditlabel
