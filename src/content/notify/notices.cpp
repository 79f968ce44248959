#include "content/notify/notices.h"

#include <functional>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::notify {

namespace {

// The built-in languages, ascending.
std::vector<std::string> NoticeLanguages() {
  std::vector<std::string> out;
  for (std::string_view code : {"en", "tr"})
    if (srvtext::BuiltinPack(code) != nullptr) out.emplace_back(code);
  return out;
}

bool EnglishHas(std::string_view key) {
  const auto* en = srvtext::BuiltinPack("en");
  return en != nullptr && en->contains(key);
}

// An event whose title and body are written by text(lang) in every built-in
// language, the default language's in Title and Body.
Event Noticed(std::string_view event, std::string_view severity, nlohmann::json meta,
              const std::function<std::pair<std::string, std::string>(const std::string&)>& text) {
  Event e;
  e.Event = std::string(event);
  e.Severity = std::string(severity);
  for (const auto& lang : NoticeLanguages()) {
    auto [title, body] = text(lang);
    meta["title_" + lang] = title;
    meta["body_" + lang] = body;
  }
  auto [title, body] = text(srvtext::Pick({}));
  e.Title = std::move(title);
  e.Body = std::move(body);
  e.Meta = std::move(meta);
  return e;
}

std::string CaptchaReasonWords(const std::string& lang, std::string_view reason) {
  std::string key = "server.notify.captcha.reason." + base::ReplaceAll(reason, "-", "_");
  return EnglishHas(key) ? srvtext::Text(lang, key) : std::string(reason);
}

std::string CaptchaCauseWords(const std::string& lang, std::string_view cause) {
  if (cause.starts_with("misconfigured:")) return CaptchaReasonWords(lang, cause.substr(14));
  std::string code(cause);
  if (cause.starts_with("http_5") || cause == "internal-error") {
    code = "server_error";
  } else if (cause.starts_with("bad_response")) {
    code = "bad_response";
  }
  std::string key = "server.notify.captcha.cause." + code;
  return EnglishHas(key) ? srvtext::Text(lang, key) : std::string(cause);
}

}  // namespace

Event CaptchaFallback(int64_t count, int64_t minutes, std::string_view cause, std::string_view form) {
  nlohmann::json meta = {{"count", count}, {"minutes", minutes}, {"cause", cause}, {"form", form}};
  return Noticed("captcha_fallback", "warning", std::move(meta), [&](const std::string& lang) {
    srvtext::Vars v{{"count", std::to_string(count)},
                    {"minutes", std::to_string(minutes)},
                    {"reason", CaptchaCauseWords(lang, cause)}};
    return std::pair{srvtext::Text(lang, "server.notify.captcha.fallback_title", v),
                     srvtext::Text(lang, "server.notify.captcha.fallback_body", v)};
  });
}

Event CaptchaMisconfigured(std::string_view reason, std::string_view form) {
  nlohmann::json meta = {{"reason", reason}, {"form", form}};
  return Noticed("captcha_misconfigured", "error", std::move(meta), [&](const std::string& lang) {
    srvtext::Vars v{{"reason", CaptchaReasonWords(lang, reason)}};
    return std::pair{srvtext::Text(lang, "server.notify.captcha.misconfigured_title", v),
                     srvtext::Text(lang, "server.notify.captcha.misconfigured_body", v)};
  });
}

Event LegacyAccountElsewhere(std::string_view provider, std::string_view account, std::string_view account_tenant,
                             std::string_view login_tenant) {
  nlohmann::json meta = {
      {"provider", provider}, {"account", account}, {"account_tenant", account_tenant}, {"login_tenant", login_tenant}};
  srvtext::Vars v{{"account", std::string(account)},
                  {"account_tenant", std::string(account_tenant)},
                  {"login_tenant", std::string(login_tenant)}};
  return Noticed("ldap_legacy_account_elsewhere", "warning", std::move(meta), [&](const std::string& lang) {
    return std::pair{srvtext::Text(lang, "server.auth_provider.legacy_elsewhere_title", v),
                     srvtext::Text(lang, "server.auth_provider.legacy_elsewhere_body", v)};
  });
}

