#include "content/onlyoffice/editor_lang.h"

#include <algorithm>
#include <charconv>
#include <map>

#include "base/strings.h"
#include "catalogue/model/accounts.h"
#include "content/onlyoffice/service.h"

namespace tavmo::onlyoffice {
namespace {

bool letters(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The regional formats the editor knows, by their lower-case form.
const std::map<std::string, std::string, std::less<>>& editorRegions() {
  static const std::map<std::string, std::string, std::less<>> index = [] {
    static constexpr std::string_view kRegions[] = {
        "ar-EG", "ar-SA", "az-Latn-AZ", "bg-BG", "cs-CZ", "da-DK", "de-AT", "de-CH", "de-DE", "el-GR", "en-AU",
        "en-GB", "en-ID", "en-US", "es-ES", "es-MX", "fi-FI", "fr-CH", "fr-FR", "hu-HU", "id-ID", "it-CH",
        "it-IT", "ja-JP", "ko-KR", "lv-LV", "nl-NL", "pl-PL", "pt-BR", "pt-PT", "ru-RU", "sk-SK", "sl-SI",
        "sr-Cyrl-RS", "sr-Latn-RS", "sv-FI", "sv-SE", "tr-TR", "uk-UA", "vi-VN", "zh-CN", "zh-TW"};
    std::map<std::string, std::string, std::less<>> m;
    for (std::string_view r : kRegions) m.emplace(base::ToLower(r), std::string(r));
    return m;
  }();
  return index;
}

struct languageRow {
  std::string code, region;
};

// The offered languages with their default formats, by lower-case code.
const std::map<std::string, languageRow, std::less<>>& languageIndex() {
  static const std::map<std::string, languageRow, std::less<>> index = [] {
    static constexpr std::pair<std::string_view, std::string_view> kDefaults[] = {
        {"az", "az-Latn-AZ"}, {"bg", "bg-BG"}, {"cs", "cs-CZ"}, {"da", "da-DK"}, {"de", "de-DE"},
        {"el", "el-GR"},      {"en", "en-US"}, {"es", "es-ES"}, {"fi", "fi-FI"}, {"fr", "fr-FR"},
        {"hu", "hu-HU"},      {"id", "id-ID"}, {"it", "it-IT"}, {"ja", "ja-JP"}, {"ko", "ko-KR"},
        {"lv", "lv-LV"},      {"nl", "nl-NL"}, {"pl", "pl-PL"}, {"pt", "pt-BR"}, {"pt-PT", "pt-PT"},
        {"ru", "ru-RU"},      {"sk", "sk-SK"}, {"sl", "sl-SI"}, {"sr", "sr-Latn-RS"}, {"sr-Cyrl", "sr-Cyrl-RS"},
        {"sv", "sv-SE"},      {"tr", "tr-TR"}, {"uk", "uk-UA"}, {"vi", "vi-VN"}, {"zh", "zh-CN"},
        {"zh-TW", "zh-TW"}};
    std::map<std::string, languageRow, std::less<>> m;
    for (const auto& row : EditorLanguages()) {
      std::string region;
      for (const auto& [code, r] : kDefaults)
        if (code == row.Code) region = std::string(r);
      m.emplace(base::ToLower(row.Code), languageRow{row.Code, region});
    }
    return m;
  }();
  return index;
}

// "q=" followed by a number not above 0 (a quality that refuses the tag).
bool zeroQuality(std::string_view param) {
  std::string_view p = base::TrimSpace(param);
  if (p.size() <= 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') return false;
  std::string_view num = base::TrimSpace(p.substr(2));
  double q = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), q);
  if (ec != std::errc() || end != num.data() + num.size() || num.empty()) return false;
  return q <= 0;
}

}  // namespace

const std::vector<EditorLanguage>& EditorLanguages() {
  static const std::vector<EditorLanguage> rows = {
      {"ar", "العربية"},        {"az", "Azərbaycanca"},     {"be", "Беларуская"},          {"bg", "Български"},
      {"ca", "Català"},         {"cs", "Čeština"},          {"da", "Dansk"},               {"de", "Deutsch"},
      {"el", "Ελληνικά"},       {"en", "English"},          {"es", "Español"},             {"eu", "Euskara"},
      {"fi", "Suomi"},          {"fr", "Français"},         {"gl", "Galego"},              {"he", "עברית"},
      {"hr", "Hrvatski"},       {"hu", "Magyar"},           {"hy", "Հայերեն"},             {"id", "Bahasa Indonesia"},
      {"it", "Italiano"},       {"ja", "日本語"},           {"ko", "한국어"},              {"lo", "ລາວ"},
      {"lv", "Latviešu"},       {"ms", "Bahasa Melayu"},    {"nl", "Nederlands"},          {"no", "Norsk"},
      {"pl", "Polski"},         {"pt", "Português (Brasil)"}, {"pt-PT", "Português (Portugal)"}, {"ro", "Română"},
      {"ru", "Русский"},        {"si", "සිංහල"},            {"sk", "Slovenčina"},          {"sl", "Slovenščina"},
      {"sq", "Shqip"},          {"sr", "Srpski (latinica)"}, {"sr-Cyrl", "Српски (ћирилица)"}, {"sv", "Svenska"},
      {"tr", "Türkçe"},         {"uk", "Українська"},       {"ur", "اردو"},                {"vi", "Tiếng Việt"},
      {"zh", "中文（简体）"},   {"zh-TW", "中文（繁體）"},
  };
  return rows;
}

std::vector<std::string> tagSubtags(std::string_view tag) {
  std::string t = base::ReplaceAll(base::ToLower(base::TrimSpace(tag)), "_", "-");
  if (t.empty() || t == "*" || t == "auto") return {};
  std::vector<std::string> parts;
  for (auto& p : base::Split(t, "-"))
    if (!p.empty()) parts.push_back(p);
  if (parts.empty() || !letters(parts[0])) return {};
  return parts;
}

std::optional<EditorLangMatch> matchEditorLang(std::string_view tag) {
  std::vector<std::string> sub = tagSubtags(tag);
  if (sub.empty()) return std::nullopt;
  const std::string& primary = sub[0];
  std::string script, region;
  for (size_t i = 1; i < sub.size(); ++i) {
    const std::string& s = sub[i];
    if (s.size() == 4 && letters(s) && script.empty() && region.empty()) {
      script = s;
    } else if (region.empty() && ((s.size() == 2 && letters(s)) || (s.size() == 3 && digits(s)))) {
      region = s;
    }
  }
  std::string code = primary;
  if (code.size() == 2) {
    if (code == "pt") code = region.empty() || region == "br" ? "pt" : "pt-pt";
    else if (code == "sr") code = script == "cyrl" ? "sr-cyrl" : "sr";
    else if (code == "zh")
      code = script == "hant" || (script.empty() && (region == "tw" || region == "hk" || region == "mo")) ? "zh-tw" : "zh";
    else if (code == "iw") code = "he";
    else if (code == "in") code = "id";
    else if (code == "nb" || code == "nn") code = "no";
  }
  const auto& rows = languageIndex();
  auto row = rows.find(code);
  if (row == rows.end()) return std::nullopt;
  EditorLangMatch out{row->second.code, row->second.region};
  if (!region.empty()) {
    std::vector<std::string> candidates = {base::Join(sub, "-")};
    if (!script.empty()) candidates.push_back(primary + "-" + script + "-" + region);
    candidates.push_back(primary + "-" + region);
    const auto& regions = editorRegions();
    for (const std::string& c : candidates) {
      if (auto it = regions.find(c); it != regions.end()) {
        out.Region = it->second;
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> acceptLanguageTags(std::string_view header) {
  std::vector<std::string> tags;
  for (const std::string& item : base::Split(header, ",")) {
    std::vector<std::string> pieces = base::Split(item, ";");
    std::string_view tag = base::TrimSpace(pieces[0]);
    if (tag.empty() || tag == "*") continue;
    if (std::any_of(pieces.begin() + 1, pieces.end(), [](const std::string& p) { return zeroQuality(p); })) continue;
    tags.emplace_back(tag);
  }
  return tags;
}

std::optional<std::string> NormalizeEditorLang(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || base::EqualFold(t, "auto")) return std::string("auto");
  auto m = matchEditorLang(t);
  if (!m) return std::nullopt;
  return m->Code;
}

EditorLocale ChooseEditorLocale(std::string_view setting, std::string_view requested,
                                std::string_view accept_language, std::string_view user_locale,
                                std::string_view default_locale) {
  if (auto forced = NormalizeEditorLang(setting); forced && *forced != "auto") {
    if (auto m = matchEditorLang(setting)) return {m->Code, m->Region};
  }
  std::vector<std::string> order = {std::string(requested)};
  for (std::string& t : acceptLanguageTags(accept_language)) order.push_back(std::move(t));
  order.emplace_back(user_locale);
  order.emplace_back(default_locale);
  for (const std::string& tag : order)
    if (auto m = matchEditorLang(tag)) return {m->Code, m->Region};
  return {"en", "en-US"};
}

onlyoffice::EditorLocale Service::EditorLocale(const base::Context& ctx, const model::User* user,
                                               std::string_view requested, std::string_view accept_language) const {
  std::string setting = LiveEditorLang ? LiveEditorLang(ctx) : "auto";
  return ChooseEditorLocale(setting, requested, accept_language, user ? std::string_view(user->Locale) : "",
                            DefaultLocale);
}

std::string Service::FixedEditorLang(const base::Context& ctx) const {
  if (!LiveEditorLang) return "";
  auto code = NormalizeEditorLang(LiveEditorLang(ctx));
  if (!code || *code == "auto") return "";
  return *code;
}

}  // namespace tavmo::onlyoffice
