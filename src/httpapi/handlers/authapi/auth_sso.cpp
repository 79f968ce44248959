// Single sign-on: GET /api/auth/oidc/start, /api/auth/oidc/callback and
// /api/auth/oidc/done, the return addresses of sign-ins started for pop-ups
// and outside pages, and POST /api/auth/handoff, which opens a sign-in
// finished on another address on the tenant's own.
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/basepath/basepath.h"
#include "edge/clientip/clientip.h"
#include "edge/srvtext/srvtext.h"
#include "lib/crypto/hash.h"
#include "lib/http/answers.h"
#include "signin/audit/audit.h"
#include "signin/auth/drivers/local/local.h"
#include "signin/auth/drivers/oidc/oidc.h"
#include "signin/auth/token_guards.h"
#include "signin/authsetup/methods_live.h"
#include "httpapi/handlers/authapi/auth_common.h"

namespace tavmo::handlers::authapi {

namespace {

base::Logger ssoLog() { return base::DefaultLogger(); }

constexpr size_t kMaxReturns = 20000;
constexpr auto kReturnLifetime = std::chrono::minutes(10);

// A JavaScript string literal safe inside a script element.
std::string scriptString(std::string_view s) {
  std::string j = nlohmann::json(std::string(s)).dump();
  std::string out;
  for (char c : j) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out.push_back(c);
  }
  return out;
}

void writeHTML(http::ResponseWriter& w, std::string_view page) {
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  (void)w.Write(page);
}

std::string loginPage(std::string_view base, std::string_view reason) {
  std::string to = std::string(base) + "/admin/login?error=oidc";
  if (!reason.empty()) to += "&reason=" + base::QueryEscape(reason);
  return to;
}

}  // namespace

// ---- the return book --------------------------------------------------------------

std::string stateKey(std::string_view state) { return crypto::Sha256Hex(state); }

bool ssoReturnBook::put(std::string_view state, const ssoReturn& ret) {
  if (state.empty()) return false;
  base::Time now = base::Now();
  std::lock_guard lock(mu_);
  std::erase_if(book_, [&](const auto& kv) { return kv.second.expires < now; });
  if (book_.size() >= kMaxReturns) return false;
  ssoReturn kept = ret;
  kept.expires = now + kReturnLifetime;
  book_[stateKey(state)] = std::move(kept);
  return true;
}

std::optional<ssoReturn> ssoReturnBook::take(std::string_view state) {
  if (state.empty()) return std::nullopt;
  base::Time now = base::Now();
  std::lock_guard lock(mu_);
  auto it = book_.find(stateKey(state));
  if (it == book_.end()) return std::nullopt;
  ssoReturn r = std::move(it->second);
  book_.erase(it);
  if (r.expires < now) return std::nullopt;
  return r;
}

