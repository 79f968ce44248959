// What every upload endpoint shares: the name rule of uploaded files, the
// naming of multipart uploads, and the "expect" precondition with which a
// client says what it believes is at the destination ("none", or the size
// and modification time it listed) so that an upload does not silently
// replace a file that changed meanwhile.
//
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/nodes.h"
#include "catalogue/model/files.h"
#include "lib/http/handler.h"

namespace tavmo::quota {
class Service;
}

namespace tavmo::handlers::kit {

// A storage's driver by storage id.
using StorageResolverFunc = std::function<base::Result<storage::DriverPtr>(int64_t storage_id)>;

// ---- names --------------------------------------------------------------------
// The last path segment of name under the leaf-name rules; "" is refused
// with the reason "empty".
base::Result<std::string> CheckUploadName(std::string_view name);
// Whether an entry of that name exists in the destination folder.
using ExistsTest = std::function<bool(std::string_view name)>;
// Whether a refusal may be overlooked: a "control" refusal (a tab or a line
// break in the name) when exists is given; the caller still asks exists.
bool KeepsExistingName(const base::Error& refusal, const ExistsTest& exists);
// One name per file: the "name[]" values when there are exactly as many,
// else each file's own name; each through CheckUploadName, a refused name
// kept only when KeepsExistingName holds and exists says yes.
base::Result<std::vector<std::string>> UploadNames(const std::vector<std::string>& name_values,
                                                   const std::vector<std::string>& file_names,
                                                   const ExistsTest& exists);

// ---- the precondition -------------------------------------------------------------
// The listing time of a catalogue file in Unix milliseconds: its backend
// modification time, else its creation time, else none.
std::optional<int64_t> ListingMtimeMillis(const model::Node& n);
// The storage's entry at path: {object or none, whether the answer is known}.
std::pair<std::optional<storage::Object>, bool> statOnStorage(const base::Context& ctx,
                                                               const StorageResolverFunc& resolver,
                                                               int64_t storage_id, std::string_view path);
// "" holds; "none": nothing catalogued and nothing the storage knows of at
// path; "<size>:<mtime ms>": the catalogued file has those figures, else
// the storage's file does; anything else fails.
bool UploadExpectHolds(const base::Context& ctx, db::NodesStore* store, const StorageResolverFunc& resolver,
                       int64_t storage_id, std::string_view path, std::string_view expect);
// 412 {"error":"the file changed on the server since it was listed",
// "code":"PRECONDITION_FAILED"}.
void WritePreconditionFailed(http::ResponseWriter& w);

// ---- quota -------------------------------------------------------------------------
// The size of the live catalogued file at path, 0 when there is none or it
// is a folder.
int64_t CatalogedFileSize(const base::Context& ctx, db::NodesStore* store, int64_t storage_id, std::string_view path);
// The one quota check of a write of new_size bytes over old_size bytes, for
// the quota owner of the context: the owner's per-file upload limit
// (quota::ErrFileTooLarge, which wraps quota::kErrExceeded), then the
// owner's quota for the growth (quota::kErrExceeded). Without a service or
// an owner nothing is refused. refused, when given, counts each refusal.
base::Status CheckWriteQuota(const base::Context& ctx, const quota::Service* quota, int64_t new_size,
                             int64_t old_size, const std::function<void(std::string_view guard)>& refused = nullptr);

}  // namespace tavmo::handlers::kit
