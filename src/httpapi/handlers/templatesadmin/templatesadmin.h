// The administration of mail and page templates: the catalogue with each
// template's state at the caller's scope (the installation, or the
// caller's tenant), the current and built-in texts, saving an override
// the renderer accepted under an optimistic revision, removing it, a
// preview with sample data, and a test mail to the caller's own address.
//
// The record is built once with the router and only read afterwards; the
// store, the renderer and the mail sender are safe for concurrent use.
#pragma once

#include <functional>
#include <memory>

#include "base/context.h"
#include "catalogue/db/store_fwd.h"
#include "content/templates/renderer.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::templatesadmin {

class TemplatesAdmin {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<templates::Renderer> Templates;
  // Absent: no test mail can be sent (503).
  std::shared_ptr<templates::MessageSender> Send;
  // Absent: a present sender counts as ready.
  std::function<bool(const base::Context&)> Ready;

  void List(http::ResponseWriter& w, http::Request& r) const;
  void Get(http::ResponseWriter& w, http::Request& r) const;
  void Put(http::ResponseWriter& w, http::Request& r) const;
  void Delete(http::ResponseWriter& w, http::Request& r) const;
  void Preview(http::ResponseWriter& w, http::Request& r) const;
  void TestMail(http::ResponseWriter& w, http::Request& r) const;
};

// Registers "TemplatesAdmin.List", ".Get", ".Put", ".Delete", ".Preview"
// and ".TestMail".
void Register(routes::HandlerSet& set, const std::shared_ptr<TemplatesAdmin>& h);

}  // namespace tavmo::handlers::templatesadmin
