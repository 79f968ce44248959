#include "httpapi/handlers/sharemail/sharemail.h"

#include <cmath>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "content/mailer/mailer.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/srvtext/srvtext.h"
#include "kit/leafname/leafname.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/filekit/paths.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/share_mail_data.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/shares/drop.h"
#include "httpapi/handlers/shares/share_handler.h"

namespace tavmo::handlers::sharemail {

namespace {

constexpr size_t kMaxRecipients = 20;
constexpr int64_t kMailBodyLimit = 256 << 10;

// Editors of path, holding perm; administrators pass. False after the
// refusal.
bool requireEditor(http::ResponseWriter& w, const http::Request& r, kit::ACLResolver* acl, const model::Storage& st,
                   std::string_view path, std::string_view perm) {
  const auto* u = auth::UserFrom(r.Context());
  if (u == nullptr) {
    kit::WriteErrorText(w, 401, "unauthorized");
    return false;
  }
  if (u->Role == "admin") return true;
  if (acl == nullptr) {
    kit::WriteErrorText(w, 403, "forbidden");
    return false;
  }
  auto set = acl->LoadSet(r.Context(), u, st);
  if (!set || !*set || (*set)->Effective(path) < kit::kLevelEditor) {
    kit::WriteErrorText(w, 403, "forbidden");
    return false;
  }
  return kit::RequireCan(w, r, set->get(), path, perm, "forbidden");
}

// Text bound for a mail header: CR and LF removed, so a name cannot add
// header lines.
std::string headerSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

}  // namespace

std::vector<std::string> parseRecipients(std::string_view email, const std::vector<std::string>& emails) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto take = [&](std::string_view text) {
    for (const auto& piece : base::FieldsAny(text, "\t\n\r,; ")) {
      std::string a = base::ToLower(base::TrimSpace(piece));
      if (a.empty() || a.find('@') == std::string::npos) continue;
      if (seen.insert(a).second) out.push_back(std::move(a));
    }
  };
  take(email);
  for (const auto& e : emails) take(e);
  return out;
}

kit::IPLimiter& ShareMail::rate() {
  std::call_once(rateOnce_, [this] { rate_ = std::make_unique<kit::IPLimiter>(std::chrono::hours(1), 100); });
  return *rate_;
}

std::optional<mailableShareOf> ShareMail::mailableShare(http::ResponseWriter& w, http::Request& r,
                                                        std::string_view token, int64_t id,
                                                        std::string_view lang) const {
  const base::Context& ctx = r.Context();
  std::string t = base::ToLower(base::TrimSpace(token));
  base::Result<model::Share> link = base::Fail(base::Error("not found"));
  if (!t.empty()) {
    link = Store->GetShareByToken(ctx, t);
  } else if (id > 0) {
    link = Store->GetShareByID(ctx, id);
  } else {
    kit::WriteErrorText(w, 400, "missing share");
    return std::nullopt;
  }
  if (!link) {
    kit::WriteErrorText(w, 404, "not found");
    return std::nullopt;
  }
  if (auto refused = shares::ShareRevokeRefusal(ctx, Store.get(), *link); !refused) {
    kit::WriteErrorText(w, refused.error().message() == "share not found" ? 404 : 403,
                   refused.error().message() == "share not found" ? "not found" : "forbidden");
    return std::nullopt;
  }
  if (link->IsApp()) {
    kit::WriteErrorText(w, 409, "share_not_mailable");
    return std::nullopt;
  }
  if (link->IsExpired(base::Now())) {
    kit::WriteJSON(w, 410,
              nlohmann::ordered_json{{"error", "link_ended"},
                                     {"message", srvtext::Text(lang, "server.share_mail.link_ended")}});
    return std::nullopt;
  }
  auto node = Store->GetNode(ctx, link->NodeID);
  std::optional<model::Storage> st;
  if (node) {
    if (auto got = Store->GetStorage(ctx, node->StorageID)) st = std::move(*got);
  }
  auto scope = kit::ConfinedScope(ctx);
  if (!node || !st || (scope && !scope->CanAccessStorage(st->ID))) {
    kit::WriteErrorText(w, 404, "not found");
    return std::nullopt;
  }
  std::string rel = kit::CleanRel(node->Path);
  if (!requireEditor(w, r, ACL.get(), *st, rel, link->IsDrop() ? "share.upload_links" : "share.links"))
    return std::nullopt;
  return mailableShareOf{std::move(*link), std::move(*node), std::move(*st), std::move(rel)};
}

base::Result<kit::DrawnMail> ShareMail::draw(const http::Request& r, const mailableShareOf& s, std::string_view lang) const {
  if (!Drawer) return base::Fail(base::Error(kit::kErrMailNotConfigured));
  std::string url = (Tenants ? Tenants->FromRequest(r) : std::string()) + (s.share.IsDrop() ? "/d/" : "/s/") +
                    s.share.Token;
  if (ShortAddress) url = ShortAddress(r, s.share, url);
  bool has_pin = !s.share.PinHash.empty() || s.share.HasPin;
  std::string name = s.node.Name.empty() ? base::PathBase(s.rel) : s.node.Name;
  int64_t days = kit::linkDaysLeft(s.share.ExpiresAt, base::Now());
  int64_t tenant = s.share.TenantID;
  if (tenant <= 0) {
    if (auto scope = kit::ConfinedScope(r.Context())) tenant = scope->ProviderID;
  }
  if (s.share.IsDrop()) {
    shares::DropSettings d = shares::ParseDropSettings(s.share.DropSettings);
    return Drawer->Draw(r.Context(), "mail.file_request", lang, tenant,
                        kit::fileRequestMailData(name, url, "", has_pin, days, d.max_files, d.max_file_size_mb,
                                            d.allowed_ext.value_or(std::vector<std::string>{})));
  }
  return Drawer->Draw(r.Context(), "mail.share", lang, tenant,
                      kit::shareMailData(lang, name, s.node.Type == model::NodeTypeDir, s.node.Size, url, "", has_pin,
                                    days));
}