Event PermissionGaps(std::optional<int64_t> user, int64_t count) {
  Event e = Noticed("permission_gaps", "warning", {{"count", count}}, [&](const std::string& lang) {
    return std::pair{srvtext::Plural(lang, "server.permission_gaps.title", count),
                     srvtext::Plural(lang, "server.permission_gaps.body", count)};
  });
  e.UserID = user;
  return e;
}

Event AntivirusUnavailable(std::string_view reason) {
  return Noticed("antivirus_unavailable", "error", {{"reason", std::string(reason)}}, [&](const std::string& lang) {
    srvtext::Vars v{{"reason", std::string(reason)}};
    return std::pair{srvtext::Text(lang, "server.notify.antivirus.unavailable_title", v),
                     srvtext::Text(lang, "server.notify.antivirus.unavailable_body", v)};
  });
}

Event PluginUpdateAvailable(std::string_view name, std::string_view version, std::string_view notes) {
  nlohmann::json meta = {{"plugin", std::string(name)}, {"version", std::string(version)}};
  if (!notes.empty()) meta["notes"] = std::string(notes);
  // The bell names the plug-in by its label in the reader's language.
  for (const auto& lang : NoticeLanguages()) meta["plugin_label_" + lang] = std::string(name);
  return Noticed("plugin_update_available", "info", std::move(meta), [&](const std::string& lang) {
    srvtext::Vars v{{"plugin", std::string(name)}, {"version", std::string(version)}};
    return std::pair{srvtext::Text(lang, "server.notify.plugin_update_available.title", v),
                     srvtext::Text(lang, "server.notify.plugin_update_available.body", v)};
  });
}

std::string DomainReason(std::string_view lang, const model::ProviderDomain* domain) {
  if (domain == nullptr) return {};
  static const std::map<std::string, std::string, std::less<>> keys = {
      {"no_cname", "server.tenant_domain.why_no_cname"},
      {"no_record", "server.tenant_domain.why_no_record"},
      {"dns_failed", "server.tenant_domain.why_dns_failed"},
      {"wildcard_cname", "server.tenant_domain.why_wildcard_cname"},
      {"points_elsewhere", "server.tenant_domain.why_points_elsewhere"},
  };
  auto it = keys.find(domain->LastErrorCode);
  if (it == keys.end()) return domain->LastError;
  srvtext::Vars v(domain->LastErrorParams.begin(), domain->LastErrorParams.end());
  return srvtext::Text(lang, it->second, v);
}

Event TenantDomainChanged(int64_t user, const model::ProviderDomain* domain, bool suspended) {
  nlohmann::json meta = {{"domain", domain ? domain->Domain : std::string()}};
  if (domain && !domain->LastErrorCode.empty()) meta["reason_code"] = domain->LastErrorCode;
  meta["reason"] = DomainReason("en", domain);
  std::string name = domain ? domain->Domain : std::string();
  Event e = Noticed(suspended ? "tenant_domain_suspended" : "tenant_domain_restored", suspended ? "warning" : "info",
                    std::move(meta), [&](const std::string& lang) {
                      srvtext::Vars v{{"domain", name}, {"reason", DomainReason(lang, domain)}};
                      std::string kind = suspended ? "suspended" : "restored";
                      return std::pair{srvtext::Text(lang, "server.tenant_domain." + kind + "_title", v),
                                       srvtext::Text(lang, "server.tenant_domain." + kind + "_body", v)};
                    });
  e.UserID = user;
  return e;
}

base::Status GapNotices::PermissionGaps(const base::Context& ctx, std::optional<int64_t> account_id, int64_t count) {
  if (!service_) return base::Ok();
  auto sent = service_->Send(ctx, notify::PermissionGaps(account_id, count));
  if (!sent) return base::Fail(sent.error());
  return base::Ok();
}

}  // namespace tavmo::notify
