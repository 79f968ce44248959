// What the group handlers share inside their package.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/accounts.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::groupsadmin {

// Whether the caller may see g: a tenant's request sees only its tenant's
// groups, every other request all of them.
bool visibleGroup(const base::Context& ctx, const model::Group& g);
// A name clash reported by the database: 409; any other failure 500.
void writeGroupStoreError(http::ResponseWriter& w, const base::Error& err);
// 500 {"error": the failure's text}.
void writeFailure(http::ResponseWriter& w, const base::Error& err);

}  // namespace tavmo::handlers::groupsadmin
