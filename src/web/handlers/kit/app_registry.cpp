#include "web/handlers/kit/app_registry.h"

#include "base/url.h"

namespace tavmo::handlers {

std::string TextGet(const Text& t, std::string_view lang) {
  if (t.empty()) return "";
  std::string l(lang);
  if (auto it = t.find(l); it != t.end()) return it->second;
  if (auto dash = l.find('-'); dash != std::string::npos) {
    if (auto it = t.find(l.substr(0, dash)); it != t.end()) return it->second;
  }
  if (auto it = t.find("en"); it != t.end()) return it->second;
  return t.begin()->second;
}

bool CheckOutboundURL(std::string_view address) {
  if (address.empty() || address.size() > 2048) return false;
  for (char c : address) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return false;
  }
  auto u = base::ParseURL(address);
  if (!u) return false;
  if (u->scheme != "http" && u->scheme != "https") return false;
  if (u->has_user) return false;
  return !u->Hostname().empty();
}

}  // namespace tavmo::handlers
