// The route door: the visit handler behind the short-link middlewares. It
// bounds the visits running at once, refuses clients that ask too often or
// keep guessing, decides whether a visit counts, asks the app's route
// export what the address means and answers with a redirect, the app's
// page or one of its own pages. Pages are drawn from the page templates,
// cached with their gzip form and served compressed when the client takes
// it.
//
// Built once by the server, only when it has an app plug-in registry;
// Serve is safe for concurrent use (the limiters, caches and the drawing
// set guard themselves).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "kit/memcache/memcache.h"
#include "lib/http/handler.h"
#include "httpapi/handlers/kit/app_registry.h"
#include "httpapi/shortlink/shortlink.h"
#include "httpapi/tenanturl/tenanturl.h"
#include "httpapi/webapp/public_shell.h"

namespace tavmo::db {
class Store;
}

namespace tavmo::handlers::shortlinks {

inline constexpr int kRouteDoorSlots = 256;

// A page as drawn, with its gzip form (empty when compression failed).
struct drawnPage {
  std::string body;
  std::string gz;
  base::Time at;
  uint64_t gen = 0;
};

// The tenant owning a request host.
struct hostTenant {
  int64_t id = 0;
  bool super = false;
  bool found = false;
};

class RouteDoor {
 public:
  std::shared_ptr<kit::AppRegistry> Registry;
  std::shared_ptr<db::Store> Store;
  tenanturl::Resolver Tenants;
  bool MultiTenant = false;
  shortlink::MissLimiter Misses;
  shortlink::RateLimiter Hits;
  shortlink::Dedupe Dedupe;
  // The page templates; the built-in ones when absent.
  std::shared_ptr<webapp::PageRenderer> Templates;

  void Serve(http::ResponseWriter& w, http::Request& r, const shortlink::Visit& v);
  // Serve as the middlewares' visit handler; the door must outlive it.
  shortlink::VisitHandler Handler();

 private:
  friend std::shared_ptr<RouteDoor> NewRouteDoor(std::shared_ptr<kit::AppRegistry>, std::shared_ptr<db::Store>,
                                                 tenanturl::Resolver, bool);
  struct ownPage;
  hostTenant tenantOfHost(const http::Request& r);
  void writeOwn(http::ResponseWriter& w, const http::Request& r, const webapp::TemplateTarget& target,
                std::string_view code);
  void writeAppPage(http::ResponseWriter& w, const http::Request& r, const webapp::TemplateTarget& target,
                    const kit::RoutePage& page);
  void writePage(http::ResponseWriter& w, const http::Request& r, int status, std::string_view title,
                 const std::string& key, const std::function<base::Result<std::string>()>& draw);
  base::Result<drawnPage> cachedPage(const std::string& key, const std::function<base::Result<std::string>()>& draw);
  webapp::PageRenderer* renderer();

  std::atomic<int> busy_{0};
  memcache::Cache<std::string, drawnPage> pages_;
  std::mutex drawingMu_;
  std::set<std::string> drawing_;
  memcache::Cache<std::string, hostTenant> hosts_;
  std::shared_ptr<webapp::PageRenderer> builtin_;
};

// A door with 256 visit slots, 120 requests per client a minute, a fresh
// miss limiter and de-duplication, and its two caches.
std::shared_ptr<RouteDoor> NewRouteDoor(std::shared_ptr<kit::AppRegistry> registry, std::shared_ptr<db::Store> store,
                                        tenanturl::Resolver tenants, bool multi_tenant);

// Whether an Accept-Encoding header takes gzip.
bool acceptsGzip(std::string_view accept_encoding);
// The first 8 bytes, big-endian, of the SHA-256 of app, id and code.
uint64_t visitKey(std::string_view app, int64_t base_id, std::string_view code);

}  // namespace tavmo::handlers::shortlinks
