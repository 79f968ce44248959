// File requests: public links through which people without an account send
// files into one folder, never seeing what it holds. The pages at
// "/d/{token}" (uploader page, PIN form, error pages) and the upload, which
// the public link API shares. Every check of the link, its PIN, its caps
// and the disk runs before a file part is read; parts are spooled to files,
// never held in memory, and the body is cut at what the link allows.
//
// One Drop is built at start, filled by the router and only read
// afterwards; its limiter locks itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/model/sharing.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/kit/ip_limiter.h"
#include "httpapi/tenanturl/tenanturl.h"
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
namespace tavmo::notify {
class Service;
}
namespace tavmo::callerfs {
struct Services;
}
namespace tavmo::webapp {
class BrandingSource;
}

namespace tavmo::handlers::shares {

// The settings of a file request ("drop_settings").
struct DropSettings {
  int64_t max_files = 20;
  int64_t max_file_size_mb = 500;
  std::optional<std::vector<std::string>> allowed_ext;  // none: any type
  bool ask_name = true;
};
DropSettings ParseDropSettings(const std::optional<std::string>& text);
// Trimmed, one leading "." dropped, lower-cased; empty entries dropped.
std::vector<std::string> normalizeExts(const std::vector<std::string>& in);
// Whether the extension of name's last element is in the list.
bool extAllowed(std::string_view name, const std::vector<std::string>& list);
// The uploader's name as part of a folder name: letters, digits, marks,
// space, "-" and "_", trimmed, at most 40 characters.
std::string sanitizeSubName(std::string_view raw);

inline constexpr int kDropNameMax = 40;

class Drop {
 public:
  std::shared_ptr<webapp::PageRenderer> Templates;
  std::shared_ptr<acl::Resolver> ACL;
  std::shared_ptr<db::Store> Store;
  // The caller's file system the submissions are written through, as the
  // link's creator.
  std::shared_ptr<const callerfs::Services> Layer;
  std::shared_ptr<share::Service> Service;
  std::shared_ptr<notify::Service> Notify;
  std::string PublicURL;
  std::shared_ptr<webapp::BrandingSource> Branding;
  std::string DefaultLocale;
  tenanturl::Resolver Tenants;
  http::Handler Shell;
  // Whether the bot check guards a form; none: never.
  std::function<bool(const base::Context&, std::string_view form)> CaptchaProtected;
  // The bot check of an upload; true when it refused (and answered).
  std::function<bool(http::ResponseWriter&, const http::Request&, std::string_view token)> GateUpload;
  // Where file parts are spooled; the system's temporary folder when empty.
  std::string SpoolDir;

  void Page(http::ResponseWriter& w, http::Request& r) const;
  void Upload(http::ResponseWriter& w, http::Request& r) const;
  void handleDrop(http::ResponseWriter& w, http::Request& r, std::string_view token) const;

  // Uploads per client key: 40 an hour.
  mutable kit::IPLimiter limiter{std::chrono::hours(1), 40};

 private:
  webapp::PageRenderer* pages() const;
  void renderUploader(http::ResponseWriter& w, const http::Request& r, const model::Share& link,
                      std::string_view pin) const;
};

std::shared_ptr<Drop> NewDrop(std::shared_ptr<db::Store> store, std::shared_ptr<const callerfs::Services> layer,
                              std::shared_ptr<share::Service> svc, std::shared_ptr<notify::Service> notify,
                              std::string_view public_url);
void RegisterDrop(routes::HandlerSet& set, std::shared_ptr<Drop> h);

}  // namespace tavmo::handlers::shares
