#include "httpapi/handlers/updateadmin/updateadmin.h"

#include <nlohmann/json.hpp>

#include "base/platform.h"
#include "base/strings.h"
#include "base/time.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "lib/http/request.h"

namespace tavmo::handlers::updateadmin {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kPlatformDetail =
    "software updates apply to the whole instance and are managed by the platform operator";
constexpr std::string_view kSessionOnly =
    "Installing a software update needs an administrator signed in to the admin panel; an API key cannot do it.";
constexpr std::string_view kBackUpLine = "# back up your database and data directory first";

// Whether the English catalogue has key (other languages fall back to it).
bool hasEnglish(std::string_view prefix, std::string_view rest) {
  if (rest.empty()) return false;
  auto table = srvtext::Table("en", prefix);
  return table.contains(std::string(rest));
}

ojson toRelease(const update::Release& rel) {
  ojson j = ojson::object();
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("version", rel.Version);
  text("date", rel.Date);
  text("notes", rel.Notes);
  text("notes_url", rel.NotesURL);
  if (rel.IsSecurity()) j["security"] = true;
  if (rel.Migrations) j["migrations"] = true;
  return j;
}

// The decision's variables, the policy's value by its display name.
srvtext::Vars reasonVars(std::string_view lang, const std::map<std::string, std::string>& vars) {
  srvtext::Vars out;
  for (const auto& [k, v] : vars) {
    if (k == "policy" && !v.empty()) {
      out[k] = srvtext::Text(lang, "server.update.policy." + v);
    } else {
      out[k] = v;
    }
  }
  return out;
}

void describeInstall(ojson& out, const update::Install& install, bool has_service) {
  out["mode"] = std::string(update::Name(install.Mode));
  out["can_self_apply"] = has_service && update::CanSelfApply(install.Mode);
  if (install.Mode != update::InstallMode::kPackage) return;
  out["package_manager"] = std::string(update::Name(install.Manager));
  out["package_manager_name"] = std::string(update::Label(install.Manager));
  out["upgrade_command"] = install.UpgradeCommand();
}

void sayPolicy(ojson& out, std::string_view lang) {
  const std::string policy = out.value("policy", "");
  std::string name = hasEnglish("server.update.policy.", policy) ? srvtext::Text(lang, "server.update.policy." + policy)
                                                                  : policy;
  out["policy_name"] = name;
  std::string limit = out.value("policy_limit", "");
  std::string behavior = out.value("behavior", "");
  std::string badge = srvtext::Text(lang, "server.update.policy_is", {{"policy", name}});
  if (!limit.empty() && hasEnglish("server.update.behavior.", behavior)) {
    badge = srvtext::Text(lang, "server.update.behavior." + behavior);
  }
  out["policy_badge"] = badge;
  if (limit.empty()) return;
  std::string manager = out.value("package_manager_name", "");
  if (limit == "package" && manager.empty()) limit = "package_unknown";
  if (!hasEnglish("server.update.policy_limit.", limit)) return;
  out["policy_note"] =
      srvtext::Text(lang, "server.update.policy_limit." + limit, {{"policy", name}, {"manager", manager}});
}

std::vector<std::string> packageInstructions(const update::Install& install, bool back_up) {
  std::vector<std::string> lines;
  if (back_up) lines.emplace_back(kBackUpLine);
  std::string cmd = install.UpgradeCommand();
  if (cmd.empty()) {
    lines.emplace_back("# upgrade tavmo with the package manager that installed it");
  } else {
    if (install.Manager == update::PackageManager::kWinget) {
      lines.emplace_back("# stop tavmo first: a running tavmo.exe cannot be replaced");
    }
    lines.push_back(cmd);
  }
  lines.emplace_back("# then restart tavmo, so the new version is the one running");
  return lines;
}

ojson statusOf(const Update& h, std::string_view lang) {
  return Describe(Observe(h.Svc.get(), h.Current), lang);
}

std::string langOf(const http::Request& r) {
  std::string q(base::TrimSpace(r.QueryValue("lang")));
  return q.empty() ? kit::RequestLang(r) : kit::RequestLang(r, {q});
}

}  // namespace

Observed Observe(const update::Service* svc, std::string_view current) {
  Observed o;
  o.Current = std::string(current);
  if (svc == nullptr) {
    o.Install = update::DetectInstall();
    auto v = update::ParseVersion(current);
    o.Effective = update::EffectiveOf(update::Policy::kOff, false, o.Install.Mode, v ? *v : update::Version{});
    return o;
  }
  o.HasService = true;
  o.Policy = svc->config().Policy;
  o.Enabled = svc->config().Enabled && o.Policy != update::Policy::kOff;
  o.Install = svc->install();
  o.Effective = svc->Effective();
  o.State = svc->State();
  auto [d, fresh] = svc->Decision();
  if (fresh) o.Decision = std::move(d);
  return o;
}

std::vector<std::string> Instructions(const update::Decision& d, const update::Install& install, bool has_service) {
  std::string version(base::TrimSpace(d.Target.Version));
  if (version.empty()) version = "<version>";
  const bool major = d.Step && *d.Step == update::Step::kMajor;
  const bool back_up = major || d.Target.Migrations;
  if (has_service && install.Mode == update::InstallMode::kPackage) return packageInstructions(install, back_up);
  std::vector<std::string> lines;
  if (back_up) lines.emplace_back(kBackUpLine);
  if (has_service && install.Mode == update::InstallMode::kDocker) {
    std::string image = d.Target.Image.empty() ? std::string(update::kPublishedImage) + ":" + version : d.Target.Image;
    lines.emplace_back("docker compose down");
    lines.push_back("# docker-compose.yml: image: " + image);
    lines.emplace_back("docker compose pull tavmo");
    lines.emplace_back("docker compose up -d");
    return lines;
  }
  if (major) {
    lines.push_back("# major release - read the notes first: " + d.Target.NotesURL);
    lines.push_back("tavmo self-update --to " + version);
  } else {
    lines.emplace_back("tavmo self-update");
  }
  lines.push_back("# or download manually for " + std::string(base::BuildOS()) + "/" + std::string(base::BuildArch()) +
                  " and restart the service");
  return lines;
}