void ShareMail::Send(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  auto body = http::ReadBody(r, kMailBodyLimit);
  nlohmann::json j = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
  std::string token, email, locale;
  int64_t share_id = 0;
  std::vector<std::string> emails;
  try {
    if (!j.is_object()) throw std::invalid_argument("not an object");
    auto text = [&](const char* k, std::string& out) {
      if (auto it = j.find(k); it != j.end() && !it->is_null()) out = it->get<std::string>();
    };
    text("share", token);
    text("email", email);
    text("locale", locale);
    if (auto it = j.find("share_id"); it != j.end() && !it->is_null()) share_id = it->get<int64_t>();
    if (auto it = j.find("emails"); it != j.end() && !it->is_null()) emails = it->get<std::vector<std::string>>();
  } catch (const std::exception&) {
    kit::WriteBadJSON(w, r);
    return;
  }
  std::string lang = kit::RequestLang(r);
  auto s = mailableShare(w, r, token, share_id, lang);
  if (!s) return;
  auto to = parseRecipients(email, emails);
  if (to.empty()) {
    kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", "valid email required"},
                                             {"message", srvtext::Text(lang, "server.share_mail.no_recipient")}});
    return;
  }
  if (to.size() > kMaxRecipients) {
    kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", "too_many_recipients"},
                                             {"max", kMaxRecipients},
                                             {"message", srvtext::Plural(lang, "server.share_mail.too_many", 20)}});
    return;
  }
  if (!Mail) {
    kit::WriteJSON(w, 503, nlohmann::ordered_json{{"emailed", false},
                                             {"error", "not_configured"},
                                             {"message", srvtext::Text(lang, "server.share_mail.not_configured")}});
    return;
  }
  const auto* u = auth::UserFrom(ctx);
  if (!rate().allowN("share-mail:" + std::to_string(u != nullptr ? u->ID : 0), static_cast<int>(to.size()))) {
    kit::WriteJSON(w, 429, nlohmann::ordered_json{{"emailed", false},
                                             {"error", "rate_limited"},
                                             {"message", srvtext::Text(lang, "server.share_mail.rate_limited")}});
    return;
  }
  audit::SetAuditTarget(ctx, std::to_string(s->share.ID), s->node.Path);

  std::map<std::string, base::Result<kit::DrawnMail>> drawn;
  std::vector<std::string> sent, failed;
  std::string reason;
  for (const auto& addr : to) {
    std::string want = locale;
    if (auto account = Store->GetUserByEmail(ctx, addr)) want = account->Locale;
    std::string rl = srvtext::Pick({want});
    auto it = drawn.find(rl);
    if (it == drawn.end()) it = drawn.emplace(rl, draw(r, *s, rl)).first;
    base::Status st = it->second
                          ? Mail->Send(mailer::WithLanguage(ctx, rl), addr, headerSafe(it->second->Subject),
                                       it->second->Text, it->second->HTML)
                          : base::Status(base::Fail(it->second.error()));
    if (st) {
      sent.push_back(addr);
      continue;
    }
    failed.push_back(addr);
    reason = base::Is(st.error(), kit::kErrMailNotConfigured) ? "not_configured" : "send_failed";
  }
  bool has_pin = !s->share.PinHash.empty() || s->share.HasPin;
  if (sent.empty()) {
    kit::WriteJSON(w, 503, nlohmann::ordered_json{{"emailed", false},
                                             {"error", reason},
                                             {"failed", failed},
                                             {"message", srvtext::Text(lang, "server.share_mail." + reason)}});
    return;
  }
  std::string message =
      failed.empty()
          ? srvtext::Plural(lang, "server.share_mail.sent", static_cast<int64_t>(sent.size()))
          : srvtext::Text(lang, "server.share_mail.partial",
                          {{"sent", std::to_string(sent.size())}, {"failed", std::to_string(failed.size())}});
  if (has_pin) message += " " + srvtext::Text(lang, "server.share_mail.pin_withheld");
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"emailed", true},
                                           {"sent", sent},
                                           {"failed", failed},
                                           {"pin_withheld", has_pin},
                                           {"message", message}});
}

void ShareMail::Message(http::ResponseWriter& w, http::Request& r) {
  int64_t id = filekit::ParseID(r.QueryValue("share_id")).value_or(0);
  std::string lang = srvtext::Pick({r.QueryValue("lang")});
  auto s = mailableShare(w, r, r.QueryValue("share"), id, lang);
  if (!s) return;
  auto mail = draw(r, *s, lang);
  if (!mail) {
    kit::WriteErrorText(w, 500, mail.error().message());
    return;
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"subject", mail->Subject},
                                           {"body", mail->Text},
                                           {"pin_withheld", !s->share.PinHash.empty() || s->share.HasPin}});
}

void RegisterShareMail(routes::HandlerSet& set, std::shared_ptr<ShareMail> m) {
  set.Set("Grants.ShareMail", [m](http::ResponseWriter& w, http::Request& r) { m->Send(w, r); });
  set.Set("Grants.ShareMessage", [m](http::ResponseWriter& w, http::Request& r) { m->Message(w, r); });
}

}  // namespace tavmo::handlers::sharemail
