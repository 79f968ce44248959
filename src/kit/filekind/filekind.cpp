#include "kit/filekind/filekind.h"

#include <algorithm>
#include <array>

namespace tavmo::filekind {

namespace {

bool lowerOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// A first character of lowerOrDigit, then up to max-1 of those or extra.
bool idShape(std::string_view s, size_t max, std::string_view extra) {
  if (s.empty() || s.size() > max || !lowerOrDigit(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(),
                     [&](char c) { return lowerOrDigit(c) || extra.find(c) != std::string_view::npos; });
}

constexpr std::array<std::string_view, 1> kDocumentServerChoices = {"csv"};

}  // namespace

bool ValidKind(std::string_view kind) { return idShape(kind, 32, "_+-"); }
bool ValidAppID(std::string_view id) { return idShape(id, 32, "_-"); }
bool ValidViewID(std::string_view id) { return idShape(id, 64, "_.-"); }

bool ValidOpenID(std::string_view id) {
  if (id == "builtin" || id == "onlyoffice") return true;
  if (!id.starts_with("app:")) return false;
  id.remove_prefix(4);
  auto slash = id.find('/');
  return slash != std::string_view::npos && ValidAppID(id.substr(0, slash)) && ValidViewID(id.substr(slash + 1));
}

std::span<const std::string_view> DocumentServerChoiceKinds() { return kDocumentServerChoices; }

bool DocumentServerIsChoice(std::string_view kind) {
  return std::find(kDocumentServerChoices.begin(), kDocumentServerChoices.end(), kind) != kDocumentServerChoices.end();
}

}  // namespace tavmo::filekind
