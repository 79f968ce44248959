// /api/admin/external: the outside editors the browser opens (the office
// document server "onlyoffice" and the diagram editor "drawio"): listed
// with the advice about their addresses, changed, and tested from this
// server (and, for the document server, the way back to this server).
//
// They apply to the whole instance: the platform operator's only. Secrets
// are stored sealed and never answered; a saved secret does not follow a
// changed address (SECRET_NEEDED), and an unsaved test never signs with
// the stored secret for another address. The record is built once at
// start and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "catalogue/db/store_fwd.h"
#include "content/capability/capability.h"
#include "content/external/external.h"
#include "content/onlyoffice/reverse.h"
#include "content/onlyoffice/service.h"
#include "httpapi/routes/handler_set.h"
#include "kit/secretbox/secretbox.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::externaladmin {

inline constexpr size_t kMaxBody = 64 << 10;

class ExternalAdmin {
 public:
  std::shared_ptr<db::Store> Store;
  secretbox::Box Box;
  // The test needs it; may be absent.
  std::shared_ptr<capability::Service> Caps;
  // The live settings; their cache is dropped after a change.
  std::shared_ptr<external::Resolver> Live;
  // Which values the environment first gave: "onlyoffice", "drawio",
  // "onlyoffice.editor_lang".
  std::map<std::string, bool> EnvManaged;
  std::string PublicURL;
  bool PublicURLSet = false;
  std::string AppUIOrigin;
  std::string OfficeFrameOrigin;
  // The document server's way back to this server; absent without it.
  std::function<onlyoffice::ReverseResult(const base::Context&, const onlyoffice::Target*)> ReversePath;

  void List(http::ResponseWriter& w, http::Request& r) const;
  void Update(http::ResponseWriter& w, http::Request& r) const;
  void Test(http::ResponseWriter& w, http::Request& r) const;

 private:
  bool envManaged(const std::string& key) const;
  std::vector<external::Advisory> advisories(std::string_view name, std::string_view url, std::string_view callback,
                                             external::LookupFunc lookup) const;
};

// Whether text is empty, or an http or https address with a host.
bool HTTPAddress(std::string_view text);

// Registers "ExternalAdmin.List", ".Update" and ".Test".
void Register(routes::HandlerSet& set, std::shared_ptr<const ExternalAdmin> h);

}  // namespace tavmo::handlers::externaladmin
