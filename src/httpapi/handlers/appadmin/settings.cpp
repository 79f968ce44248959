// What administrators change of an app after its install: its settings
// (secret ones never shown back), who may use each of its actions and on
// which files, the limits it draws thumbnails under, and its own log.
#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "apps/runtime/overrides.h"
#include "apps/runtime/refusal.h"
#include "httpapi/handlers/appadmin/admin.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "kit/pluginlog/pluginlog.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"

namespace tavmo::handlers::appadmin {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr int64_t kSettingsBody = int64_t{1} << 20;
constexpr int64_t kThumbBody = 16384;
// What a stored secret reads as.
constexpr std::string_view kHidden = "***";

// The body as a JSON object; none when it is not one.
std::optional<json> objectBody(http::Request& r, int64_t max) {
  auto text = http::ReadBody(r, max);
  if (!text) return std::nullopt;
  json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) return std::nullopt;
  return doc;
}

void badJSON(http::ResponseWriter& w, const http::Request& r) { kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json"); }

json limitsJSON(const runtime::ThumbLimits& l) { return json::parse(runtime::ToJSON(l).dump()); }

}  // namespace

void AppPluginsAdmin::GetSettings(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  auto app = plugin(w, r);
  if (!app) return;
  auto v = Registry->Settings(r.Context(), (*app)->Row.ID);
  if (!v) return fail(w, r, v.error());
  kit::WriteJSON(w, 200, runtime::ToJSON(*v));
}

void AppPluginsAdmin::PutSettings(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  auto app = plugin(w, r);
  if (!app) return;
  const int64_t id = (*app)->Row.ID;
  auto body = objectBody(r, kSettingsBody);
  auto values = body ? body->find("values") : json::iterator{};
  if (!body || values == body->end() || !values->is_object()) return badJSON(w, r);
  std::map<std::string, std::string> sent;
  for (const auto& [k, v] : values->items()) {
    if (!v.is_string()) return badJSON(w, r);
    sent[k] = v.get<std::string>();
  }
  const base::Context& ctx = r.Context();
  auto before = Registry->Settings(ctx, id);
  if (!before) return fail(w, r, before.error());
  if (auto st = Registry->PutSettings(base::WithoutCancel(ctx), id, sent); !st) {
    if (const runtime::SettingError* se = runtime::AsSettingError(st.error())) {
      kit::WriteJSON(w, 400,
                     json{{"error", "setting_invalid"},
                          {"field", se->Problem.Key},
                          {"reason", se->Problem.Code},
                          {"message", se->Problem.Say(kit::RequestLang(r))}});
      return;
    }
    return fail(w, r, st.error());
  }
  // The audit names the declared keys whose values changed, never a value.
  if (audit::DetailFrom(ctx) != nullptr) {
    json keys = json::array();
    for (const pluginwire::Field& f : before->Fields) {
      auto it = sent.find(f.Key);
      if (it == sent.end() || (f.Secret && it->second == kHidden)) continue;
      auto was = before->Values.find(f.Key);
      const std::string old = was == before->Values.end() ? "" : was->second;
      if (f.Secret ? !(it->second.empty() && old.empty()) : it->second != old) keys.push_back(f.Key);
    }
    audit::SetAuditTarget(ctx, std::to_string(id), (*app)->Row.Name);
    audit::AddAuditDetail(ctx, "keys", std::move(keys));
  }
  auto v = Registry->Settings(ctx, id);
  if (!v) return fail(w, r, v.error());
  kit::WriteJSON(w, 200, runtime::ToJSON(*v));
}

void AppPluginsAdmin::GetOverrides(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  auto app = plugin(w, r);
  if (!app) return;
  auto rows = Registry->Overrides(r.Context(), (*app)->Row.ID);
  if (!rows) return fail(w, r, rows.error());
  ordered out;
  out["actions"] = ordered::array();
  for (const runtime::OverrideRow& o : *rows) out["actions"].push_back(runtime::ToJSON(o));
  kit::WriteJSON(w, 200, out);
}

