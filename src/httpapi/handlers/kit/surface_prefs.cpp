#include "httpapi/handlers/kit/surface_prefs.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/json/json.h"

namespace tavmo::handlers::kit {

namespace {

// doc with its locale set to locale, when it has one that differs.
std::optional<std::string> docWithSurfaceLocale(std::string_view doc, std::string_view locale) {
  auto m = rawMembers(doc);
  if (!m || !m->contains("locale")) return std::nullopt;
  if (auto cur = PrefsDocLocale(*m); cur && base::EqualFold(base::TrimSpace(*cur), locale)) return std::nullopt;
  (*m)["locale"] = PrefsQuoted(locale);
  return encodeRawMembers(*m);
}

struct folderViewFields {
  std::string v, k, d;
  std::vector<std::string> hidden;
};

template <size_t N>
bool oneOfNames(const std::array<std::string_view, N>& allowed, std::string_view v) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

}  // namespace

std::optional<std::string> PrefsDocLocale(const RawMembers& doc) {
  auto it = doc.find("locale");
  if (it == doc.end()) return std::nullopt;
  auto v = nlohmann::json::parse(it->second, nullptr, false);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::string PrefsQuoted(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void SyncSurfaceLocales(const base::Context& ctx, db::SettingsStore* store, int64_t user_id, std::string_view locale) {
  std::string_view want = base::TrimSpace(locale);
  if (want.empty() || !store) return;
  for (auto surface : kPrefsSurfaces) {
    auto doc = store->GetUserPrefs(ctx, user_id, surface);
    if (!doc || base::TrimSpace(*doc).empty()) continue;
    if (auto changed = docWithSurfaceLocale(*doc, want)) (void)store->SetUserPrefs(ctx, user_id, surface, *changed);
  }
}

base::Result<std::string> NormaliseFolderViewDefault(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t == "null" || t == "{}") return std::string();
  auto parsed = json::Parse(t);
  auto refuse = [](std::string_view why) {
    return base::Fail(base::Errorf("default folder view must be a JSON object: {}", why));
  };
  if (!parsed) return refuse(parsed.error().message());
  if (!parsed->is_object()) return refuse("not an object");
  folderViewFields f;
  for (auto [key, out] : {std::pair{"v", &f.v}, std::pair{"k", &f.k}, std::pair{"d", &f.d}}) {
    auto it = parsed->find(key);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return refuse(fmt::format("field {} must be a string", base::Quote(key)));
    *out = it->get<std::string>();
  }
  if (auto it = parsed->find("hidden"); it != parsed->end() && !it->is_null()) {
    if (!it->is_array()) return refuse("field \"hidden\" must be a list of strings");
    for (const auto& c : *it) {
      if (!c.is_string()) return refuse("field \"hidden\" must be a list of strings");
      f.hidden.push_back(c.get<std::string>());
    }
  }
  static constexpr std::array<std::string_view, 3> kViews = {"list", "grid", "gallery"};
  static constexpr std::array<std::string_view, 4> kSorts = {"name", "type", "modified", "size"};
  static constexpr std::array<std::string_view, 2> kDirs = {"asc", "desc"};
  static constexpr std::array<std::string_view, 5> kColumns = {"size", "type", "owner", "location", "modified"};
  if (!f.v.empty() && !oneOfNames(kViews, f.v))
    return base::Fail(base::Errorf("view {} is not list, grid or gallery", base::Quote(f.v)));
  if (!f.k.empty() && !oneOfNames(kSorts, f.k))
    return base::Fail(base::Errorf("sort {} is not name, type, modified or size", base::Quote(f.k)));
  if (!f.d.empty() && !oneOfNames(kDirs, f.d))
    return base::Fail(base::Errorf("direction {} is not asc or desc", base::Quote(f.d)));
  if (f.k.empty()) f.d.clear();
  std::vector<std::string> hidden;
  for (const auto& c : f.hidden) {
    if (!oneOfNames(kColumns, c)) return base::Fail(base::Errorf("column {} cannot be hidden by default", base::Quote(c)));
    if (std::find(hidden.begin(), hidden.end(), c) == hidden.end()) hidden.push_back(c);
  }
  if (f.v.empty() && f.k.empty() && hidden.empty()) return std::string();
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (!f.v.empty()) out["v"] = f.v;
  if (!f.k.empty()) out["k"] = f.k;
  if (!f.d.empty()) out["d"] = f.d;
  if (!hidden.empty()) out["hidden"] = hidden;
  return out.dump();
}

}  // namespace tavmo::handlers::kit
