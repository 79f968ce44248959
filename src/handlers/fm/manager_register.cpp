#include "handlers/fm/manager.h"

namespace tavmo::handlers {

std::shared_ptr<Manager> NewManager(std::shared_ptr<db::Store> store, StorageResolverFunc drivers,
                                    std::shared_ptr<filebody::Resolver> bodies) {
  auto m = std::make_shared<Manager>();
  m->Store = std::move(store);
  m->StorageResolver = std::move(drivers);
  m->Body = std::move(bodies);
  return m;
}

void RegisterManager(api::HandlerSet& set, std::shared_ptr<Manager> m) {
  set.Set("Manager.List", [m](http::ResponseWriter& w, http::Request& r) { m->List(w, r); });
  set.Set("Manager.Stat", [m](http::ResponseWriter& w, http::Request& r) { m->Stat(w, r); });
  set.Set("Manager.PDF", [m](http::ResponseWriter& w, http::Request& r) { m->PDF(w, r); });
  set.Set("Manager.Read", [m](http::ResponseWriter& w, http::Request& r) { m->Read(w, r); });
}

}  // namespace tavmo::handlers
