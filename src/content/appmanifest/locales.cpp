// The ui_locales block: translations of the host's interface strings that
// an app (a language pack, usually) brings, held to the tag and key rules
// and to the size limits, with the tags folded to lower case.
#include <fmt/format.h>

#include <map>
#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "content/appmanifest/steps_impl.h"
#include "kit/pluginwire/text.h"

namespace tavmo::appmanifest::steps {

namespace {

constexpr size_t kKeyBytes = 128;
constexpr size_t kTextBytes = 4096;
constexpr int64_t kLanguageBytes = 1048576;
constexpr int64_t kAllBytes = 4194304;

// ^[a-z]{2,3}(-[a-z0-9]{2,8})*$
bool tagOK(const std::string& tag) {
  std::vector<std::string> parts = base::Split(tag, "-");
  for (size_t i = 0; i < parts.size(); i++) {
    const std::string& p = parts[i];
    bool letters = std::all_of(p.begin(), p.end(), [](char c) { return c >= 'a' && c <= 'z'; });
    bool alnum = std::all_of(p.begin(), p.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
    if (i == 0 ? !(letters && p.size() >= 2 && p.size() <= 3) : !(alnum && p.size() >= 2 && p.size() <= 8)) return false;
  }
  return true;
}

std::string shownKey(std::string_view key) {
  if (key.size() <= 80) return std::string(key);
  // Cut at a character boundary.
  size_t n = 80;
  while (n > 0 && (static_cast<unsigned char>(key[n]) & 0xC0) == 0x80) n--;
  return std::string(key.substr(0, n)) + "…";
}

}  // namespace

base::Status UILocales(Manifest& m, ValidateState&) {
  std::map<std::string, std::map<std::string, std::string>> folded;
  int64_t all = 0;
  for (auto& [written, strings] : m.UILocales) {
    std::string tag = base::ToLower(base::TrimSpace(written));
    if (!tagOK(tag)) return Refuse("ui_locales: " + base::Quote(written) + " is not a language tag");
    if (folded.contains(tag)) {
      return Refuse("ui_locales: " + base::Quote(tag) + " is given twice (language tags are not case-sensitive)");
    }
    if (strings.empty()) {
      return Refuse("ui_locales[" + tag +
                    "] is empty - a language with no strings would be offered and then speak English");
    }
    int64_t size = 0;
    for (const auto& [key, text] : strings) {
      if (!pluginwire::UILocaleKeyOK(key)) {
        return Refuse(fmt::format(
            "ui_locales[{}]: {} is not a tavmo string key (dotted segments of letters, digits, _ and -, at most {} bytes)",
            tag, base::Quote(shownKey(key)), kKeyBytes));
      }
      if (text.size() > kTextBytes) {
        return Refuse(fmt::format("ui_locales[{}]: {} is {} bytes, at most {}", tag, key, text.size(), kTextBytes));
      }
      size += static_cast<int64_t>(key.size() + text.size());
    }
    if (size > kLanguageBytes) {
      return Refuse(fmt::format(
          "ui_locales[{}] is {} bytes of strings, at most {} (a complete translation of tavmo is about 250 KB)", tag,
          size, kLanguageBytes));
    }
    all += size;
    folded.emplace(tag, strings);
  }
  if (all > kAllBytes) {
    return Refuse(fmt::format("ui_locales is {} bytes of strings across its languages, at most {}", all, kAllBytes));
  }
  if (!folded.empty()) m.UILocales = std::move(folded);
  return base::Ok();
}

}  // namespace tavmo::appmanifest::steps
