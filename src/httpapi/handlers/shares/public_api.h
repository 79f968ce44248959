// The public link API under "/api/public/": what the browser application
// shows visitors of share links and file requests (link states, folder
// entries, the PIN unlock), and the branding and texts of every public
// page. No sign-in: the token is the key, the unlock cookie opens a PIN
// link.
//
// Built once by the router and only read afterwards; safe on any request
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "catalogue/model/sharing.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/kit/app_registry.h"
#include "httpapi/handlers/kit/uploads.h"
#include "httpapi/webapp/brander.h"
#include "httpapi/webapp/public_shell.h"

namespace tavmo::db {
class Store;
}
namespace tavmo::acl {
class Resolver;
}
namespace tavmo::share {
class Service;
}
namespace tavmo::webapp {
class BrandingSource;
}

namespace tavmo::handlers::kit {
class ACLResolver;
}

namespace tavmo::handlers::shares {

class Drop;

// One interface language a running app plug-in brings.
struct UILocaleEntry {
  std::string Code;
  std::string Plugin;
  bool RTL = false;
};

class PublicAPI {
 public:
  std::shared_ptr<webapp::PageRenderer> Templates;
  std::shared_ptr<acl::Resolver> ACL;
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<share::Service> Service;
  std::shared_ptr<webapp::BrandingSource> Brand;
  // The storages' drivers, for folder entries.
  kit::StorageResolverFunc StorageResolver;
  std::shared_ptr<Drop> DropHandler;
  std::string DefaultLocale;
  // The bot check of the PIN form ("share_password") with the body's
  // answer fields; true when it refused (and answered).
  std::function<bool(http::ResponseWriter&, const http::Request&, std::string_view form, const nlohmann::json& body)>
      Gate;
  // The app plug-in services of app page links; without the registry or
  // the surface rules, app pages answer 404.
  std::shared_ptr<kit::AppRegistry> Apps;
  std::shared_ptr<kit::SurfaceRules> Surfaces;
  // Queues a file operation (kind, storage, target storage, sources,
  // target) and gives its id; absent: no page can start a job.
  std::function<base::Result<int64_t>(const base::Context&, std::string_view kind, int64_t storage,
                                      int64_t dest_storage, const std::vector<std::string>& sources,
                                      std::string_view dest)>
      SubmitAction;
  // Interface language packs of running app plug-ins: the merged texts of
  // a code (none when no running app brings it) and the list of them.
  // Absent without app plug-ins.
  std::function<std::optional<std::map<std::string, std::string>>(std::string_view code)> UILocalePack;
  std::function<std::vector<UILocaleEntry>()> UILocaleList;
  // The access sets as the handler kit asks them (the creator's rights).
  std::shared_ptr<kit::ACLResolver> kitACL;

  void Branding(http::ResponseWriter& w, http::Request& r) const;
  void UILocale(http::ResponseWriter& w, http::Request& r) const;
  void Strings(http::ResponseWriter& w, http::Request& r) const;
  void Share(http::ResponseWriter& w, http::Request& r) const;
  void SharePIN(http::ResponseWriter& w, http::Request& r) const;
  void Entries(http::ResponseWriter& w, http::Request& r) const;
  void ShareSlots(http::ResponseWriter& w, http::Request& r) const;
  void ShareBranding(http::ResponseWriter& w, http::Request& r) const;
  void DropState(http::ResponseWriter& w, http::Request& r) const;
  void DropPIN(http::ResponseWriter& w, http::Request& r) const;
  void DropUpload(http::ResponseWriter& w, http::Request& r) const;
  void DropSlots(http::ResponseWriter& w, http::Request& r) const;
  void DropBranding(http::ResponseWriter& w, http::Request& r) const;
  // POST "/event": a page event to the plug-in, the next surface or a job.
  void Event(http::ResponseWriter& w, http::Request& r) const;
  // GET "/file/{ref}": a file the page exposes.
  void File(http::ResponseWriter& w, http::Request& r) const;

  // The link of the request's token of one kind, or an answer written.
  std::optional<model::Share> loadShare(http::ResponseWriter& w, const http::Request& r, bool drop) const;
  nlohmann::ordered_json describe(const http::Request& r, const model::Share& link, bool unlocked) const;
  std::optional<kit::AppPage> loadApp(http::ResponseWriter& w, const http::Request& r) const;
  void enqueueAsCreator(http::ResponseWriter& w, const http::Request& r, const kit::AppPage& page,
                        const kit::JobRequest& job) const;
  void serveExposed(http::ResponseWriter& w, const http::Request& r, const model::Share& link,
                    std::string_view ref) const;
  nlohmann::ordered_json dropState(const http::Request& r, const model::Share& link, bool unlocked) const;

 private:
  bool multiTenant() const;
  void pin(http::ResponseWriter& w, http::Request& r, bool drop) const;
  void slots(http::ResponseWriter& w, const http::Request& r, const model::Share& link, std::string_view kind) const;
  void linkBranding(http::ResponseWriter& w, const http::Request& r, bool drop) const;
  nlohmann::ordered_json brandingOf(const http::Request& r, const webapp::BrandingConfig& b) const;
};

void RegisterPublicAPI(routes::HandlerSet& set, std::shared_ptr<PublicAPI> h);

}  // namespace tavmo::handlers::shares
