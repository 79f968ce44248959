// The document server's HTTP face: the editor configuration, the
// diagnosis of a blank editor and a person's answer when a document changed
// under an editing session (for the signed-in browser), the fetch endpoint
// the document server downloads documents, probes and conversion inputs
// through (signed links only) and its save callback (a signed token only),
// and the editor frame page.
//
// Built once at start; its fields are set before the first request and
// only read afterwards, so requests share it from many threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backends/storage/storage.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/files.h"
#include "content/filebody/filebody.h"
#include "content/onlyoffice/service.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

namespace tavmo::handlers {

inline const base::Sentinel kErrEmptyPath{"empty path"};
inline const base::Sentinel kErrNoStorages{"no storages"};
inline const base::Sentinel kErrNodeNotFound{"not found"};

class OnlyOffice {
 public:
  std::shared_ptr<onlyoffice::Service> Service;
  std::shared_ptr<db::Store> Store;
  std::function<base::Result<storage::DriverPtr>(int64_t storage_id)> StorageResolver;
  // Empty while access control is off: every access test passes.
  std::shared_ptr<kit::ACLResolver> ACL;
  std::shared_ptr<filebody::Resolver> Body;
  // Where browsers load the editor frame page; empty: the editor script
  // runs in the page itself.
  std::string FrameURL;

  void Config(http::ResponseWriter& w, http::Request& r);
  void Diagnose(http::ResponseWriter& w, http::Request& r);
  void Session(http::ResponseWriter& w, http::Request& r);
  void Fetch(http::ResponseWriter& w, http::Request& r);
  void Callback(http::ResponseWriter& w, http::Request& r);
  void Frame(http::ResponseWriter& w, http::Request& r);

  // A storage path on the wire ("Name://path/inside"): the live node at the
  // cleaned path of the named storage. An empty name is the first enabled
  // storage; a name no storage has finds nothing.
  base::Result<model::Node> resolveNodeByPath(const base::Context& ctx, std::string_view wire) const;
  // Whether the caller may see the node at all: a live node, on a storage
  // of the caller's tenant, inside the caller's confinement root, not in
  // another person's drafts.
  bool nodeVisible(const base::Context& ctx, const model::Node& node) const;

 private:
  struct opened;
  struct fetchRefusal;
  bool enabled(http::ResponseWriter& w, const http::Request& r) const;
  bool mayRead(const base::Context& ctx, const model::Node& node) const;
  bool may(const base::Context& ctx, const model::Node& node, std::string_view permission) const;
  void fetchFailed(int64_t node, int64_t storage, int status, std::string_view code, std::string_view reason,
                   const base::Error* cause, bool create) const;
  base::Result<opened> openForDocumentServer(const base::Context& ctx, int64_t node_id, fetchRefusal& refusal) const;
  void serveToDocumentServer(http::ResponseWriter& w, const base::Context& ctx, opened& o, std::string_view head);
  void fetchForPurpose(http::ResponseWriter& w, http::Request& r, int64_t node, int64_t exp, const std::string& purpose);
  void fetchOffered(http::ResponseWriter& w, http::Request& r);
  void fetchProbe(http::ResponseWriter& w, http::Request& r);
};

// The address of the editor frame page: the office frame origin and
// "/tavmo-frame/editor"; else the app-interface origin, the base path and
// "/_appui/_onlyoffice/editor"; else empty.
std::string OfficeFrameURL(std::string_view frame_origin, std::string_view app_ui_origin, std::string_view base_path);

// Registers "OnlyOffice.Config", ".Diagnose", ".Session", ".Fetch",
// ".Callback" and ".Frame".
void RegisterOnlyOffice(routes::HandlerSet& set, std::shared_ptr<OnlyOffice> h);

}  // namespace tavmo::handlers
