// /api/admin/instance-settings and /api/admin/protection: the platform
// operator's instance-wide values, each checked before any is written.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "content/antivirus/antivirus.h"
#include "content/antivirus/watch.h"
#include "base/time.h"
#include "catalogue/db/store.h"
#include "edge/dbsetting/dbsetting.h"
#include "edge/instancesettings/instancesettings.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/settingsadmin/settingsadmin.h"
#include "lib/http/request.h"

namespace tavmo::handlers::settingsadmin {

namespace {

constexpr std::string_view kProtectionOnly =
    "protection settings apply to the whole instance and are managed by the platform operator";

// A bounded whole number of the protection page.
struct bounded {
  const char* field;  // JSON name
  const char* key;    // setting key
  int64_t min, max, fallback;
  const char* unit;  // typed settings only: the unit of their explanation
};

constexpr bounded kTrash{"trash_retention_days", "trash.retention_days", 1, 3650, 30, nullptr};
constexpr bounded kVersions{"versions_keep_n", "versions.keep_n", 0, 1000, 0, nullptr};
constexpr bounded kShareTTL{"share_max_ttl_days", "share.max_ttl_days", 0, 3650, 7, nullptr};
constexpr bounded kDrafts{"drafts_limit", "drafts.limit", 1, 1000, 50, "drafts"};
constexpr bounded kScanWindow{"av_save_scan_window_minutes", "antivirus.save_scan_window_minutes", 2, 60, 30, "minutes"};
constexpr bounded kScanMax{"av_max_scan_mb", "antivirus.max_scan_mb", 1, 10240, 100, "MB"};

// The order of the range checks and of the writes.
constexpr const bounded* kChecks[] = {&kShareTTL, &kTrash, &kVersions, &kDrafts, &kScanWindow, &kScanMax};
constexpr const bounded* kWrites[] = {&kTrash, &kVersions, &kShareTTL, &kDrafts, &kScanWindow, &kScanMax};

dbsetting::IntSpec typedSpec(const bounded& b) {
  dbsetting::IntSpec s;
  s.Key = b.key;
  s.Default = b.fallback;
  s.Min = b.min;
  s.Max = b.max;
  s.Unit = b.unit ? b.unit : "";
  return s;
}

// A stored whole number of at least 1, else the default.
int64_t positiveOr(const base::Context& ctx, db::Store& store, const bounded& b) {
  auto text = store.GetSetting(ctx, b.key);
  if (!text) return b.fallback;
  try {
    size_t used = 0;
    std::string t(base::TrimSpace(*text));
    int64_t v = std::stoll(t, &used);
    if (used == t.size() && v >= 1) return v;
  } catch (const std::exception&) {
  }
  return b.fallback;
}

// A clamd address as the scanner reads it; the refusal explains itself
// without the scanner's "antivirus: " prefix.
base::Status checkClamdAddress(std::string_view addr) {
  auto at = antivirus::ParseAddr(addr);
  if (at) return base::Ok();
  std::string why = at.error().message();
  if (why.starts_with("antivirus: ")) why.erase(0, 11);
  return base::Fail(base::Error(why));
}

std::string setting(const base::Context& ctx, db::Store& store, std::string_view key) {
  return store.GetSetting(ctx, key).value_or("");
}

nlohmann::ordered_json protectionSnapshot(const base::Context& ctx, db::Store& store, const share::Service* shares) {
  dbsetting::StoreOf<db::Store> settings(store);
  nlohmann::ordered_json out;
  out["trash_retention_days"] = positiveOr(ctx, store, kTrash);
  out["versions_keep_n"] = positiveOr(ctx, store, kVersions);
  out["trash_retention_days_min"] = kTrash.min;
  out["trash_retention_days_max"] = kTrash.max;
  out["versions_keep_n_min"] = kVersions.min;
  out["versions_keep_n_max"] = kVersions.max;
  out["share_max_ttl_days_min"] = kShareTTL.min;
  out["share_max_ttl_days_max"] = kShareTTL.max;
  int64_t ceiling = shares ? shares->MaxTTLDays(ctx) : kShareTTL.fallback;
  out["share_max_ttl_days"] = ceiling;
  int64_t over = 0;
  if (shares && ceiling > 0) over = shares->CountOverMaxTTL(ctx, base::Now()).value_or(0);
  out["shares_over_max_ttl"] = over;
  out["drafts_limit"] = typedSpec(kDrafts).Resolve(ctx, &settings);
  out["drafts_limit_min"] = kDrafts.min;
  out["drafts_limit_max"] = kDrafts.max;
  // The scanner as the stored settings resolve now, its health and
  // version, and whether the running one still follows the start's.
  antivirus::Resolution res = antivirus::Resolve(ctx, &settings);
  antivirus::Scanner scanner(res, std::chrono::seconds(60));
  antivirus::Configured configured = antivirus::ConfiguredOf(ctx, &settings);
  nlohmann::ordered_json av;
  av["enabled"] = scanner.Supports();
  av["binary"] = scanner.BinName();
  av["mode"] = scanner.Mode();
  if (!res.Addr.empty()) av["address"] = res.Addr;
  auto health = scanner.Health(ctx);
  // The running server's own judgement, while it follows these settings:
  // a program that is there but reaches no daemon scans nothing.
  antivirus::WatchState running = antivirus::Watched();
  const bool pending = antivirus::RestartPending(res);
  const bool follows = running.Running && !pending && scanner.Supports();
  if (follows && !running.Answering) health = base::Fail(base::Error("antivirus: " + running.Reason));
  av["reachable"] = scanner.Supports() && bool(health);
  if (!health) av["health"] = health.error().message();
  if (health && scanner.Supports()) {
    if (follows && scanner.Mode() == "binary" && !running.Using.empty()) {
      av["version"] = running.Using;
    } else if (auto version = scanner.Version(ctx); version && !version->empty()) {
      av["version"] = *version;
    }
  }
  if (follows) {
    av["waiting"] = running.Waiting;
    if (!running.Answering) av["down_since"] = base::FormatRFC3339(running.Since);
  }
  av["restart_pending"] = pending;
  av["scan_enabled"] = configured.Enabled;
  av["scan_mode"] = configured.Mode;
  av["clamd_addr"] = configured.Addr;
  av["modes"] = {"binary", "daemon"};
  av["save_scan_window_minutes"] = typedSpec(kScanWindow).Resolve(ctx, &settings);
  av["save_scan_window_min"] = kScanWindow.min;
  av["save_scan_window_max"] = kScanWindow.max;
  av["max_scan_mb"] = typedSpec(kScanMax).Resolve(ctx, &settings);
  av["max_scan_mb_min"] = kScanMax.min;
  av["max_scan_mb_max"] = kScanMax.max;
  out["antivirus"] = std::move(av);
  return out;
}

std::string instanceSettingRefusal(const http::Request& r, const instancesettings::FieldError& fe) {
  std::string lang = kit::RequestLang(r);
  if (fe.Code == "type") return srvtext::Text(lang, "server.protection.whole_number");
  if (fe.Code == "range") {
    return srvtext::Text(lang, "server.protection.out_of_range",
                         {{"min", std::to_string(fe.Min.value_or(0))}, {"max", std::to_string(fe.Max.value_or(0))}});
  }
  if (fe.Code == "origin") return srvtext::Text(lang, "server.settings.not_an_origin", {{"entry", fe.Entry}});
  if (fe.Code == "language") return srvtext::Text(lang, "server.settings.not_a_language");
  return srvtext::Text(lang, "server.settings.unknown_setting");
}

}  // namespace

void InstanceSettings::Get(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, "instance settings")) return;
  dbsetting::StoreOf<db::Store> settings(*Store);
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"items", instancesettings::Items(r.Context(), &settings, r.QueryValue("group"))}});
}

