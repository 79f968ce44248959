// What the handler families share of the accounts' preference documents
// (one per surface, kept as opaque JSON objects) and of the instance's
// default folder view: the surfaces, the locale a document carries, the
// locale mirrored into every surface's document, and the default view
// checked and normalised. The account's own preferences, its profile,
// its sign-in and the administrators' user and settings pages all meet
// them.
//
// Pure functions over their arguments and the store's rows; safe from any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/settings.h"
#include "httpapi/handlers/kit/raw_members.h"

namespace tavmo::handlers::kit {

// The surfaces that keep a preference document.
inline constexpr std::array<std::string_view, 2> kPrefsSurfaces = {"web", "desktop"};

// The document's "locale" member when it is text.
std::optional<std::string> PrefsDocLocale(const RawMembers& doc);

// s as a JSON string (invalid UTF-8 replaced).
std::string PrefsQuoted(std::string_view s);

// Writes locale (trimmed) into the user's documents that already carry a
// different one (letter case aside), keeping their other members as
// stored; nothing for an empty locale or no store, and failures are
// ignored.
void SyncSurfaceLocales(const base::Context& ctx, db::SettingsStore* store, int64_t user_id, std::string_view locale);

// The instance default folder view ("ui.default_folder_view") validated and
// normalised: its JSON text, "" when it sets nothing, or an error.
base::Result<std::string> NormaliseFolderViewDefault(std::string_view text);

}  // namespace tavmo::handlers::kit
