// The file association service as the server wires it: built when the app
// registry exists, its engine apps taken from the registry, its tests from
// the thumbnail pipeline and the document server; and the adapters that
// give its chains to the thumbnail pipeline and the office back ends.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/context.h"
#include "content/assoc/service.h"
#include "content/thumb/thumbnailer.h"
#include "httpapi/routes/handler_set.h"
#include "server/office_backends.h"

namespace tavmo::db {
class Store;
}
namespace tavmo::onlyoffice {
class Service;
}

namespace tavmo::server {

// The service over the catalogue and the system clock, with the
// registry's apps as its source and the built-in drawer's test; none
// without a registry.
std::shared_ptr<assoc::Service> NewAssoc(std::shared_ptr<db::Store> store,
                                         std::shared_ptr<const assoc::EngineSource> apps);
// The document server's tests: it opens and runs engine work while it is
// enabled; it draws thumbnails of office documents while an office back
// end (drawer) is usable. ds and drawer may be null.
void AttachOfficeTests(assoc::Service& svc, std::shared_ptr<onlyoffice::Service> ds,
                       std::shared_ptr<thumb::OfficeDrawer> drawer);
// The engine chain of office work, for the office back ends.
std::function<std::vector<engineHandler>(const base::Context&)> OfficeEngineChain(
    std::shared_ptr<const assoc::Service> svc);
// The thumbnail pipeline's app seam: chains from the service; drawings and
// limits from draws, the apps' thumbnail runtime (none while apps are off).
std::shared_ptr<thumb::AppThumbs> AssocThumbs(std::shared_ptr<const assoc::Service> svc,
                                              std::shared_ptr<thumb::AppThumbs> draws);

// The file types administration over the service (null while apps are
// off) and the office back ends' states (office may be null).
void WireFileTypes(routes::HandlerSet& set, std::shared_ptr<assoc::Service> svc, bool demo,
                   std::shared_ptr<officeBackends> office);

}  // namespace tavmo::server
