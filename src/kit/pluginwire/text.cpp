#include "kit/pluginwire/text.h"

#include <string>
#include <vector>

#include "base/strings.h"
#include "kit/rtl/rtl.h"

namespace tavmo::pluginwire {

std::string NormalTag(std::string_view tag) {
  std::string out = base::ToLower(base::TrimSpace(tag));
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

namespace {

// The non-empty text whose tag normalises to want, or nullptr.
const std::string* textOfTag(const Text& t, std::string_view want) {
  for (const auto& [tag, text] : t) {
    if (!text.empty() && NormalTag(tag) == want) return &text;
  }
  return nullptr;
}

}  // namespace

std::string TextGet(const Text& t, std::string_view tag) {
  if (t.empty()) return "";
  std::string want = NormalTag(tag);
  if (!want.empty()) {
    if (const std::string* s = textOfTag(t, want)) return *s;
    if (size_t dash = want.find('-'); dash != std::string::npos && dash > 0) {
      if (const std::string* s = textOfTag(t, std::string_view(want).substr(0, dash))) return *s;
    }
  }
  if (const std::string* s = textOfTag(t, "en")) return *s;
  for (const auto& [_, text] : t) {
    if (!text.empty()) return text;
  }
  return "";
}

Text FillMessage(const Text& t, const std::map<std::string, std::string>& vars) {
  if (vars.empty()) return t;
  Text out;
  for (const auto& [tag, text] : t) {
    std::string filled = text;
    for (const auto& [name, value] : vars) filled = base::ReplaceAll(filled, "{" + name + "}", value);
    out.emplace(tag, std::move(filled));
  }
  return out;
}

bool IsRTL(std::string_view tag) { return rtl::IsRTL(tag); }

bool UILocaleKeyOK(std::string_view key) {
  if (key.empty() || key.size() > 128) return false;
  for (const std::string& seg : base::Split(key, ".")) {
    if (seg.empty() || seg == "__proto__" || seg == "prototype" || seg == "constructor") return false;
    for (char c : seg) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!ok) return false;
    }
  }
  return true;
}

}  // namespace tavmo::pluginwire
