// Small services the handlers share: checking stored image references,
// handing written files to the antivirus scanner, making the catalogue row
// of an uncatalogued file on demand, and the live check of the account
// forms.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "httpapi/handlers/fm/manager.h"
#include "lib/http/handler.h"
#include "content/writepath/writepath.h"

namespace tavmo::handlers::fm {

// The antivirus hooks (the server binds them to the scan jobs); absent
// hooks mean scanning is off.
using ScanHook = std::function<void(const base::Context&, const model::Node&)>;
void setAntivirusHooks(ScanHook scan, ScanHook after_save);
void EnqueueAntivirusScan(const base::Context& ctx, const model::Node* node);
void enqueueAntivirusScanAfterSave(const base::Context& ctx, const model::Node* node);

// The live row at path, recorded from the storage first when the catalogue
// has none yet.
base::Result<model::Node> CatalogueOnDemand(const base::Context& ctx, db::Store* store,
                                            const kit::StorageResolverFunc& drivers, writepath::Syncer* writer,
                                            int64_t storage_id, std::string_view path);

// POST /api/auth/account/check.
class AuthSelfCheck {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<kit::ACLResolver> ACL;
  // Whether the caller may administer (an API token must allow it too);
  // the role alone when unset.
  std::function<bool(const base::Context&)> MayAdminister;

  void CheckAccount(http::ResponseWriter& w, http::Request& r);
};

}  // namespace tavmo::handlers::fm
