#include "httpapi/handlers/appadmin/words.h"

#include <nlohmann/json.hpp>

#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/write_gate.h"

namespace tavmo::handlers::appadmin {
namespace {

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

bool hasEnglish(std::string_view key) { return srvtext::BuiltinPack("en")->contains(key); }

std::string line(std::string_view lang, std::string_view key, const srvtext::Vars& vars = {}) {
  return srvtext::Text(lang, std::string("server.update_line.").append(key), vars);
}

std::string said(std::string_view lang, std::string_view key, const srvtext::Vars& vars = {}) {
  return srvtext::Text(lang, std::string("server.app_runtime.").append(key), vars);
}

// A fact of the wrong type counts as absent.
bool truth(const nlohmann::json& facts, const char* key) {
  auto it = facts.find(key);
  return it != facts.end() && it->is_boolean() && it->get<bool>();
}
std::string text(const nlohmann::json& facts, const char* key) {
  auto it = facts.find(key);
  return it != facts.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

void writeInstallRefusal(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                         std::string_view key, std::string_view message, const std::map<std::string, std::string>& vars) {
  std::string lang = kit::RequestLang(r);
  runtime::InstallRefusal ref;
  ref.Error = std::string(code);
  ref.Message = std::string(message);
  ref = ref.Said(lang);
  std::string full = std::string("server.install.").append(key);
  if (!key.empty() && hasEnglish(full)) ref.Message = srvtext::Text(lang, full, vars);
  kit::WriteJSON(w, status, runtime::ToJSON(ref));
}

std::string appUpdateSaid(std::string_view lang, const runtime::Status& s, const UpdateFacts* update) {
  if (s.UpdateSource.empty())
    return line(lang, s.Source == "url" ? "no_manifest_address" : "no_source");
  if (update == nullptr) return "";
  const std::string& st = update->Status;
  if (st == "check_failed") return update->Refusal ? update->Refusal->Message : "";
  if (st == "incompatible")
    return line(lang, "needs_newer_tavmo", {{"version", update->Version}, {"requires", update->Requires}});
  if (st == "needs_approval") {
    std::vector<std::string> parts;
    if (!update->Added.empty()) parts.push_back(line(lang, "new_permissions", {{"permissions", join(update->Added, ", ")}}));
    if (update->AddsModule) parts.push_back(line(lang, "adds_module"));
    return join(parts, " · ");
  }
  if (st == "failed") return line(lang, "failed_detail", {{"version", update->Version}, {"current", s.Version}});
  return "";
}

runtime::Status sayStatusAt(std::string_view lang, const Clock& clock, runtime::Status s, UpdateFacts* update) {
  // Without facts handed in, the line follows the app's own record.
  UpdateFacts recorded;
  if (update == nullptr && s.Update) {
    if (s.Update->Refusal) s.Update->Refusal = s.Update->Refusal->Said(lang);
    recorded.Status = s.Update->Status;
    recorded.Version = s.Update->Version;
    recorded.Requires = s.Update->Requires;
    recorded.Added = s.Update->Added;
    recorded.AddsModule = s.Update->AddsModule;
    recorded.Refusal = s.Update->Refusal;
    update = &recorded;
  }
  if (update != nullptr && update->Refusal) update->Refusal = update->Refusal->Said(lang);
  s.UpdateSaid = appUpdateSaid(lang, s, update);
  if (s.Compat && !s.Compat->OK)
    s.Compat->Message = line(lang, "compat_outside", {{"requires", s.Compat->Requires}, {"tavmo", s.Compat->Tavmo}});
  if (s.Previous)
    s.Previous->Message = line(lang, "previous", {{"version", s.Previous->Version}, {"when", clock(s.Previous->ReplacedAt)}});
  return s;
}

runtime::Status sayStatusFor(const http::Request& r, runtime::Status s, UpdateFacts* update) {
  return sayStatusAt(kit::RequestLang(r), [&r](base::Time t) { return kit::readerClock(r, t); }, std::move(s), update);
}

std::map<std::string, std::string> runtimeSaid(std::string_view lang, const Clock& clock, const nlohmann::json& facts) {
  std::map<std::string, std::string> out;
  if (!facts.is_object()) {
    out["state"] = said(lang, "off");
    return out;
  }
  bool enabled = truth(facts, "enabled");
  out["state"] = said(lang, enabled ? "on" : "off");
  if (!truth(facts, "arch_ok")) out["arch"] = said(lang, "arch_bad");
  if (truth(facts, "requires_signature")) out["signature"] = said(lang, "signature");
  if (!enabled) return out;
  if (!truth(facts, "compat_enforced")) out["dev_build"] = said(lang, "dev_build", {{"version", text(facts, "tavmo_version")}});
  if (!truth(facts, "update_check")) {
    out["update_check"] = said(lang, "update_check_off");
  } else {
    std::optional<base::Time> when;
    if (std::string at = text(facts, "updates_checked_at"); !at.empty()) {
      auto parsed = base::ParseRFC3339(at);
      if (parsed && *parsed != base::Time{}) when = *parsed;
    }
    out["update_check"] = when ? said(lang, "last_check", {{"when", clock(*when)}}) : said(lang, "never_checked");
  }
  return out;
}

std::string storageUpdateSaid(std::string_view lang, std::string_view status, std::string_view error,
                              std::string_view version, std::string_view range) {
  if (status == "check_failed") return line(lang, "check_failed", {{"detail", std::string(error)}});
  if (status == "incompatible")
    return line(lang, "needs_newer_tavmo", {{"version", std::string(version)}, {"requires", std::string(range)}});
  return "";
}

}  // namespace tavmo::handlers::appadmin