nlohmann::ordered_json Describe(const Observed& o, std::string_view lang) {
  ojson out = ojson::object();
  out["current"] = o.Current;
  out["enabled"] = o.HasService && o.Enabled;
  out["policy"] = o.HasService ? std::string(update::Name(o.Policy)) : std::string("off");
  describeInstall(out, o.Install, o.HasService);
  const update::State& st = o.State;
  out["restart_required"] = o.HasService && !st.LastApplied.empty() && st.LastApplied != o.Current;
  if (o.HasService && !base::IsZero(st.LastCheck)) out["checked_at"] = base::FormatRFC3339(st.LastCheck);  // whole seconds, UTC
  if (o.HasService && !st.LastError.empty()) out["check_error"] = st.LastError;
  out["action"] = "none";
  out["step"] = "none";
  if (!o.HasService) {
    out["reason"] = srvtext::Text(lang, "server.update.reason.disabled");
  } else if (o.Decision) {
    const update::Decision& d = *o.Decision;
    out["action"] = std::string(update::Name(d.Action));
    out["step"] = d.Step ? std::string(update::Name(*d.Step)) : std::string("none");
    std::string reason =
        d.ReasonKey.empty() ? d.Reason : srvtext::Text(lang, d.ReasonKey, reasonVars(lang, d.ReasonVars));
    if (!reason.empty()) out["reason"] = reason;
    if (!d.Target.Version.empty()) out["latest"] = toRelease(d.Target);
    // The service's list runs up to and including the target; the answer
    // names only the releases passed over on the way.
    ojson skipped = ojson::array();
    for (const auto& rel : d.Skipped) {
      if (rel.Version != d.Target.Version) skipped.push_back(toRelease(rel));
    }
    if (!skipped.empty()) out["skipped"] = std::move(skipped);
    // Upgrade steps by hand only when there is something to upgrade to.
    if (d.Action != update::Action::kNone &&
        (d.Action == update::Action::kInstruct || !update::CanSelfApply(o.Install.Mode))) {
      out["instructions"] = Instructions(d, o.Install, o.HasService);
    }
  }
  if (o.HasService && !st.LastApplied.empty()) out["last_applied"] = st.LastApplied;
  if (o.HasService && !st.LastApplyError.empty()) out["last_apply_error"] = st.LastApplyError;
  out["behavior"] = std::string(update::Name(o.Effective.InForce));
  if (o.HasService && !o.Effective.Limit.empty()) out["policy_limit"] = o.Effective.Limit;
  sayPolicy(out, lang);
  return out;
}

void Update::Status(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kPlatformDetail)) return;
  kit::WriteJSON(w, 200, statusOf(*this, langOf(r)));
}

void Update::Check(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kPlatformDetail)) return;
  // A failed check is kept as the state's error and shown as check_error.
  if (Svc && Svc->config().Enabled && Svc->config().Policy != update::Policy::kOff) (void)Svc->Check(r.Context());
  kit::WriteJSON(w, 200, statusOf(*this, langOf(r)));
}

void Update::Apply(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kPlatformDetail)) return;
  // Replacing the server's executable is an act of a signed-in operator.
  if (!kit::SessionOnly(w, r, kSessionOnly)) return;
  if (!Svc || !Svc->config().Enabled || Svc->config().Policy == update::Policy::kOff) {
    kit::WriteJSON(w, 409, ojson{{"error", "update checking is disabled"}});
    return;
  }
  auto [d, fresh] = Svc->Decision();
  if (!fresh) {
    auto [checked, st] = Svc->Check(r.Context());
    if (!st) {
      kit::WriteJSON(w, 502, ojson{{"error", "cannot reach the update server: " + st.error().message()}});
      return;
    }
    std::tie(d, fresh) = Svc->Decision();
    if (!fresh) d = checked;
  }
  if (d.Action == update::Action::kNone) {
    kit::WriteJSON(w, 200, ojson{{"ok", true}, {"message", "already up to date"}});
    return;
  }
  const update::Install& install = Svc->install();
  if (auto refused = install.Refusal(); !refused) {
    kit::WriteJSON(w, 409, ojson{{"error", refused.error().message()}, {"instructions", Instructions(d, install, true)}});
    return;
  }
  if (auto st = Svc->Apply(r.Context(), d.Target); !st) {
    kit::WriteJSON(w, 500, ojson{{"error", st.error().message()}});
    return;
  }
  const update::State after = Svc->State();
  kit::WriteJSON(w, 200,
                 ojson{{"ok", true},
                       {"applied", d.Target.Version},
                       {"restart_required", !after.LastApplied.empty() && after.LastApplied != Current}});
}

void Register(routes::HandlerSet& set, std::shared_ptr<const Update> h) {
  set.Set("Update.Status", [h](http::ResponseWriter& w, http::Request& r) { h->Status(w, r); });
  set.Set("Update.Check", [h](http::ResponseWriter& w, http::Request& r) { h->Check(w, r); });
  set.Set("Update.Apply", [h](http::ResponseWriter& w, http::Request& r) { h->Apply(w, r); });
}

}  // namespace tavmo::handlers::updateadmin