void AppPluginsAdmin::PutOverrides(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r) || !requireSession(w, r, "changing who may use an app's actions")) return;
  auto app = plugin(w, r);
  if (!app) return;
  auto body = objectBody(r, kSettingsBody);
  auto list = body ? body->find("actions") : json::iterator{};
  if (!body || list == body->end()) return badJSON(w, r);
  auto rows = runtime::ParseOverrideRows(*list);
  if (!rows) {
    kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json", {}, {"detail", rows.error().message()});
    return;
  }
  if (auto st = Registry->PutOverrides(base::WithoutCancel(r.Context()), (*app)->Row.ID, *rows); !st) {
    return fail(w, r, st.error());
  }
  GetOverrides(w, r);
}

void AppPluginsAdmin::ThumbLimits(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  auto app = plugin(w, r);
  if (!app) return;
  auto a = Registry->GetThumbLimits(r.Context(), (*app)->Row.ID);
  if (!a) return fail(w, r, a.error());
  kit::WriteJSON(w, 200, runtime::ToJSON(*a));
}

void AppPluginsAdmin::PutThumbLimits(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r) || !requireSession(w, r, "changing an app's thumbnail limits")) return;
  auto app = plugin(w, r);
  if (!app) return;
  const int64_t id = (*app)->Row.ID;
  auto body = objectBody(r, kThumbBody);
  if (!body) return badJSON(w, r);
  runtime::ThumbLimits l;
  struct field {
    const char* name;
    int64_t runtime::ThumbLimits::*at;
  };
  for (const field f : {field{"max_input_mb", &runtime::ThumbLimits::MaxInputMB},
                        field{"timeout_s", &runtime::ThumbLimits::TimeoutS},
                        field{"memory_mb", &runtime::ThumbLimits::MemoryMB},
                        field{"concurrency", &runtime::ThumbLimits::Concurrency}}) {
    auto it = body->find(f.name);
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_number_integer()) return badJSON(w, r);
    l.*f.at = it->get<int64_t>();
  }
  const base::Context& ctx = r.Context();
  auto before = Registry->GetThumbLimits(ctx, id);
  auto a = Registry->PutThumbLimits(base::WithoutCancel(ctx), id, l);
  if (!a) {
    const runtime::InstallError* ie = runtime::AsInstallError(a.error());
    if (ie != nullptr && ie->Code == "out_of_range") {
      kit::WriteErrorSaid(w, r, 400, "out_of_range", "out_of_range", {{"field", ie->Where}, {"range", ie->Requires}},
                          {"field", ie->Where, "detail", ie->Message});
      return;
    }
    return fail(w, r, a.error());
  }
  if (audit::DetailFrom(ctx) != nullptr) {
    audit::SetAuditTarget(ctx, std::to_string(id), (*app)->Row.Name);
    if (before) audit::AddAuditDetail(ctx, "before", limitsJSON(before->Stored));
    audit::AddAuditDetail(ctx, "after", limitsJSON(a->Stored));
  }
  kit::WriteJSON(w, 200, runtime::ToJSON(*a));
}

void AppPluginsAdmin::Logs(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  auto app = plugin(w, r);
  if (!app) return;
  std::string q = r.QueryValue("after");
  int64_t after = 0;
  auto [end, ec] = std::from_chars(q.data(), q.data() + q.size(), after, 10);
  if (ec != std::errc() || end != q.data() + q.size()) after = 0;
  auto page = Registry->Logs((*app)->Row.ID, after);
  if (!page) return fail(w, r, page.error());
  ordered out;
  out["lines"] = ordered::array();
  for (const pluginlog::Line& l : page->Lines) out["lines"].push_back(pluginlog::ToJSON(l));
  out["next"] = page->Seq;
  kit::WriteJSON(w, 200, out);
}

}  // namespace tavmo::handlers::appadmin
