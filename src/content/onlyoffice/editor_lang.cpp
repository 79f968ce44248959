#include "content/onlyoffice/editor_lang.h"

#include <algorithm>

#include "base/strings.h"

namespace tavmo::onlyoffice {
namespace {

bool letters(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}
bool digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The subtags of a tag: lower-case, "_" as "-", empty pieces dropped; none
// unless the first is letters only.
std::vector<std::string> tagSubtags(std::string_view tag) {
  std::string t = base::ReplaceAll(base::ToLower(base::TrimSpace(tag)), "_", "-");
  if (t.empty() || t == "*" || t == "auto") return {};
  std::vector<std::string> parts;
  for (auto& p : base::Split(t, "-"))
    if (!p.empty()) parts.push_back(p);
  if (parts.empty() || !letters(parts[0])) return {};
  return parts;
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

std::optional<std::string> NormalizeEditorLang(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || base::EqualFold(t, "auto")) return std::string("auto");
  std::vector<std::string> sub = tagSubtags(t);
  if (sub.empty()) return std::nullopt;
  std::string script, region;
  for (size_t i = 1; i < sub.size(); ++i) {
    const std::string& s = sub[i];
    if (s.size() == 4 && letters(s) && script.empty() && region.empty()) {
      script = s;
    } else if (region.empty() && ((s.size() == 2 && letters(s)) || (s.size() == 3 && digits(s)))) {
      region = s;
    }
  }
  std::string code = sub[0];
  if (code.size() == 2) {
    if (code == "pt") code = region.empty() || region == "br" ? "pt" : "pt-PT";
    else if (code == "sr") code = script == "cyrl" ? "sr-Cyrl" : "sr";
    else if (code == "zh")
      code = script == "hant" || (script.empty() && (region == "tw" || region == "hk" || region == "mo")) ? "zh-TW" : "zh";
    else if (code == "iw") code = "he";
    else if (code == "in") code = "id";
    else if (code == "nb" || code == "nn") code = "no";
  }
  for (const auto& row : EditorLanguages())
    if (base::EqualFold(row.Code, code)) return row.Code;
  return std::nullopt;
}

}  // namespace tavmo::onlyoffice
