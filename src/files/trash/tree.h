// The trash tree of a storage: the folder ".tavmo-trash" at its root where
// deleted items wait under a fresh key ("<seconds>-<6 hex>__<name>", a long
// name shortened to fit one segment) until
// they are restored or purged. Put moves an item in, TakeBack moves it out;
// both prefer one driver call for the whole item and fall back to moving
// file by file.
//
// Stateless; callers hold the storage's row gate around them. Tally
// counters in the context are kept honest across fallbacks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "backends/storage/storage.h"

namespace tavmo::trash {

inline const base::Sentinel ErrEmptyPath{"trash: empty path"};
inline const base::Sentinel ErrAlreadyInTrash{"trash: path is already in the trash"};
inline const base::Sentinel ErrNoMoveOrCopy{"trash: driver supports neither Move nor Copy"};
inline const base::Sentinel ErrTreeTooDeep{"trash: directory tree too deep"};

// Limits of the file-by-file fallback.
inline constexpr int kMaxWalkDepth = 64;
inline constexpr size_t kMaxWalkFiles = 50000;
// New keys tried when the one drawn is taken.
inline constexpr int kKeyAttempts = 8;

struct Outcome {
  std::string Key;
  bool Trashed = false;
  bool Missing = false;
  int64_t Files = 0;
};

// The longest name of a trash entry: what storages accept of one segment.
inline constexpr size_t kMaxKeySegment = 255;

// ".tavmo-trash/<unix seconds>-<6 random hex digits>__<name>", the name
// through KeptName so that the entry's segment fits kMaxKeySegment bytes
// (the catalogue row keeps the name whole).
std::string NewKey(std::string_view name);
// name when it fits in room bytes, else its head (whole UTF-8 characters),
// "~", 16 hex digits of its SHA-256 and its extension of up to 16 bytes,
// in room bytes.
std::string KeptName(std::string_view name, size_t room);

// Runs a storage change that moves from to key; a caller may wrap it (to
// keep a note of the move that a crash cannot lose).
using MoveWrap = std::function<base::Status(std::string_view from, std::string_view key,
                                            const std::function<base::Status()>& move)>;

// Moves path into the trash tree. A driver that can neither move nor copy
// and delete answers ErrNoMoveOrCopy (the caller then deletes for good).
// Each attempt's storage change runs inside wrap when one is given.
base::Result<Outcome> Put(const base::Context& ctx, storage::Driver& drv, std::string_view path,
                          const MoveWrap& wrap = {});
// Moves a trashed item back to former.
base::Status TakeBack(const base::Context& ctx, storage::Driver& drv, std::string_view trash_path,
                      std::string_view former);

// Deletes path and its folder marker (path + "/"); results ignored.
void cleanupMarkers(const base::Context& ctx, storage::Driver& drv, std::string_view path);
// Every non-folder entry below root, paths trimmed of outer slashes.
base::Result<std::vector<std::string>> walkFiles(const base::Context& ctx, storage::Driver& drv,
                                                 std::string_view root, bool skip_trash);

}  // namespace tavmo::trash
