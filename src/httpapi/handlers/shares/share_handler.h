// The share handler: the share-link endpoints of the JSON API (create, list
// and revoke links of catalogued files and folders, the public metadata of
// a link) and the server-rendered road of "/s/{token}" (PIN form, unlock
// cookie, bot check, download cap, streamed or redirected download).
//
// One record is built with the router and its fields are set before the
// first request; its operations then run on many request threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "catalogue/model/files.h"
#include "catalogue/model/sharing.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/kit/app_registry.h"
#include "httpapi/handlers/kit/uploads.h"
#include "httpapi/tenanturl/tenanturl.h"
#include "httpapi/webapp/public_shell.h"

namespace tavmo::db {
class Store;
}
namespace tavmo::storage {
class Driver;
class Presigner;
}
namespace tavmo::acl {
class Resolver;
}
namespace tavmo::share {
class Service;
}
namespace tavmo::filebody {
class Resolver;
}
namespace tavmo::search {
class Index;
}
namespace tavmo::thumb {
class Pipeline;
}
namespace tavmo::webapp {
class BrandingSource;
}
namespace tavmo::sharezip {
class Cache;
}

namespace tavmo::handlers::kit {
class ACLResolver;
struct PublicPage;
}

namespace tavmo::handlers::shares {

class Share {
 public:
  std::shared_ptr<webapp::PageRenderer> Templates;
  // Whether the bot check guards a form ("share_password"); none: never.
  std::function<bool(const base::Context&, std::string_view form)> CaptchaProtected;
  std::shared_ptr<share::Service> Service;
  std::shared_ptr<db::Store> Store;
  kit::StorageResolverFunc StorageResolver;
  std::string PublicURL;
  std::shared_ptr<acl::Resolver> ACL;
  std::shared_ptr<webapp::BrandingSource> Branding;
  std::shared_ptr<thumb::Pipeline> Thumbs;
  std::string DefaultLocale;
  std::shared_ptr<filebody::Resolver> Body;
  tenanturl::Resolver Tenants;
  http::Handler Shell;
  std::shared_ptr<search::Index> Index;
  // The app plug-in registry; may be absent.
  std::shared_ptr<kit::AppRegistry> Apps;
  // Finished folder archives; absent or disabled: folders stream.
  std::shared_ptr<sharezip::Cache> ZipCache;
  // The thumbnail pipeline's folder of ready thumbnails ("<node id>.jpg").
  std::string ThumbDir;

  // The access resolver as the handler kit asks it (set by AttachACL).
  std::shared_ptr<kit::ACLResolver> kitACL;

  void AttachACL(std::shared_ptr<acl::Resolver> access);

  void HandleCreate(http::ResponseWriter& w, http::Request& r) const;
  void HandleList(http::ResponseWriter& w, http::Request& r) const;
  void HandleDelete(http::ResponseWriter& w, http::Request& r) const;
  void HandleMetadata(http::ResponseWriter& w, http::Request& r) const;
  void HandleDownload(http::ResponseWriter& w, http::Request& r) const;
  // A file below a shared folder, "/s/{token}/f/*".
  void HandleBrowseFile(http::ResponseWriter& w, http::Request& r) const;
  // A folder inside a shared folder, "/s/{token}/<path>": the application's
  // page for a browser, else the link's server page of that folder.
  void HandleFolderPage(http::ResponseWriter& w, http::Request& r) const;

  // The public address of this request, then "/s/" or "/d/" and the token.
  std::string linkURL(const http::Request& r, const model::Share& link) const;
  base::Result<int64_t> resolveNodeIDFromPath(const base::Context& ctx, std::string_view text) const;
  std::optional<model::Node> catalogueForShare(const http::Request& r, std::string_view text) const;
  base::Status ShareRevokeRefusal(const base::Context& ctx, const model::Share& link) const;

