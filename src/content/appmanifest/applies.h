// Where an app's actions, views and thumbnails apply: the check and
// normalisation of an applies rule, the test of a selection against one,
// and the widening of a rule by the engines an app may use.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "kit/pluginwire/manifest.h"

namespace tavmo::appmanifest {

// One selected file or folder as a rule sees it.
struct Item {
  std::string Kind;  // "file" or "dir"
  std::string Ext;   // without its dot
  std::string Mime;
  // The state keys it carries; the current user's own written "<key>@me".
  std::vector<std::string> State;
};

// Checks the rule and normalises it in place (kind "file" by default,
// extensions without a dot and lower-cased, media types lower-cased, state
// keys trimmed). Messages begin with the field ("applies.kind ...").
base::Status ValidateApplies(pluginwire::Applies& rule);

// Whether the selection matches the rule: not empty, within multi, min and
// max, and every item of its kind, state, and extension or media type (a
// family entry such as "image/*" covering its types).
bool Matches(const std::vector<Item>& items, const pluginwire::Applies& rule);

// The state keys one app keeps on a file ("app:key" rows, as the
// catalogue lists them) as that app's rules see them for the user: the
// app's own keys without the prefix; a key ending in "@" and the decimal
// id of the user becomes "<key>@me", one of another user's is dropped, and
// any other key is shared and kept.
std::vector<std::string> PersonalStateKeys(const std::vector<std::string>& rows, std::string_view app, int64_t user_id);

// A copy of the rule whose ext also holds the engine_ext extensions of the
// engines available (engines in name order), and no engine_ext.
pluginwire::Applies WithEngineExt(const std::map<std::string, bool>& available, const pluginwire::Applies& rule);

}  // namespace tavmo::appmanifest
