// Invitations by e-mail: one address, three outcomes. An account of the
// caller's tenant is granted the path; an unknown address gets a new
// account when an administrator asks for one; else a share link to the
// item is mailed. The grant outcomes pass the same checks as a grant made
// by hand (the write gate, access control on, the caller an owner), so an
// invitation reaches no path a direct grant could not.
#include <utility>

#include "access/acl/acl.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/store.h"
#include "content/mailer/mailer.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/grants/grants.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/kit/share_mail_data.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "httpapi/handlers/shares/linkpolicy.h"
#include "httpapi/handlers/shares/publicpage.h"
#include "httpapi/webapp/branding_source.h"
#include "kit/leafname/leafname.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"
#include "lib/http/request.h"
#include "signin/auth/drivers/local/local.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::grants {

namespace {

using ojson = nlohmann::ordered_json;

constexpr int kTempPasswordDigits = 12;

void inviteRefuse(http::ResponseWriter& w, int status, std::string_view text) { kit::WriteErrorText(w, status, text); }

struct inviteReq {
  std::string path, email, level, role, locale;
  bool create_user = false;
};

std::optional<inviteReq> inviteBody(http::Request& r) {
  auto raw = http::ReadBody(r, 64 * 1024);
  if (!raw) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  inviteReq out;
  auto text = [&](const char* k, std::string& to) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    to = it->get<std::string>();
    return true;
  };
  if (!text("path", out.path) || !text("email", out.email) || !text("level", out.level) || !text("role", out.role) ||
      !text("locale", out.locale))
    return std::nullopt;
  if (auto it = j.find("create_user"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    out.create_user = it->get<bool>();
  }
  return out;
}

// The last name of a storage-relative path ("" for the root).
std::string inviteBaseName(std::string_view path) {
  std::string p(base::Trim(path, "/"));
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

bool Grants::tryMail(const base::Context& ctx, std::string_view to, int64_t tenant, std::string_view lang,
                     std::string_view tmpl, const nlohmann::json& data) const {
  if (!Mail) return false;
  auto drawer = Drawer ? Drawer : kit::NewBuiltinMail();
  auto mail = drawer->Draw(ctx, tmpl, lang, tenant, data);
  base::Status sent = mail ? Mail->Send(mailer::WithLanguage(ctx, lang), to, mail->Subject, mail->Text, mail->HTML)
                           : base::Status(base::Fail(mail.error()));
  if (!sent)
    base::DefaultLogger().Warn("grants: the invitation mail was not sent", {{"template", std::string(tmpl)},
                                                                           {"err", sent.error()}});
  return static_cast<bool>(sent);
}

void Grants::Invite(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto req = inviteBody(r);
  if (!req) return inviteRefuse(w, 400, "bad json");
  auto at = resolvePath(w, r, req->path);
  if (!at || !requireOwner(w, r, at->storage, at->rel, "share.users")) return;
  if (!grantsLevelValid(req->level)) return inviteRefuse(w, 400, "invalid level");
  std::string email = base::ToLower(base::TrimSpace(req->email));
  if (email.empty() || email.find('@') == std::string::npos) return inviteRefuse(w, 400, "valid email required");
  const model::User* caller = auth::UserFrom(ctx);
  std::optional<model::User> account;
  if (auto found = Store->GetUserByEmail(ctx, email); found && kit::UserInTenant(ctx, &*found)) account = *found;
  if (!account && !req->create_user) return inviteLink(w, r, *at, email, req->locale);

  // A grant by invitation passes what a grant by hand passes: no reserved
  // names, trash or vault insides.
  if (kit::Gate(w, r, ACL.get(), at->storage.ID, {kit::GateTarget(at->rel, syspath::VerbWrite, true)})) return;
  std::string role;
  if (!account) {
    if (caller == nullptr || caller->Role != "admin") return inviteRefuse(w, 403, "only an admin can create new users");
  }
  if (!at->storage.RBACEnabled) return inviteRefuse(w, 409, "enable RBAC on this storage first");
  if (!account) {
    role = std::string(base::TrimSpace(req->role));
    if (role.empty()) role = "user";
    if (role != "user" && role != "admin" && role != "viewer") return inviteRefuse(w, 400, "invalid role");
  } else {
    role = account->Role;
  }
  if (role == "viewer" && req->level != "viewer")
    return inviteRefuse(w, 400, "a viewer account can only be granted viewer access");

  std::string password, lang;
  bool created = false;
  if (!account) {
    password = shares::RandomPIN(kTempPasswordDigits);
    if (password.size() != static_cast<size_t>(kTempPasswordDigits))
      return inviteRefuse(w, 500, "could not draw a temporary password");
    auto hash = auth::local::HashPassword(password);
    if (!hash) return inviteRefuse(w, 500, hash.error().message());
    lang = srvtext::Pick({req->locale});
    auto made = Store->CreateUser(ctx, email, *hash, role, lang, "");
    if (!made) return inviteRefuse(w, 409, "could not create user: " + made.error().message());
    account = std::move(*made);
    created = true;
    if (auto scope = kit::ConfinedScope(ctx)) {
      if (auto st = Store->SetUserProvider(ctx, account->ID, scope->ProviderID, ""); !st) {
        (void)Store->DeleteUser(ctx, account->ID);
        return inviteRefuse(w, 500, "could not home the new account in this tenant");
      }
      account->ProviderID = scope->ProviderID;
    }
  }

  model::FileGrant g;
  g.StorageID = at->storage.ID;
  g.PathPrefix = at->rel;
  g.IsDir = grantIsDir(ctx, at->storage, at->rel);
  g.UserID = account->ID;
  g.Level = req->level;
  if (caller != nullptr) g.CreatedBy = caller->ID;
  auto made = Store->CreateFileGrant(ctx, g);
  if (!made) return inviteRefuse(w, 500, made.error().message());
  std::string base = Tenants ? Tenants->FromRequest(r) : std::string();
  if (!created) {
    changed(ctx, *made);
    std::string shown = leafname::Visible(grantsPath(at->storage, at->rel));
    bool emailed = tryMail(ctx, email, account->ProviderID.value_or(0), srvtext::Pick({account->Locale}), "mail.grant",
                           {{"item", {{"path", shown}}}, {"link", {{"url", base + "/admin/explore"}}}});
    return kit::WriteJSON(w, 200, ojson{{"mode", "granted"}, {"user_id", account->ID}, {"emailed", emailed}});
  }
  // A new account has no permission results to drop yet.
  bool emailed = tryMail(ctx, email, webapp::MailTenant(ctx, nullptr), lang, "mail.account",
                         {{"account", {{"email", email}, {"password", password}}}, {"link", {{"url", base + "/admin/"}}}});
  ojson out{{"mode", "user_created"}, {"user_id", account->ID}, {"emailed", emailed}};
  // The password is shown here only when no mail carries it.
  if (!emailed) out["temp_password"] = password;
  kit::WriteJSON(w, 200, out);
}

void Grants::inviteLink(http::ResponseWriter& w, http::Request& r, const GrantPath& at, std::string_view email,
                        std::string_view locale) {
  const base::Context& ctx = r.Context();
  if (!Share) return inviteRefuse(w, 501, "sharing is not enabled");
  std::string key = kit::NormalizeDBPath(at.rel);
  if (auto refusal = shares::PublicLinkRefusal(ctx, ACL.get(), Store.get(), at.storage.ID, key, "share.links");
      !refusal)
    return shares::writeLinkRefusal(w, r, refusal.error());
  auto node = Store->GetNodeByPath(ctx, at.storage.ID, pathkey::Hash(at.storage.ID, key));
  if (!node) return inviteRefuse(w, 404, "item not indexed yet - open it once, then retry");
  share::CreateOpts o;
  o.NodeID = node->ID;
  if (const auto* u = auth::UserFrom(ctx)) o.CreatedBy = u->ID;
  o.CreatedVia = auth::TokenUserFrom(ctx);
  std::string pin = shares::ApplyLinkPolicy(o, shares::LinkSettings(ctx, ACL.get()), base::Now());
  auto link = Share->Create(ctx, o);
  if (!link) return inviteRefuse(w, 500, link.error().message());
  std::string url = (Tenants ? Tenants->FromRequest(r) : std::string()) + "/s/" + link->Token;
  std::string want(locale);
  if (auto known = Store->GetUserByEmail(ctx, email)) want = known->Locale;
  std::string lang = srvtext::Pick({want});
  bool folder = node->Type == model::NodeTypeDir;
  bool emailed = tryMail(ctx, email, webapp::MailTenant(ctx, &*link), lang, "mail.share",
                         kit::shareMailData(lang, inviteBaseName(at.rel), folder, folder ? 0 : node->Size, url,
                                                  pin, false, kit::linkDaysLeft(link->ExpiresAt, base::Now())));
  kit::WriteJSON(w, 200, ojson{{"mode", "shared"}, {"url", url}, {"emailed", emailed}});
}

}  // namespace tavmo::handlers::grants
