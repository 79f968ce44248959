// End-to-end encrypted folders as the server sees them: a folder is the
// root of one when it holds a live key file (".tavmo-e2e.json"), and the
// bodies written inside begin with one of the magics below. The server holds
// no keys; it only leaves such contents and names alone.
//
// Every function is safe to call from any thread; the lookups go to the
// catalogue store given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "catalogue/db/store.h"
#include "kit/e2eformat/e2eformat.h"

namespace tavmo::e2e {

// The first 8 bytes of an end-to-end content blob, an encrypted file and a
// vault file.
inline constexpr std::string_view kBlobMagic = e2eformat::kContentMagic;
inline constexpr std::string_view kFileMagic = e2eformat::kTveMagic;
inline constexpr std::string_view kVaultMagic = e2eformat::kVaultMagic;
// The extension of encrypted files.
inline constexpr std::string_view kFileExt = ".tve";

// Whether a file name has the shape of an encrypted file's: longer than
// the extension and ending in ".tve" in any letter case.
bool LooksEncryptedFile(std::string_view name);

// Whether the bytes begin with one of the three magics.
bool HasMagic(std::string_view head);

// The catalogue lookup the functions need; the catalogue store is one.
using NodeByPathLookup = db::NodesStore;

// Walks from folder up to the storage root and answers the first folder
// that carries the key file: its path without leading or trailing "/"
// ("" for the storage root). Nothing when none does; a failed lookup counts
// as no key file there.
std::optional<std::string> FindRoot(const base::Context& ctx, NodeByPathLookup& nodes, int64_t storage_id,
                                    std::string_view folder);

// Whether the folder that holds path, or any folder above it, is an
// encrypted root.
bool UnderEncrypted(const base::Context& ctx, NodeByPathLookup& nodes, int64_t storage_id, std::string_view path);

// Whether path names a live standalone encrypted file: its name ends in
// ".tve" in any letter case and is longer than that, and the catalogue
// holds a file (not a folder, not deleted) there.
bool FileAt(const base::Context& ctx, NodeByPathLookup& nodes, int64_t storage_id, std::string_view path);

}  // namespace tavmo::e2e
