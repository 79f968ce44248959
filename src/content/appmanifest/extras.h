// The kinds of file an administrator may add for an app's interface (its
// "extras", such as spell-check dictionaries): one fixed table of kinds,
// each with the pattern its paths follow and the type it is served as, and
// the check of a manifest's ui.extras block against it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "kit/pluginwire/manifest.h"

namespace tavmo::appmanifest {

struct ExtraKind {
  std::string_view Name;
  // An anchored pattern; the path begins with the kind's name.
  std::string_view Pattern;
  std::string_view ContentType;
  // A text kind refuses binary content.
  bool Text() const { return ContentType.starts_with("text/"); }
};

// The table, in the order paths are matched.
std::span<const ExtraKind> ExtraKinds();
// The kind of that name, or none.
const ExtraKind* ExtraKindNamed(std::string_view name);
// The kind of an extra's path: the path keeps the interface path rule and
// the first kind whose pattern matches it wins; none for no extra's path.
const ExtraKind* ExtraKindOf(std::string_view path);

// The ui block's extras, when it has any: they need package_fetch, every
// key must be a kind of the table, and a catalogue's address and pin are
// trimmed (the pin lower-cased) and written back, the pin 64 hex digits.
base::Status CheckUIExtras(pluginwire::UISpec& ui);

}  // namespace tavmo::appmanifest
