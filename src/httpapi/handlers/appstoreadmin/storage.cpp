// The storage plug-in branch of the install-link routes. Storage plug-ins
// are not installed from a store's link on this server yet: a link of that
// kind is refused before anything is held or installed, and a review of
// one (none is ever opened) goes back to the open set.
#include <nlohmann/json.hpp>

#include "httpapi/handlers/appstoreadmin/appstoreadmin.h"
#include "httpapi/handlers/kit/answers.h"

namespace tavmo::handlers::appstoreadmin {
namespace {

void notYet(http::ResponseWriter& w, const http::Request& r) {
  kit::WriteError(w, r, 501, "not_implemented", {{"action", "installing a storage plugin from a store"}});
}

}  // namespace

void AppStore::storageIntent(http::ResponseWriter& w, http::Request& r, std::string_view, std::string_view,
                             const appstore::Intent&) const {
  notYet(w, r);
}

void AppStore::storageInstall(http::ResponseWriter& w, http::Request& r, appstore::Pending review) const {
  Svc->PutBack(std::move(review));
  notYet(w, r);
}

}  // namespace tavmo::handlers::appstoreadmin
