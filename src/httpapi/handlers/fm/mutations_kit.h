// The write kit of the file manager: what every write action of POST
// /api/files/manager shares: request bodies, folder change events and the
// services writes reach (storage-error answers, destination names and the
// write gate's answers are the handler kit's).
//
// Functions here are pure over their arguments, except the package-wide
// change emitter, which is set once at start and only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include <nlohmann/json_fwd.hpp>
#include "catalogue/db/store_fwd.h"
#include "httpapi/handlers/fm/manager_access.h"
#include "lib/http/handler.h"
#include "files/ops/op.h"
#include "content/writepath/writepath.h"
#include "content/realtime/change_event.h"
#include "backends/storage/storage.h"
#include "access/writegate/writegate.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/kit/uploads.h"
#include "httpapi/handlers/kit/write_gate.h"

namespace tavmo::ops {
class Service;
}

namespace tavmo::handlers::fm {

// ---- request bodies --------------------------------------------------------------
// The JSON object a write request carries; nullopt after 400 "bad json".
std::optional<nlohmann::json> readMutationBody(http::ResponseWriter& w, http::Request& r);
// The text at key ("" when missing); nullopt when it is not text.
std::optional<std::string> mutationText(const nlohmann::json& body, std::string_view key);
// The "path" of every holder in the list at key (empty when missing);
// nullopt when it is not a list of objects with text paths.
std::optional<std::vector<std::string>> mutationPaths(const nlohmann::json& body, std::string_view key);
// An item path no action takes: empty, climbing with "..", or holding a NUL byte.
bool badItemPath(std::string_view path);

// ---- services the write side calls --------------------------------------------------
// The file-operations queue as the write actions use it.
class OpsService {
 public:
  virtual ~OpsService() = default;
  virtual base::Result<ops::Op> SubmitTo(const base::Context& ctx, std::string_view kind, int64_t storage,
                                         int64_t dest_storage, const std::vector<std::string>& sources,
                                         std::string_view dest) = 0;
};
std::shared_ptr<OpsService> OpsOver(std::shared_ptr<ops::Service> svc);

// Download restrictions: may an item be carried from one place to another
// without lifting a restriction on downloads? Filled by the download
// subsystem; without one nothing is restricted.
class DownloadLift {
 public:
  virtual ~DownloadLift() = default;
  // True when the move or copy is refused and the answer is written.
  virtual bool Refuse(http::ResponseWriter& w, const http::Request& r, int64_t from_storage, std::string_view from,
                      int64_t to_storage, std::string_view to) = 0;
};

// The download restrictions of the handler kit (refuseDownloadLift).
std::shared_ptr<DownloadLift> NewDownloadLift(std::shared_ptr<kit::ACLResolver> acl, std::shared_ptr<db::Store> store,
                                              kit::StorageResolverFunc drivers);

// End-to-end encryption questions about relocations.
class E2EPolicyService {
 public:
  virtual ~E2EPolicyService() = default;
  struct Verdict {
    bool refused = false;  // the answer is written
    bool settled = true;   // the encryption question for the rename is settled
  };
  // A rename (or same-storage relocation) that would newly encrypt
  // something may be refused.
  virtual Verdict RefuseRenameAt(http::ResponseWriter& w, const http::Request& r, storage::Driver& d,
                                 int64_t storage_id, std::string_view from, std::string_view to) = 0;
};

}  // namespace tavmo::handlers::fm
