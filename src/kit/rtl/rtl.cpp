#include "kit/rtl/rtl.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/strings.h"

namespace tavmo::rtl {

namespace {

constexpr std::array<std::string_view, 7> kScripts = {"adlm", "arab", "hebr", "nkoo", "rohg", "syrc", "thaa"};
constexpr std::array<std::string_view, 18> kLanguages = {"ar",  "arc", "ckb", "dv",  "fa",  "he", "iw", "khw", "ks",
                                                         "nqo", "pnb", "prs", "ps", "sd", "syr", "ug", "ur", "yi"};

bool Letters4(std::string_view s) {
  return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace

bool IsRTL(std::string_view tag) {
  std::vector<std::string> parts = base::Split(base::ToLower(base::TrimSpace(tag)), "-");
  for (size_t i = 1; i < parts.size(); ++i) {
    if (!Letters4(parts[i])) continue;
    return std::find(kScripts.begin(), kScripts.end(), parts[i]) != kScripts.end();
  }
  return std::find(kLanguages.begin(), kLanguages.end(), parts[0]) != kLanguages.end();
}

}  // namespace tavmo::rtl
