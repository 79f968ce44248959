// Names the server keeps for itself inside a storage (thumbnails, kept
// versions, trash, drafts, "open with" work copies, folder placeholders and
// the key file of an encrypted folder), and which paths and writes touch
// them.
//
// Every function is pure and safe to call from any thread. Malformed paths
// never fail: they answer false, empty text or not ok.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavmo::syspath {

inline constexpr std::string_view kThumbs = ".thumbs";
inline constexpr std::string_view kVersions = ".versions";
inline constexpr std::string_view kOpenWith = ".tavmo-open";
inline constexpr std::string_view kTrash = ".tavmo-trash";
inline constexpr std::string_view kDrafts = ".tavmo-drafts";
inline constexpr std::string_view kKeepDir = ".keepdir";
inline constexpr std::string_view kE2EKeyFile = ".tavmo-e2e.json";

// What kind of access a writer intends.
enum Verb : int {
  VerbWrite = 0,    // a plain change (file operation queue, most writes)
  VerbMkdir = 1,    // making a folder in the file manager
  VerbUpload = 2,   // writing a file's body (uploads, office saves)
  VerbDelete = 3,   // deleting in the file manager
  VerbMounted = 4,  // access through a mounted file protocol
  VerbDraft = 5,    // saving a draft for the acting user
  VerbKeyless = 6,  // a write through a door that holds no end-to-end keys
};

// The identity every refusal of a reserved path carries.
inline const base::Sentinel kErrReserved{"reserved for tavmo's own use"};

// A refused path. As an error (AsError) its message names the reserved
// segment; it carries itself as payload (base::As<ReservedError>).
struct ReservedError {
  std::string Rel;

  std::string Error() const;
  const base::Sentinel& Unwrap() const { return kErrReserved; }
  base::Error AsError() const;
};

// The hidden name under which an upload's body is written beside its file
// before it takes the file's name (".tavmo-upload-…part", ".tavmo-part-…").
inline constexpr std::string_view kUploadTempPrefix = ".tavmo-upload-";
inline constexpr std::string_view kUploadTempSuffix = ".part";
bool IsUploadTemp(std::string_view name);

// Whether err is, or wraps, a reserved-path refusal.
bool IsReserved(const base::Error& err);

// The trimmed name is a reserved folder name or ".keepdir".
bool IsName(std::string_view name);
// IsName, an upload's temporary, or the trimmed name is ".tavmo-e2e.json".
bool Unlisted(std::string_view name);
// Some trimmed segment is a reserved folder.
bool InDir(std::string_view path);
// The path, as passed, is the trash folder or lies under it.
bool InTrash(std::string_view path);
// Some trimmed segment is a reserved folder, or the last one is ".keepdir".
bool Hidden(std::string_view path);
// The path trimmed, "\\" read as "/", a "name://" prefix dropped, cleaned
// beneath the root and split at "/" (the root gives no segments).
std::vector<std::string> Segments(std::string_view path);

// The owner of a drafts path (".tavmo-drafts/<user id>/..."), if any.
std::optional<int64_t> DraftOwner(std::string_view path);
// The kind of write a saved file makes at path: a body write (VerbUpload),
// or inside a user's drafts folder a draft write with that user acting.
struct SaveKind {
  Verb verb = VerbUpload;
  int64_t person = 0;
};
SaveKind SaveVerb(std::string_view path);
// The path is a draft of user: ".tavmo-drafts/<user>/<key>/<name>".
bool IsDraftOf(std::string_view path, int64_t user);
// The path is closed to user (a reserved area other than their drafts).
bool SealedFor(std::string_view path, int64_t user);
// The name of the file a work copy (".tavmo-open/<hex>-<name>") was made
// from, if the path is one.
std::optional<std::string> OpenWithOriginal(std::string_view path);

// The reserved segment the path runs into, as written, or empty text.
std::string Reserved(std::string_view path);

// Whether a write of the given kind to path is refused.
bool Refused(Verb verb, std::string_view path);
// Refused, except that a draft save by its own user is allowed.
bool RefusedBy(Verb verb, std::string_view path, int64_t person);

}  // namespace tavmo::syspath
