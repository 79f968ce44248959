// Judging a storage path by where its links really lead.
//
// A link inside a storage (made by a shell, Samba or another service on the
// same disk) is followed by the driver, so a path inside a scope may reach
// a folder outside it. The rule every door applies: a path is judged by the
// real paths it resolves to (the entry itself, and what opening it opens),
// and a scope lets it through only when those lie in the scope as well;
// otherwise it is refused exactly as its target would be. Links out of the
// storage lead nowhere and are refused everywhere (the driver reads them as
// missing). The scopes are folders a caller is held to (a share's folder,
// an access key's or an export's prefix, a token's root) and access sets,
// which judge each real path with their own grants (access/acl).
//
// Plain functions over a driver; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "backends/storage/storage.h"
#include "base/context.h"

namespace tavmo::linkscope {

// The storage path cleaned: dot segments resolved (never above the root),
// repeated slashes folded, outer slashes trimmed; "" for the root.
std::string Clean(std::string_view path);

// Whether an entry a driver reports can be opened: a link it could not
// follow (one out of the storage, a broken one) opens nothing, and every
// door answers it as a missing entry.
inline bool Opens(const storage::Object& o) { return o.Kind != storage::KindSymlink; }

// Where path leads on d: the driver's answer when it follows links
// (through a replicated wrapper, its primary's), else path itself. A
// failure to tell is the driver's error: the caller refuses the path rather
// than let it through unjudged.
base::Result<storage::Reach> Of(const base::Context& ctx, storage::Driver* d, std::string_view path);

// Whether the cleaned storage path p is the folder root or lies below it;
// the root "" holds every path.
bool InFolder(std::string_view root, std::string_view p);

// Whether everything r reaches lies in the folder whose own content is
// real_root (the folder as it really is, a link in its place followed):
// never when r leads nowhere; the folder itself (at_root) by what it opens,
// any path below it by its entry and its content.
bool Inside(const storage::Reach& r, std::string_view real_root, bool at_root);

// The judgement of a folder scope: path lies in root as named, and every
// real path it reaches on d lies in root as it really is.
bool Within(const base::Context& ctx, storage::Driver* d, std::string_view root, std::string_view path);

}  // namespace tavmo::linkscope
