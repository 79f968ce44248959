// End-to-end encrypted folders as the server sees them: a folder is the
// root of one when it holds a live key file (".tavmo-e2e.json"), and the
// bodies written inside begin with one of the magics below. The server holds
// no keys; it only leaves such contents and names alone.
//
// Every function is safe to call from any thread; the lookups go to the
// catalogue store given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/nodes.h"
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

// Whether a live key file stands directly in folder (a failed lookup counts
// as none).
bool MarkerAt(const base::Context& ctx, NodeByPathLookup& nodes, int64_t storage_id, std::string_view folder);

// The catalogued path cleaned and without outer slashes: "a//b/../c/" is
// "a/c", "/" is "".
std::string NormalizeRel(std::string_view path);

// The key files one request meets, each folder asked once: a listing of
// many rows or a move of many items from one deep folder walks each
// folder's key-file lookup a single time. Not for sharing between threads.
class Roots {
 public:
  explicit Roots(NodeByPathLookup* nodes) : nodes_(nodes) {}
  bool MarkerAt(const base::Context& ctx, int64_t storage_id, std::string_view folder);
  std::optional<std::string> FindRoot(const base::Context& ctx, int64_t storage_id, std::string_view folder);
  // The root of the encrypted folder that holds path (its own folder or
  // one above), as UnderEncrypted decides.
  std::optional<std::string> EnclosingRoot(const base::Context& ctx, int64_t storage_id, std::string_view path);

 private:
  NodeByPathLookup* nodes_;
  std::map<std::pair<int64_t, std::string>, bool, std::less<>> marks_;
};

// ---- the transfer guard --------------------------------------------------------------
// Moves and copies never carry files into, out of or between encrypted
// folders, nor nest one encrypted folder in another. The four reasons are
// shown to people as they stand.
inline const base::Sentinel ErrIntoEncrypted{
    "cannot move or copy a file into an encrypted folder: the server has no key, so the file would be stored "
    "unencrypted inside it. Upload it through the web UI with the folder unlocked instead"};
inline const base::Sentinel ErrOutOfEncrypted{
    "cannot move or copy an encrypted file out of its folder: it stays encrypted, and outside the folder nothing "
    "knows which password opens it"};
inline const base::Sentinel ErrBetweenEncrypted{
    "cannot move or copy between two different encrypted folders: each folder has its own key, and the "
    "destination's key cannot open the source's files"};
inline const base::Sentinel ErrNestedEncrypted{
    "cannot move an encrypted folder into another encrypted folder: encrypted folders cannot be nested"};

// The payload of a refused transfer. The error's message is Source, ": "
// and the reason's text; base::Is finds the reason.
struct TransferGuardError {
  std::string Source;  // the refused source, normalised
  std::string Dest;    // the destination folder as the caller gave it
  const base::Sentinel* Reason = nullptr;
};

// The guard's refusal of source (its message and payload as above).
base::Error TransferRefusedError(std::string source, std::string_view dest, const base::Sentinel& reason);

// The refusal along err's chain, or nullptr.
const TransferGuardError* TransferRefusal(const base::Error& err);

// The message catalogue key of a refusal's reason ("server.e2e.transfer.
// into" ...), which takes the source as {path}; "" for another error.
std::string_view TransferTextKey(const base::Error& err);

// Refuses the first source (in the given order) whose move or copy to
// dest_folder on dest_storage would cross an encrypted folder's edge.
// Sources are catalogued paths on src_storage; an empty one (a storage's
// top) is skipped. A plain folder holding an encrypted one deeper down is
// not looked into. Each folder's key file is asked once per call.
base::Status GuardTransfer(const base::Context& ctx, NodeByPathLookup* nodes, int64_t src_storage,
                           const std::vector<std::string>& sources, int64_t dest_storage,
                           std::string_view dest_folder);

// Whether path names a live standalone encrypted file: its name ends in
// ".tve" in any letter case and is longer than that, and the catalogue
// holds a file (not a folder, not deleted) there.
bool FileAt(const base::Context& ctx, NodeByPathLookup& nodes, int64_t storage_id, std::string_view path);

}  // namespace tavmo::e2e
