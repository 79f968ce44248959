// The handlers of the file handle functions and the input readers the
// table's handlers share. Private to apps/runtime.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "apps/runtime/hostfn.h"
#include "apps/runtime/scope.h"
#include "base/error.h"

namespace tavmo::runtime {

// A handler's input: a JSON object ("invalid", "bad json" otherwise).
base::Result<nlohmann::json> DecodeInput(std::string_view input);
// A member of it: absent or null gives 0 / ""; another type is "bad json".
base::Result<int64_t> IntField(const nlohmann::json& in, std::string_view key);
base::Result<std::string> TextField(const nlohmann::json& in, std::string_view key);

JSONHandler FileOpen();
RawHandler FileRead();
JSONHandler FileCreate();
RawHandler FileWrite();
JSONHandler FileClose();
JSONHandler StateGet();
JSONHandler StateSet();
JSONHandler StateList();
JSONHandler FileLock();
JSONHandler FileUnlock();

// A file a host function acts on: its path in the call's storage, and
// whether the guest named it by path (else by ref).
struct Target {
  std::string Rel;
  bool ByPath = false;
};
// backslashes as "/", empty and "." segments dropped, ".." taking the
// segment before it (dropped at the top).
std::string CleanRelPath(std::string_view path);
// A path the guest gives: "storage://path" only of the call's storage,
// cleaned, never the storage's root.
base::Result<std::string> PathRel(const Scope& scope, std::string_view path);
// The target by ref (a storage file of the call) or else by path.
base::Result<Target> TargetRelRaw(const Scope& scope, std::string_view ref, std::string_view path);
// The same, a path held to the handed-path rule.
base::Result<Target> TargetRel(const base::Context& ctx, const Scope& scope, std::string_view ref,
                               std::string_view path);
// Whether the call may act on the path: inside its root, and one of its
// inputs or a file its app keeps state on.
bool HandedPath(const base::Context& ctx, const Scope& scope, std::string_view rel);
bool KeepsStateOn(const base::Context& ctx, const Scope& scope, int64_t storage_id, std::string_view rel);
// The same for an app by name, read from the store.
bool KeepsStateOn(const base::Context& ctx, db::Store& store, std::string_view app, int64_t storage_id,
                  std::string_view rel);
// The path hash of a storage file ("/" and the path, as its node has).
std::string PathHashOf(int64_t storage_id, std::string_view rel);
// The refusal of the handed-path rule.
base::Error NotHanded();
// A line in the app's own log at info.
void AppLog(const Scope& scope, std::string_view text);

}  // namespace tavmo::runtime
