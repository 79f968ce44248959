// Language packs: the interface languages running apps bring through their
// manifests' ui_locales, how far each covers the host's catalogue of
// translatable keys, and the look-ups of the web application and the
// server message catalogue.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "base/strings.h"
#include "kit/pluginwire/text.h"

namespace tavmo::runtime {

namespace {

constexpr std::string_view kPluralSuffixes[] = {"zero", "one", "two", "few", "many"};

bool blank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::string foldTag(std::string_view tag) { return base::ToLower(base::TrimSpace(tag)); }

// The plural category of a key's suffix and its base, when the key is a
// plural form of a key of the catalogue.
std::optional<std::string> pluralCategory(const std::set<std::string, std::less<>>& cat, std::string_view key) {
  size_t us = key.rfind('_');
  if (us == std::string_view::npos || us == 0) return std::nullopt;
  std::string_view suffix = key.substr(us + 1);
  if (std::find(std::begin(kPluralSuffixes), std::end(kPluralSuffixes), suffix) == std::end(kPluralSuffixes)) {
    return std::nullopt;
  }
  if (!cat.contains(key.substr(0, us))) return std::nullopt;
  return std::string(suffix);
}

bool running(const Installed& app) {
  std::string word = app.State().Word;
  return word == kStateRunning || word == kStateSetup;
}

}  // namespace

nlohmann::ordered_json ToJSON(const LanguageRow& r) {
  return nlohmann::ordered_json{{"code", r.Code},   {"keys", r.Keys},   {"translated", r.Translated},
                                {"unknown", r.Unknown}, {"total", r.Total}, {"percent", r.Percent},
                                {"rtl", r.RTL}};
}

nlohmann::ordered_json ToJSON(const UILocaleInfo& i) {
  nlohmann::ordered_json j{{"code", i.Code}, {"source", "plugin"}, {"plugin", i.Plugin}};
  if (i.RTL) j["rtl"] = true;
  return j;
}

base::Result<std::vector<std::string>> ParseCatalogue(std::string_view bytes) {
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, false);
  if (j.is_discarded()) return base::Fail("app-plugins: the string catalogue is not JSON");
  if (!j.is_object()) return base::Fail("app-plugins: the string catalogue is not a JSON object");
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) return base::Fail("app-plugins: the string catalogue's " + base::Quote(k) + " is not a text");
    keys.push_back(k);
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

void Registry::SetCatalogue(const std::vector<std::string>& keys) {
  cat_.store(std::make_shared<const std::set<std::string, std::less<>>>(keys.begin(), keys.end()));
}

std::vector<LanguageRow> Registry::LanguageRows(const appmanifest::Manifest* m) const {
  std::vector<LanguageRow> rows;
  if (m == nullptr) return rows;
  std::shared_ptr<const std::set<std::string, std::less<>>> cat = cat_.load();
  for (const auto& [tag, strings] : m->UILocales) {  // a map: tags in order
    LanguageRow row;
    row.Code = tag;
    row.RTL = pluginwire::IsRTL(tag);
    std::set<std::string, std::less<>> aside;
    if (cat) {
      row.Total = static_cast<int64_t>(cat->size());
      std::vector<std::string> used = srvtext::Categories(tag);
      for (const std::string& key : *cat) {
        auto category = pluralCategory(*cat, key);
        if (category && std::find(used.begin(), used.end(), *category) == used.end()) {
          aside.insert(key);
          row.Total--;
        }
      }
    }
    for (const auto& [key, text] : strings) {
      if (blank(text)) continue;
      row.Keys++;
      if (!cat) continue;
      if (cat->contains(key)) {
        if (!aside.contains(key)) row.Translated++;
      } else if (!pluralCategory(*cat, key)) {
        row.Unknown++;
      }
    }
    row.Percent = row.Total > 0 ? row.Translated * 100 / row.Total : 0;
    if (!cat) row.Total = 0;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<UILocaleInfo> Registry::UILocaleList() const {
  std::vector<UILocaleInfo> out;
  std::set<std::string, std::less<>> taken;
  for (const InstalledPtr& app : All()) {
    if (!running(*app)) continue;
    for (const auto& [tag, _] : app->Manifest.UILocales) {
      if (!taken.insert(tag).second) continue;
      out.push_back(UILocaleInfo{tag, app->Row.Name, pluginwire::IsRTL(tag)});
    }
  }
  std::sort(out.begin(), out.end(), [](const UILocaleInfo& a, const UILocaleInfo& b) { return a.Code < b.Code; });
  return out;
}

std::vector<std::string> Registry::UILocaleCodes() const {
  std::vector<std::string> codes;
  for (UILocaleInfo& i : UILocaleList()) codes.push_back(std::move(i.Code));
  return codes;
}

std::optional<std::map<std::string, std::string>> Registry::UILocale(std::string_view tag) const {
  std::string t = foldTag(tag);
  std::optional<std::map<std::string, std::string>> out;
  for (const InstalledPtr& app : All()) {
    if (!running(*app)) continue;
    auto it = app->Manifest.UILocales.find(t);
    if (it == app->Manifest.UILocales.end()) continue;
    if (!out) out.emplace();
    for (const auto& [key, text] : it->second) {
      if (!blank(text)) out->emplace(key, text);  // an earlier app keeps its text
    }
  }
  return out;
}

std::optional<std::string> Registry::UIString(std::string_view tag, std::string_view key) const {
  std::string t = foldTag(tag);
  for (const InstalledPtr& app : All()) {
    if (!running(*app)) continue;
    auto lang = app->Manifest.UILocales.find(t);
    if (lang == app->Manifest.UILocales.end()) continue;
    auto text = lang->second.find(std::string(key));
    if (text != lang->second.end() && !blank(text->second)) return text->second;
  }
  return std::nullopt;
}

}  // namespace tavmo::runtime