void InstanceSettings::Patch(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  if (!kit::RequireSupertenant(w, r, "instance settings")) return;
  auto doc = kit::ReadJSONObject(r, 1 << 20);
  if (!doc || doc->empty()) return kit::WriteErrorText(w, 400, "no settings to update");
  std::vector<std::pair<std::string, instancesettings::Json>> values;
  for (const auto& [k, v] : doc->items()) values.emplace_back(k, v);
  dbsetting::StoreOf<db::Store> settings(*Store);
  auto res = instancesettings::Write(ctx, &settings, values);
  if (!res.Err) {
    const base::Error& err = res.Err.error();
    if (const auto* fe = base::As<instancesettings::FieldError>(err)) {
      return kit::WriteJSON(w, 400,
                            nlohmann::ordered_json{{"error", fe->English},
                                                   {"field", fe->Key},
                                                   {"message", instanceSettingRefusal(r, *fe)}});
    }
    return kit::WriteErrorText(w, 500, err.message());
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"items", instancesettings::Items(ctx, &settings, r.QueryValue("group"))}});
}

void Protection::Get(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kProtectionOnly)) return;
  kit::WriteJSON(w, 200, protectionSnapshot(r.Context(), *Store, Shares.get()));
}

void Protection::Patch(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  if (!kit::RequireSupertenant(w, r, kProtectionOnly)) return;
  std::string lang = kit::RequestLang(r);
  auto refuse = [&](std::string_view error) {
    kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", std::string(error)},
                                                 {"message", srvtext::Text(lang, "server.protection.whole_number")}});
  };
  auto doc = kit::ReadJSONObject(r, 64 << 10);
  if (!doc) return refuse("bad json");
  if (kit::RefuseUnchanged(w, *doc,
                           {kTrash.field, kVersions.field, kShareTTL.field, kDrafts.field, kScanWindow.field,
                            kScanMax.field, "av_enabled", "av_mode", "av_clamd_addr"})) {
    return;
  }
  std::map<const bounded*, int64_t> numbers;
  std::optional<bool> enabled;
  std::optional<std::string> mode, addr;
  for (const bounded* b : kWrites) {
    auto it = doc->find(b->field);
    if (it == doc->end() || it->is_null()) continue;
    if (!it->is_number_integer()) return refuse("bad json");
    numbers[b] = it->get<int64_t>();
  }
  auto textField = [&](const char* name, std::optional<std::string>& out) {
    auto it = doc->find(name);
    if (it == doc->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (auto it = doc->find("av_enabled"); it != doc->end() && !it->is_null()) {
    if (!it->is_boolean()) return refuse("bad json");
    enabled = it->get<bool>();
  }
  if (!textField("av_mode", mode) || !textField("av_clamd_addr", addr)) return refuse("bad json");
  if (numbers.empty() && !enabled && !mode && !addr) return refuse("no fields to update");
  for (const bounded* b : kChecks) {
    auto it = numbers.find(b);
    if (it == numbers.end() || (it->second >= b->min && it->second <= b->max)) continue;
    std::string explanation = b->unit ? fmt::format("{} must be between {} and {} {}", b->key, b->min, b->max, b->unit)
                                      : fmt::format("{} must be between {} and {}", b->field, b->min, b->max);
    return kit::WriteOutOfRange(w, r, b->field, explanation, b->min, b->max);
  }
  if (mode) {
    *mode = base::ToLower(base::TrimSpace(*mode));
    if (*mode != "binary" && *mode != "daemon") {
      return kit::WriteErrorText(w, 400, "av_mode must be one of: binary, daemon");
    }
  }
  if (addr) {
    *addr = std::string(base::TrimSpace(*addr));
    if (!addr->empty()) {
      if (auto st = checkClamdAddress(*addr); !st) return kit::WriteErrorText(w, 400, st.error().message());
    }
  }
  if (mode && *mode == "daemon") {
    std::string have = addr ? *addr : std::string(base::TrimSpace(setting(ctx, *Store, "antivirus.clamd_addr")));
    if (have.empty()) {
      return kit::WriteErrorText(w, 400, "daemon mode needs a clamd address (host:port or a unix socket path)");
    }
  }
  auto put = [&](std::string_view key, const std::string& value) {
    auto st = Store->UpsertSetting(ctx, key, value);
    if (!st) kit::WriteErrorText(w, 500, st.error().message());
    return static_cast<bool>(st);
  };
  for (const bounded* b : kWrites) {
    auto it = numbers.find(b);
    if (it != numbers.end() && !put(b->key, std::to_string(it->second))) return;
  }
  if (enabled && !put("antivirus.enabled", *enabled ? "true" : "false")) return;
  if (mode && !put("antivirus.mode", *mode)) return;
  if (addr && !put("antivirus.clamd_addr", *addr)) return;
  kit::WriteJSON(w, 200, protectionSnapshot(ctx, *Store, Shares.get()));
}

void RegisterSettings(routes::HandlerSet& set, std::shared_ptr<const Settings> settings,
                      std::shared_ptr<const InstanceSettings> instance, std::shared_ptr<const Protection> protection) {
  using SettingsOp = void (Settings::*)(http::ResponseWriter&, http::Request&) const;
  const std::pair<const char*, SettingsOp> ops[] = {{"Settings.List", &Settings::List},
                                                    {"Settings.Update", &Settings::Update},
                                                    {"Settings.Set", &Settings::Set},
                                                    {"Settings.SMTPTest", &Settings::SMTPTest}};
  for (const auto& [action, op] : ops) {
    set.Set(action, [settings, op](http::ResponseWriter& w, http::Request& r) { ((*settings).*op)(w, r); });
  }
  set.Set("InstanceSettings.Get", [instance](http::ResponseWriter& w, http::Request& r) { instance->Get(w, r); });
  set.Set("InstanceSettings.Patch", [instance](http::ResponseWriter& w, http::Request& r) { instance->Patch(w, r); });
  set.Set("Protection.Get", [protection](http::ResponseWriter& w, http::Request& r) { protection->Get(w, r); });
  set.Set("Protection.Patch", [protection](http::ResponseWriter& w, http::Request& r) { protection->Patch(w, r); });
}

}  // namespace tavmo::handlers::settingsadmin
