#include "kit/e2eformat/e2eformat.h"

namespace tavmo::e2eformat {

bool IsBase64URLText(std::string_view s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool LooksEncryptedName(std::string_view name) {
  auto hash43 = [](std::string_view s) { return s.size() == 43 && IsBase64URLText(s); };
  if (name.ends_with(kSidecarExt)) return hash43(name.substr(0, name.size() - kSidecarExt.size()));
  std::string_view rest = name;
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot != 0 && name.size() - dot - 1 == 22 && IsBase64URLText(name.substr(dot + 1))) {
    rest = name.substr(0, dot);
  }
  if (rest.ends_with(kLongStubExt)) return hash43(rest.substr(0, rest.size() - kLongStubExt.size()));
  return rest.size() >= 23 && IsBase64URLText(rest);
}

}  // namespace tavmo::e2eformat