  void renderPINForm(http::ResponseWriter& w, const http::Request& r, const model::Share& link,
                     std::string_view token, std::string_view error_key) const;
  void renderUnlockedPage(http::ResponseWriter& w, const http::Request& r, const model::Share& link,
                          std::string_view token, std::string_view pin) const;
  void renderErrorPage(http::ResponseWriter& w, const http::Request& r, int status, std::string_view key) const;
  bool claimDownload(http::ResponseWriter& w, const http::Request& r, int64_t link_id) const;
  void warmFolderThumbs(const model::Node& node) const;
  // The folder road.
  void renderFolderBrowse(const base::Context& ctx, http::ResponseWriter& w, const http::Request& r,
                          storage::Driver& drv, const model::Node& folder, const model::Share& link,
                          std::string_view pin) const;
  // The page of an app link for visitors without JavaScript: its title and
  // the files it exposes.
  void renderAppPage(http::ResponseWriter& w, const http::Request& r, std::string_view token,
                     const model::Share& link) const;
  bool serveSharedThumb(http::ResponseWriter& w, const http::Request& r, int64_t storage_id, std::string_view path,
                        int64_t size) const;
  void serveFolderZip(const base::Context& ctx, http::ResponseWriter& w, const http::Request& r,
                      const std::shared_ptr<storage::Driver>& drv, const model::Node& folder, const model::Share& link,
                      const std::function<bool(std::string_view)>& keep, std::string_view pin) const;
  base::Status streamFolderZip(const base::Context& ctx, http::ResponseWriter& w, storage::Driver& drv,
                               int64_t storage_id, std::string_view folder, std::string_view name,
                               const std::function<bool(std::string_view)>& keep) const;
  base::Status serveZipFile(http::ResponseWriter& w, const std::filesystem::path& archive,
                            std::string_view name) const;
  void renderZipWaitPage(http::ResponseWriter& w, const http::Request& r, const model::Share* link,
                         std::string_view name, std::string_view pin) const;
  // Tells the app plug-in of link that the link ended (reason: "revoked").
  void appLinkEnded(const base::Context& ctx, const model::Share& link, std::string_view reason) const;
  void setUnlockCookie(http::ResponseWriter& w, const http::Request& r, std::string_view token) const;
  webapp::PageRenderer* pages() const;
};

std::shared_ptr<Share> NewShare(std::shared_ptr<share::Service> svc, std::shared_ptr<db::Store> store,
                                kit::StorageResolverFunc drivers, std::string_view public_url);
void RegisterShare(routes::HandlerSet& set, std::shared_ptr<Share> h);

// Who may revoke link: its creator or an administrator, within the caller's
// tenant storages and confinement root ("share not found" outside them,
// "forbidden: not your share" otherwise).
base::Status ShareRevokeRefusal(const base::Context& ctx, db::Store* store, const model::Share& link);

// The texts and chrome of a public page as template variables, and one
// text of it (the key itself when missing).
nlohmann::json PublicPageVars(const kit::PublicPage& p);
std::string PublicPageText(const kit::PublicPage& p, const std::string& key);
// The public error page of key ("err_<key>_title", "err_<key>_body").
void RenderPublicError(http::ResponseWriter& w, const http::Request& r, webapp::PageRenderer* pages,
                       webapp::BrandingSource* branding, std::string_view default_locale, int status,
                       std::string_view key);
// The PIN form posting to action, for a link of kind ("share",
// "file_request"); 401 with the error key's text when one is given.
void renderPINPage(http::ResponseWriter& w, const http::Request& r, webapp::PageRenderer* pages,
                   webapp::BrandingSource* branding, std::string_view default_locale, int64_t tenant,
                   std::string_view action, std::string_view kind, std::string_view error_key);

// A sub-path of a shared folder cleaned, "" for its top; none when it
// would leave the folder or names the server's bookkeeping.
std::optional<std::string> cleanShareRel(std::string_view text);
// Each "/"-separated segment escaped for a URL path.
std::string escapePathSegments(std::string_view path);

// The first non-empty of the "pin" query value, the X-Tavmo-Pin header and
// (POST) the "pin" form field.
std::string extractPIN(http::Request& r);
// The base path, "/s/" and the token cleaned as a path.
std::string shareURLPath(const http::Request& r, std::string_view token);
// A presigned address of node valid for 5 minutes, carrying the disposition
// when the driver can presign with one.
base::Result<std::string> presignShareDownload(const base::Context& ctx, storage::Driver& drv,
                                               storage::Presigner& presigner, const model::Node& node,
                                               std::string_view disposition);
// An https address with a host and no user information.
bool redirectableDownload(std::string_view address);
// The curl and PowerShell lines that download a link (a folder as its zip);
// none for an empty address.
std::optional<nlohmann::ordered_json> DownloadCommandFor(std::string_view url, std::string_view pin,
                                                        std::string_view name, bool folder);
// 400 "pin_length" with pin_min, pin_max and the message.
void writePINLengthRefusal(http::ResponseWriter& w, const http::Request& r);

}  // namespace tavmo::handlers::shares
