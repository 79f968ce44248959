#include "content/appmanifest/extras.h"

#include <algorithm>
#include <regex>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "content/appmanifest/permissions.h"

namespace tavmo::appmanifest {

namespace {

constexpr ExtraKind kKinds[] = {
    {"dictionaries", R"(^dictionaries/[A-Za-z_]{2,16}/[A-Za-z_]{2,32}\.(?:aff|dic)\.txt$)", "text/plain; charset=utf-8"},
};

const std::vector<std::regex>& kindPatterns() {
  static const std::vector<std::regex>* compiled = [] {
    auto* out = new std::vector<std::regex>();
    for (const ExtraKind& k : kKinds) out->emplace_back(std::string(k.Pattern), std::regex::ECMAScript);
    return out;
  }();
  return *compiled;
}

bool extrasHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::span<const ExtraKind> ExtraKinds() { return kKinds; }

const ExtraKind* ExtraKindNamed(std::string_view name) {
  for (const ExtraKind& k : kKinds)
    if (k.Name == name) return &k;
  return nullptr;
}

const ExtraKind* ExtraKindOf(std::string_view path) {
  if (!UIPathOK(path)) return nullptr;
  const std::string p(path);
  const auto& patterns = kindPatterns();
  for (size_t i = 0; i < patterns.size(); ++i)
    if (std::regex_match(p, patterns[i])) return &kKinds[i];
  return nullptr;
}

base::Status CheckUIExtras(pluginwire::UISpec& ui) {
  if (ui.Extras.empty()) return base::Ok();
  if (!ui.PackageFetch) {
    return base::Fail(
        "manifest: ui.extras needs ui.package_fetch: the interface reads the files an administrator adds from its own "
        "package address");
  }
  std::string names;
  for (const ExtraKind& k : kKinds) {
    if (!names.empty()) names += ", ";
    names += k.Name;
  }
  for (auto& [kind, entry] : ui.Extras) {
    if (ExtraKindNamed(kind) == nullptr) {
      return base::Fail(fmt::format("manifest: ui.extras: {} is not a kind of file tavmo lets an administrator add ({})",
                                    base::Quote(kind), names));
    }
    if (!entry.Catalog) continue;
    pluginwire::UIBundle& c = *entry.Catalog;
    c.URL = std::string(base::TrimSpace(c.URL));
    c.SHA256 = base::ToLower(base::TrimSpace(c.SHA256));
    if (c.URL.empty()) return base::Fail(fmt::format("manifest: ui.extras.{}.catalog.url is empty", kind));
    if (!extrasHex64(c.SHA256)) {
      return base::Fail(fmt::format(
          "manifest: ui.extras.{}.catalog.sha256 must be 64 hex characters: a catalog is pinned like the bundle", kind));
    }
  }
  return base::Ok();
}

}  // namespace tavmo::appmanifest
