#include "kit/localname/localname.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>

#include "kit/namefold/icu.h"
#include "kit/namefold/namefold.h"

namespace tavmo::localname {
namespace {

bool Reserved(std::string_view name) {
  std::string_view stem = name.substr(0, name.find('.'));
  // Trailing spaces before the extension name the device too ("CON .txt").
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string up(stem);
  std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  static constexpr std::array<std::string_view, 4> kFixed = {"CON", "PRN", "AUX", "NUL"};
  if (std::find(kFixed.begin(), kFixed.end(), up) != kFixed.end()) return true;
  return up.size() == 4 && (up.starts_with("COM") || up.starts_with("LPT")) && up[3] >= '1' && up[3] <= '9';
}

}  // namespace

std::string Safe(std::string_view name, std::string_view system) {
  if (system != "windows") return std::string(name);
  std::string out(name);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || std::string_view("<>:\"|?*\\/").find(c) != std::string_view::npos) c = '_';
  }
  for (size_t i = out.size(); i > 0 && (out[i - 1] == '.' || out[i - 1] == ' '); i--) out[i - 1] = '_';
  if (Reserved(out)) out.insert(out.begin(), '_');
  return out;
}

std::string Fold(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString composed = namefold::NFC().normalize(namefold::ToUTF16(name), status);
  if (U_FAILURE(status)) return namefold::SimpleLower(name);
  std::string utf8;
  composed.toUTF8String(utf8);
  return namefold::SimpleLower(utf8);
}

}  // namespace tavmo::localname
