// What the trash endpoints' files share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "catalogue/model/files.h"
#include "files/trash/service.h"
#include "kit/tenant/tenant.h"
#include "lib/http/handler.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/trash/trash.h"

namespace tavmo::handlers::trash {

// Which trash entries the caller may see.
struct Trash::keepRule {
  int64_t user = 0;
  std::optional<tenant::Scope> scope;
  std::optional<filekit::ConfineRoot> root;
  std::optional<filekit::ACLByName> acl;

  bool keep(const tavmo::trash::TrashEntry& e);
};
Trash::keepRule trashListKeep(const base::Context& ctx, db::Store* store, kit::ACLResolver* acl);

// A trashed row as a listing entry (without the caller's marks).
tavmo::trash::TrashEntry trashEntryOf(const model::Node& n, std::string_view storage_name);

// The reason code of a refusal status.
std::string trashReasonOf(int status);
// The error says the entry is not (or no longer) in the trash.
bool trashGone(const base::Error& err);

// A mutation context detached from the request (two hours at most),
// released when the scope ends.
struct trashMutation {
  explicit trashMutation(const base::Context& ctx);
  ~trashMutation() { cancel(); }
  trashMutation(const trashMutation&) = delete;
  trashMutation& operator=(const trashMutation&) = delete;
  base::Context ctx;
  base::CancelFunc cancel;
};

// "trash entry not found" with 404.
void trashNotFound(http::ResponseWriter& w);

}  // namespace tavmo::handlers::trash
