// Download restrictions on moves, copies and packing. A caller may see a
// file and still not be allowed to download it (in some folders or
// everywhere); three rules keep handlers that carry content around from
// lifting that:
//   - a copy or move may not put content where the caller could download
//     it when the caller cannot download it where it is (DownloadLift);
//   - a path may be packed into an archive only when the caller may
//     download it and the write gate lets it be named (PackSourceRefusal);
//   - every member of a streamed archive is checked, when it is read,
//     against the caller's tenant, confinement root and download right
//     (MemberRule).
//
// Without an access-set resolver nothing is restricted. The functions keep
// no state; a MemberRule caches one access set per storage under its own
// lock and may be shared by the tasks of one request.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/storages.h"
#include "catalogue/model/files.h"
#include "lib/http/handler.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/uploads.h"

namespace tavmo::handlers::kit {

// The caller's access set on a storage; "access check unavailable" when
// the storage cannot be read or no set loads.
base::Result<SetPtr> CallerSetOn(const base::Context& ctx, ACLResolver* resolver, db::StoragesStore* store,
                                 int64_t storage_id);

// Whether moving or copying the source to the destination keeps every
// download restriction: {verdict at the first path it would lift, allowed}.
struct LiftVerdict {
  PermVerdict verdict;
  bool allowed = true;
};
base::Result<LiftVerdict> DownloadLift(const base::Context& ctx, ACLResolver* resolver, db::StoragesStore* store,
                                       const StorageResolverFunc& drivers, int64_t src_storage,
                                       std::string_view src_path, int64_t dst_storage, std::string_view dst_path);
// DownloadLift answered: 500 "internal_error" (with detail) when it cannot
// tell, the verdict's own refusal, else 403 "insufficient permission: " and
// the source path. True when refused.
bool RefuseDownloadLift(http::ResponseWriter& w, const http::Request& r, ACLResolver* resolver,
                        db::StoragesStore* store, const StorageResolverFunc& drivers, int64_t src_storage,
                        std::string_view src_path, int64_t dst_storage, std::string_view dst_path);

// The refusal of packing a path, carrying the caller's verdict; its text is
// "insufficient permission".
struct PackRefusal {
  PermVerdict verdict;
  base::Error AsError() const;
};
// None when path may be packed; the write gate's error, or a PackRefusal.
base::Status PackSourceRefusal(const base::Context& ctx, ACLResolver* resolver, db::StoragesStore* store,
                               int64_t storage_id, std::string_view path);
// PackSourceRefusal answered; client_path is the path as the client wrote
// it. True when refused.
bool RefusePackSource(http::ResponseWriter& w, const http::Request& r, ACLResolver* resolver,
                      db::StoragesStore* store, int64_t storage_id, std::string_view path,
                      std::string_view client_path);

// Whether each member of an archive may be read by the caller now.
class MemberRule {
 public:
  MemberRule(ACLResolver* resolver, db::StoragesStore* store) : resolver_(resolver), store_(store) {}
  bool allows(const base::Context& ctx, int64_t storage_id, std::string_view path);

 private:
  // The storage and the caller's set on it, loaded once; a failed load
  // stays an empty pair.
  std::pair<std::optional<model::Storage>, SetPtr> load(const base::Context& ctx, int64_t storage_id);

  ACLResolver* resolver_;
  db::StoragesStore* store_;
  std::mutex mu_;
  std::map<int64_t, std::pair<std::optional<model::Storage>, SetPtr>> sets_;
};

}  // namespace tavmo::handlers::kit
