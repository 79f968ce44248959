// The steps of Validate that the block checks bring (blocks.cpp), for the
// step table in manifest.cpp. Private to this package.
#pragma once

#include "content/appmanifest/manifest.h"

namespace tavmo::appmanifest::steps {

base::Status Views(Manifest& m, ValidateState& st);
base::Status Actions(Manifest& m, ValidateState& st);
base::Status EncryptedFolders(Manifest& m, ValidateState& st);
base::Status CoEdit(Manifest& m, ValidateState& st);
base::Status Thumbnails(Manifest& m, ValidateState& st);
base::Status OfficeEngine(Manifest& m, ValidateState& st);
base::Status Routes(Manifest& m, ValidateState& st);
base::Status PublicPages(Manifest& m, ValidateState& st);
// The ui_locales block (locales.cpp).
base::Status UILocales(Manifest& m, ValidateState& st);
// The ui block (ui.cpp).
base::Status UI(Manifest& m, ValidateState& st);

// "manifest: " and what.
std::unexpected<base::Error> Refuse(const std::string& what);
// ^[a-z0-9][a-z0-9<more>]{0,max-1}$
bool Identifier(std::string_view s, size_t max, std::string_view more);
inline constexpr std::string_view kIDPattern = "^[a-z0-9][a-z0-9_.-]{0,63}$";

}  // namespace tavmo::appmanifest::steps
