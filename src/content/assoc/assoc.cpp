#include "content/assoc/assoc.h"

#include <algorithm>
#include <unordered_set>

#include "base/strings.h"
#include "kit/filekind/filekind.h"

namespace tavmo::assoc {

std::string Handler::Key() const {
  if (Version.empty() || IsBuiltin()) return ID;
  return ID + "@" + Version;
}

Handler Plain(std::string_view id) {
  Handler h;
  h.ID = std::string(id);
  return h;
}

bool Chain::Has(std::string_view id) const {
  return std::any_of(On.begin(), On.end(), [&](const Handler& h) { return h.ID == id; });
}

std::vector<std::string> Chain::Keys() const {
  std::vector<std::string> out;
  out.reserve(On.size());
  for (const Handler& h : On) out.push_back(h.Key());
  return out;
}

std::string ExtOf(std::string_view path) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == path.size()) return "";
  std::string kind = base::ToLower(path.substr(dot + 1));
  return filekind::ValidKind(kind) ? kind : "";
}

std::string AppOf(std::string_view id) {
  if (!id.starts_with("app:")) return "";
  id.remove_prefix(4);
  return std::string(id.substr(0, id.find('/')));
}

bool KnownCapability(std::string_view capability) {
  return capability == kOpen || capability == kThumbnail || capability == kEngine;
}

bool ValidID(std::string_view capability, std::string_view id) {
  if (id == kBuiltin) return true;
  if (id == kOnlyOffice) return KnownCapability(capability);
  if (!id.starts_with("app:")) return false;
  if (capability == kOpen) return filekind::ValidOpenID(id);
  if (capability != kThumbnail && capability != kEngine) return false;
  std::string_view name = id.substr(4);
  return name.find('/') == std::string_view::npos && filekind::ValidAppID(name);
}

OnOff Apply(std::span<const Handler> defaults, const Rule* rule) {
  OnOff out;
  if (rule == nullptr) {
    out.On.assign(defaults.begin(), defaults.end());
    return out;
  }
  std::unordered_set<std::string_view> off(rule->Off.begin(), rule->Off.end()), placed;
  for (const std::string& id : rule->Order) {
    if (off.contains(id) || placed.contains(id)) continue;
    auto it = std::find_if(defaults.begin(), defaults.end(), [&](const Handler& h) { return h.ID == id; });
    if (it == defaults.end()) continue;
    out.On.push_back(*it);
    placed.insert(it->ID);
  }
  for (const Handler& h : defaults) {
    if (off.contains(h.ID)) {
      out.Off.push_back(h);
    } else if (!placed.contains(h.ID)) {
      out.On.push_back(h);
      placed.insert(h.ID);
    }
  }
  return out;
}

Rule Clean(std::span<const std::string> order, std::span<const std::string> off) {
  Rule out;
  std::unordered_set<std::string> seen;
  auto take = [&](std::span<const std::string> from, std::vector<std::string>& to) {
    for (const std::string& raw : from) {
      std::string id(base::TrimSpace(raw));
      if (id.empty() || !seen.insert(id).second) continue;
      to.push_back(std::move(id));
    }
  };
  take(off, out.Off);
  take(order, out.Order);
  return out;
}

}  // namespace tavmo::assoc