bool networkLimiter::allow(std::string_view ip) {
  // IPv4 counts by /24, IPv6 by /64.
  std::string net(ip);
  if (net.find(':') == std::string::npos) {
    net = net.substr(0, net.rfind('.'));
  } else {
    auto parts = base::Split(net, ":");
    if (parts.size() > 4) parts.resize(4);
    net = base::Join(parts, ":");
  }
  base::Time now = base::Now();
  std::lock_guard lock(mu_);
  if (buckets_.size() > 10000) std::erase_if(buckets_, [&](const auto& kv) { return now - kv.second.at > std::chrono::minutes(20); });
  auto [it, fresh] = buckets_.try_emplace(net);
  bucket& b = it->second;
  if (!fresh) b.tokens = std::min(20.0, b.tokens + std::chrono::duration<double>(now - b.at).count() / 60.0);
  b.at = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

// ---- returns ----------------------------------------------------------------------

std::optional<ssoReturn> Auth::ssoReturnOf(const http::Request& r) const {
  ssoReturn ret;
  std::string silent = r.QueryValue("silent");
  ret.silent = silent == "1" || base::EqualFold(silent, "true");
  std::string address = r.QueryValue("return_to");
  if (address.empty()) return std::nullopt;
  if (address == basepath::Path(r.Context(), "/api/auth/oidc/done")) {
    ret.target = address;
    return ret;
  }
  if (address.starts_with("/") && !address.starts_with("//") && !address.starts_with("/\\")) return std::nullopt;
  if (!ReturnOrigins) {
    auditReturnRefused(r, address, "no_list");
    return std::nullopt;
  }
  auto t = ReturnOrigins->Target(address);
  if (!t) {
    auditReturnRefused(r, address, returnto::ReasonOf(t.error()));
    return std::nullopt;
  }
  ret.target = address;
  ret.origin = t->Origin;
  ret.external = true;
  return ret;
}

void Auth::auditReturnRefused(const http::Request& r, std::string_view address, std::string_view reason) const {
  std::string shown = auth::oidc::CutText(address, 256);
  auto parsed = returnto::Parse(address);
  std::string origin = parsed ? parsed->Origin : "";
  std::string ip = clientip::Of(r);
  ssoLog().Warn("sso start: the return address is refused; the sign-in ends in tavmo",
                {{"reason", std::string(reason)}, {"return_to", shown}, {"origin", origin}, {"ip", ip}});
  if (!Store || !returnLimiter_->allow(ip)) return;
  nlohmann::json meta{{"reason", std::string(reason)}, {"return_to", shown}, {"host", requestHost(r)}};
  if (!origin.empty()) meta["origin"] = origin;
  model::AuditEntry row;
  row.Action = "auth.return_refused";
  row.TargetType = "login";
  row.IP = ip;
  row.Metadata = audit::MetadataText(meta);
  row.CreatedAt = base::Now();
  if (auto st = Store->InsertAuditEntry(r.Context(), row); !st)
    ssoLog().Warn("sso start: could not write the audit row of a refused return address", {{"err", st.error()}});
}

std::optional<model::User> Auth::sessionUser(const http::Request& r) const {
  if (!Store) return std::nullopt;
  std::string token = sessionToken(r);
  if (token.empty()) return std::nullopt;
  auto s = Store->GetSessionByToken(r.Context(), auth::local::SessionKey(token));
  if (!s || s->ExpiresAt <= base::Now()) return std::nullopt;
  auto u = Store->GetUser(r.Context(), s->UserID);
  if (!u || !auth::LoginBlockReason(r.Context(), Store.get(), MultiTenant, &*u).empty()) return std::nullopt;
  auto pending = auth::TwoFactorPending(r.Context(), Store, &*u);
  if (!pending || *pending) return std::nullopt;
  return *u;
}

bool failReturn(http::ResponseWriter& w, const http::Request& r, const std::optional<ssoReturn>& ret) {
  if (!ret || !ret->external) return false;
  http::Redirect(w, r, returnto::Failed(ret->target), 303);
  return true;
}

void Auth::startWithReturn(http::ResponseWriter& w, const http::Request& r, const ssoReturn& ret) const {
  if (auto u = sessionUser(r)) {
    ssoLog().Debug("sso start: the browser is signed in already; on to the return address",
                   {{"user_id", u->ID}, {"origin", ret.origin}});
    http::Redirect(w, r, ret.target, 303);
    return;
  }
  auto booked = std::make_shared<bool>(true);
  auto book = returns_;
  auth::oidc::Start opts;
  opts.Silent = ret.silent;
  opts.OnState = [booked, book, ret](std::string_view state) { *booked = book->put(state, ret); };
  http::Request sr = r.WithContext(auth::oidc::WithStart(r.Context(), std::move(opts)));
  auto st = OIDCAuth->StartFlow(w, sr);
  if (!st) {
    std::string reason = auth::SSOReason(st.error());
    ssoLog().Warn("sso start failed", {{"err", st.error()}, {"reason", reason}});
    if (ret.external) http::Redirect(w, r, returnto::Failed(ret.target), 303);
    else http::Redirect(w, r, loginPage(baseAddress(r), reason), 302);
    return;
  }
  if (!*booked)
    ssoLog().Warn("sso start: too many sign-ins in flight to keep this one's return address; it ends in tavmo");
}

// ---- the endpoints ------------------------------------------------------------------

bool Auth::ssoAvailable() const {
  auto* a = dynamic_cast<const authsetup::Availability*>(OIDCAuth.get());
  return OIDCAuth && (a == nullptr || a->Available());
}

std::string Auth::baseAddress(const http::Request& r) const {
  if (Tenants) return std::string(base::TrimRight(Tenants->FromRequest(r), "/"));
  return std::string(base::TrimRight(PublicURL, "/"));
}

void Auth::OIDCStart(http::ResponseWriter& w, http::Request& r) const {
  auto ret = ssoReturnOf(r);
  if (!ssoAvailable()) {
    if (failReturn(w, r, ret)) return;
    writeError(w, 400, "OIDC not configured");
    return;
  }
  if (ret) {
    startWithReturn(w, r, *ret);
    return;
  }
  http::Request sr = r;
  if (r.QueryValue("silent") == "1") sr = r.WithContext(auth::oidc::WithStart(r.Context(), {true, nullptr}));
  auto st = OIDCAuth->StartFlow(w, sr);
  if (st) return;
  if (base::Is(st.error(), authsetup::ErrNoSuchSignIn)) {
    ssoLog().Debug("oidc start refused", {{"reason", st.error().message()}});
    http::Redirect(w, r, loginPage(baseAddress(r), ""), 302);
    return;
  }
  std::string reason = auth::SSOReason(st.error());
  ssoLog().Warn("oidc start failed", {{"err", st.error()}, {"reason", reason}});
  http::Redirect(w, r, loginPage(baseAddress(r), reason), 302);
}

std::string Auth::oidcHandOff(const http::Request& r, const model::User& u, std::string_view token,
                              const std::optional<ssoReturn>& ret) const {
  if (!Handoffs || !MultiTenant || !Store || !Tenants || !u.ProviderID || *u.ProviderID == 0) return "";
  auto t = Store->GetProvider(r.Context(), *u.ProviderID);
  if (!t || t->IsSupertenant) return "";
  std::string thost = base::ToLower(base::TrimSpace(t->Host));
  std::string host = requestHost(r);
  if (thost.empty() || host.empty() || thost == host) return "";
  if (auto here = Store->GetProviderByHost(r.Context(), host); here && *here && (*here)->ID == t->ID) return "";
  std::string origin = Tenants->ForProvider(*t);
  if (origin.empty() || origin == Tenants->Fallback()) return "";
  auth::HandoffTicket ticket;
  ticket.Purpose = std::string(auth::kHandoffLogin);
  ticket.ActorID = ticket.SubjectID = u.ID;
  ticket.Host = thost;
  ticket.ProviderID = t->ID;
  if (MCPOAuth) ticket.OAuthRequest = MCPOAuth->pendingKey(r);
  if (ret && ret->external) ticket.ReturnTo = ret->target;
  auto code = Handoffs->Issue(std::chrono::seconds(60), ticket);
  if (!code) {
    ssoLog().Warn("oidc: could not hand the sign-in to the tenant's address; it stays here", {{"err", code.error()}});
    return "";
  }
  auth::AuditHandoff(r.Context(), Store.get(), "auth.handoff_issued", &ticket, host, "");
  dropSession(Store.get(), r.Context(), token);
  return std::string(base::TrimRight(origin, "/")) + "/admin/login#handoff=" + *code;
}

void Auth::OIDCCallback(http::ResponseWriter& w, http::Request& r) const {
  if (!ssoAvailable()) {
    writeError(w, 400, "OIDC not configured");
    return;
  }
  std::string base = baseAddress(r);
  auto ret = returns_->take(auth::oidc::StateFromRequest(r));
  auto res = OIDCAuth->HandleCallback(w, r);
  if (!res) {
    std::string reason = auth::SSOReason(res.error());
    ssoLog().Warn("oidc callback failed", {{"err", res.error()}, {"reason", reason}});
    if (failReturn(w, r, ret)) return;
    http::Redirect(w, r, loginPage(base, reason), 302);
    return;
  }
  model::User u = std::move(res->User);
  std::string block = auth::LoginBlockReason(r.Context(), Store.get(), MultiTenant, &u);
  if (!block.empty()) {
    dropSession(Store.get(), r.Context(), res->Token);
    ssoLog().Warn("oidc sign-in refused", {{"reason", block}, {"user_id", u.ID}});
    if (failReturn(w, r, ret)) return;
    if (block == "account_disabled" || block == "account_pending")
      http::Redirect(w, r, loginPage(base, block), 302);
    else
      http::Redirect(w, r, base + "/admin/login?maintenance=1&reason=" + base::QueryEscape(block), 302);
    return;
  }
  if (std::string to = oidcHandOff(r, u, res->Token, ret); !to.empty()) {
    writeOIDCBounce(w, r, to);
    return;
  }
  adoptSignInLanguage(r, u);
  setSessionCookie(w, r, res->Token);
  std::string resume = !ret && MCPOAuth ? MCPOAuth->resumeTarget(r) : "";
  writeOIDCBounce(w, r, ret ? ret->target : !resume.empty() ? resume : basepath::Path(r.Context(), "/admin/"));
}

void writeOIDCBounce(http::ResponseWriter& w, const http::Request& r, std::string_view target) {
  std::string lang = kit::PublicLocale(&r, "");
  auto t = srvtext::Table(lang, "server.public.");
  auto text = [&](const char* k, const char* def) {
    auto it = t.find(k);
    return it != t.end() && !it->second.empty() ? it->second : std::string(def);
  };
  std::string signingIn = text("signing_in", "Signing in\u2026");
  std::string cont = text("continue", "Continue");
  std::string to = http::HTMLEscape(target);
  std::string page = "<!doctype html>\n<html lang=\"" + http::HTMLEscape(lang) + "\" dir=\"" +
                     (kit::IsRTL(lang) ? "rtl" : "ltr") + "\"><head><meta charset=\"utf-8\">" +
                     "<meta http-equiv=\"refresh\" content=\"0;url=" + to + "\"><title>" +
                     http::HTMLEscape(signingIn) + "</title></head><body><script>window.location.replace(" +
                     scriptString(target) + ");</script><noscript><a href=\"" + to + "\">" + http::HTMLEscape(cont) +
                     "</a></noscript><p>" + http::HTMLEscape(signingIn) + "</p></body></html>\n";
  writeHTML(w, page);
}

void Auth::OIDCDone(http::ResponseWriter& w, http::Request& r) const {
  std::string lang = kit::PublicLocale(&r, "");
  auto t = srvtext::Table(lang, "server.public.");
  auto text = [&](const char* k, const char* def) {
    auto it = t.find(k);
    return it != t.end() && !it->second.empty() ? it->second : std::string(def);
  };
  std::string title = http::HTMLEscape(text("sso_done_title", "Signed in"));
  std::string body = http::HTMLEscape(text("sso_done_body", "You are signed in to tavmo. You can close this window."));
  std::string page =
      "<!doctype html>\n<html lang=\"" + http::HTMLEscape(lang) + "\" dir=\"" + (kit::IsRTL(lang) ? "rtl" : "ltr") +
      "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<meta name=\"referrer\" content=\"no-referrer\"><title>" + title +
      "</title><style>:root{color-scheme:light dark}body{margin:0;min-height:100vh;display:flex;align-items:center;"
      "justify-content:center;font-family:system-ui,sans-serif;background:#f4f5f7;color:#1c1e21}"
      ".panel{background:#fff;padding:2rem 2.5rem;border-radius:12px;box-shadow:0 2px 12px rgba(0,0,0,.08);"
      "text-align:center;max-width:26rem}@media (prefers-color-scheme:dark){body{background:#16181c;color:#e8e9eb}"
      ".panel{background:#23262b}}</style></head><body><div class=\"panel\"><h1>" + title + "</h1><p>" + body +
      "</p></div><script>(function(){var m={type:\"tavmo-sso\",ok:true};"
      "try{var c=new BroadcastChannel(\"tavmo-sso\");c.postMessage(m);c.close();}catch(e){}"
      "try{if(window.opener&&window.opener!==window){window.opener.postMessage(m,window.location.origin);}}catch(e){}"
      "setTimeout(function(){try{window.close();}catch(e){}},200);})();</script></body></html>\n";
  writeHTML(w, page);
}

void Auth::Handoff(http::ResponseWriter& w, http::Request& r) const {
  if (!Handoffs) {
    writeError(w, 404, "not found");
    return;
  }
  auto body = http::ReadBody(r, 1024);
  nlohmann::json doc = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
  if (!body || doc.is_discarded() || !doc.is_object() || (doc.contains("code") && !doc["code"].is_string())) {
    writeError(w, 400, "bad json");
    return;
  }
  std::string code = doc.value("code", "");
  std::string host = requestHost(r);
  auto red = Handoffs->Redeem(code, auth::kHandoffLogin, host);
  std::optional<base::Error> err = red.Err;
  std::optional<model::User> u;
  if (!err && Store) {
    auto target = auth::CheckHandoffTarget(r.Context(), *Store, MultiTenant, red.Ticket ? &*red.Ticket : nullptr, host);
    if (target) u = std::move(*target);
    else err = target.error();
  }
  if (err || !u) {
    const auto* why = err ? base::As<auth::HandoffRefusal>(*err) : nullptr;
    auth::AuditHandoff(r.Context(), Store.get(), "auth.handoff_refused", red.Ticket ? &*red.Ticket : nullptr, host,
                       why != nullptr ? why->Reason : "unknown");
    writeError(w, 401, "invalid or expired handoff");
    return;
  }
  auto token = auth::local::IssueSession(r.Context(), *Store, u->ID);
  if (!token) {
    writeError(w, 500, "could not open a session");
    return;
  }
  auth::AuditHandoff(r.Context(), Store.get(), "auth.handoff_used", &*red.Ticket, host, "");
  adoptSignInLanguage(r, *u);
  setSessionCookie(w, r, *token);
  nlohmann::ordered_json out{{"user", userJSON(*u)}, {"token", *token}};
  if (MCPOAuth) {
    // The parked authorization moves to this address, or this browser's own resumes.
    std::string resume = red.Ticket->OAuthRequest.empty() ? MCPOAuth->resumeTarget(r)
                                                          : MCPOAuth->adopt(w, r, red.Ticket->OAuthRequest);
    if (!resume.empty()) out["resume"] = resume;
  }
  if (!red.Ticket->ReturnTo.empty()) out["return_to"] = red.Ticket->ReturnTo;
  writeJSON(w, 200, out);
}

}  // namespace tavmo::handlers::authapi
