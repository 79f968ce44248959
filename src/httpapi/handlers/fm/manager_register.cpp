#include "httpapi/handlers/fm/manager.h"
#include "catalogue/db/store.h"

#include "httpapi/handlers/fm/comments_handlers.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/fm/listing_narrow.h"
#include "httpapi/handlers/fm/services.h"

namespace tavmo::handlers::fm {

std::shared_ptr<Manager> NewManager(std::shared_ptr<db::Store> store, kit::StorageResolverFunc drivers,
                                    std::shared_ptr<filebody::Resolver> bodies) {
  auto m = std::make_shared<Manager>();
  m->Store = std::move(store);
  m->StorageResolver = std::move(drivers);
  m->Body = std::move(bodies);
  if (m->Store) m->ACL = kit::NewACL(m->Store);
  return m;
}

void RegisterManager(routes::HandlerSet& set, std::shared_ptr<Manager> m) {
  // The guards read the root the confinement middleware (or the API token)
  // gives the request, and rewrite confined callers' bodies with it.
  setCallerRootSource(confineRootOf);
  setConfineBody(confineBodyFor);
  set.Set("Manager.List", [m](http::ResponseWriter& w, http::Request& r) { m->List(w, r); });
  set.Set("Manager.Mutate", [m](http::ResponseWriter& w, http::Request& r) { m->Mutate(w, r); });
  set.Set("Manager.Stat", [m](http::ResponseWriter& w, http::Request& r) { m->Stat(w, r); });
  set.Set("Manager.PDF", [m](http::ResponseWriter& w, http::Request& r) { m->PDF(w, r); });
  set.Set("Manager.Read", [m](http::ResponseWriter& w, http::Request& r) { m->Read(w, r); });
  set.Set("Manager.ListDrafts", [m](http::ResponseWriter& w, http::Request& r) { m->ListDrafts(w, r); });
  set.Set("Manager.CountDrafts", [m](http::ResponseWriter& w, http::Request& r) { m->CountDrafts(w, r); });
  set.Set("Manager.GetDraft", [m](http::ResponseWriter& w, http::Request& r) { m->GetDraft(w, r); });
  set.Set("Manager.CreateDraft", [m](http::ResponseWriter& w, http::Request& r) { m->CreateDraft(w, r); });
  set.Set("Manager.SaveDraft", [m](http::ResponseWriter& w, http::Request& r) { m->SaveDraft(w, r); });
  set.Set("Manager.DiscardDraft", [m](http::ResponseWriter& w, http::Request& r) { m->DiscardDraft(w, r); });
  auto search = std::make_shared<NameMatchSearch>();
  set.Set("Search.MatchNames", [search](http::ResponseWriter& w, http::Request& r) { search->MatchNames(w, r); });

  auto comments = std::make_shared<Comments>();
  comments->Store = m->Store;
  comments->Service.Store = m->Store;
  comments->ACL = m->ACL;
  set.Set("Comments.List", [comments](http::ResponseWriter& w, http::Request& r) { comments->List(w, r); });
  set.Set("Comments.Create", [comments](http::ResponseWriter& w, http::Request& r) { comments->Create(w, r); });
  set.Set("Comments.Delete", [comments](http::ResponseWriter& w, http::Request& r) { comments->Delete(w, r); });

  auto self = std::make_shared<AuthSelfCheck>();
  self->Store = m->Store;
  self->ACL = m->ACL;
  set.Set("AuthSelf.CheckAccount", [self](http::ResponseWriter& w, http::Request& r) { self->CheckAccount(w, r); });
}

}  // namespace tavmo::handlers::fm
