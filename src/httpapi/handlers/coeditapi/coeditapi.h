// The co-editing HTTP API and socket: what an app's editor page calls
// around a co-editing session (join, append, lease, key, ticket, leave,
// blobs), the WebSocket that carries the session's log and the other
// members' cursor frames to the page, and the two calls that tie an app
// editor's save to its session.
//
// Every route first asks the app plug-in side (CoEditApps): which app and
// view the route names, what the app was granted, where a path leads and
// whether the caller may open and write it. Without an app side, or
// without a relay, every route answers 503 "coedit_off".
//
// Thread safety: the record is filled once by the router; the relay and
// the ticket store have their own locks.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "base/context.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/sharing.h"
#include "content/coedit/coedit.h"
#include "content/realtime/oneshot.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/socket_url.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

namespace tavmo::storage {
class Driver;
}

namespace tavmo::handlers {

// Grants an app needs or uses here.
inline constexpr std::string_view kGrantCoEdit = "files:co-edit";
inline constexpr std::string_view kGrantRead = "files:read";
inline constexpr std::string_view kGrantWrite = "files:write";

// An app and one of its views, as the app side knows them.
struct CoEditApp {
  std::string Name;
  std::string Version;       // the manifest's version
  std::string BundleSHA256;  // the manifest's ui bundle digest; may be empty
  // Grants the app holds; "files:co-edit" when its co_edit block sets open.
  std::set<std::string, std::less<>> Grants;
  bool Holds(std::string_view g) const { return Grants.contains(g); }
};

// A refusal the app side decided; written as the coded error envelope,
// or, when Bare, as {"error": Code} alone.
struct CoEditRefusal {
  int Status = 500;
  std::string Code;
  std::string Said;  // message key under "server.error."; empty: the code's own text
  srvtext::Vars Vars;
  bool Bare = false;
};

// The file a join opens, as the app side found it (steps from the path to
// the file's metadata).
struct CoEditOpening {
  int64_t StorageID = 0;
  std::string Path;
  std::string KeyMode;  // coedit::kModeServer or kModeFolder
  // The storage is writable, the caller's token allows "write" and the
  // caller's rights allow files.modify on the path.
  bool MayWrite = false;
  int64_t Size = 0;
  base::Time Mtime;
  std::string ETag;
};

// The app plug-in side of co-editing. Implementations must be safe for
// concurrent use.
class CoEditApps {
 public:
  virtual ~CoEditApps() = default;
  // The app named by plugin and its view, when the caller may use it.
  virtual std::variant<CoEditApp, CoEditRefusal> App(http::Request& r, std::string_view plugin,
                                                     std::string_view view) = 0;
  // Resolves path (trimmed, not empty) for the caller and checks that the
  // file may be opened by this view: the storage, confinement, read
  // access, end-to-end protection (e2e as the page asked), the driver, the
  // file associations, the file's metadata and the view's file kinds.
  virtual std::variant<CoEditOpening, CoEditRefusal> Open(http::Request& r, const CoEditApp& app,
                                                         std::string_view view, std::string_view path,
                                                         bool e2e) = 0;
  // Whether user still reaches the session's file: the storage exists and
  // is enabled, the account may act and reaches the storage, it has read
  // access to the path, and, when can_edit, the storage is writable and
  // the account may perform files.modify there.
  virtual bool StillAllowed(const base::Context& ctx, const model::User& user, const model::CoEditSession& s,
                            bool can_edit) = 0;
};

// What a co-editing socket ticket stands for.
struct coeditTicket {
  std::string SID;
  std::string Client;
  int64_t UserID = 0;
  bool CanEdit = false;
};

// What a save hold found.
struct CoEditHold {
  bool Holds = false;
  bool Unchanged = false;
  std::string SavedTo;
};

class CoEdit {
 public:
  std::shared_ptr<CoEditApps> Apps;  // none: co-editing is off
  std::shared_ptr<coedit::Relay> Relay;
  std::shared_ptr<db::Store> Store;  // audit entries and socket accounts
  std::optional<kit::SocketAddress> SocketAt;  // none: the socket path alone
  bool MultiTenant = false;                    // sockets act in their account's tenant
  std::shared_ptr<realtime::OneShot<coeditTicket>> tickets = std::make_shared<realtime::OneShot<coeditTicket>>();
  // The re-check of a socket member's rights.
  base::Duration RecheckEvery = base::seconds(15);

  void Join(http::ResponseWriter& w, http::Request& r);
  void Append(http::ResponseWriter& w, http::Request& r);
  void Lease(http::ResponseWriter& w, http::Request& r);
  void Key(http::ResponseWriter& w, http::Request& r);
  void Ticket(http::ResponseWriter& w, http::Request& r);
  void Leave(http::ResponseWriter& w, http::Request& r);
  void PutBlob(http::ResponseWriter& w, http::Request& r);
  void GetBlob(http::ResponseWriter& w, http::Request& r);
  void Socket(http::ResponseWriter& w, http::Request& r);

  // An app editor's save: whether it belongs to a live session of this
  // app (query coedit, client, token), whether the session's file is
  // unchanged, and where the session's saves now go.
  CoEditHold coeditSaveHolds(http::Request& r, const CoEditApp& app, storage::Driver& driver, int64_t storage_id,
                             std::string_view path);
  // After a successful save write: records it in the session's log (query
  // through). Never fails the save; a refusal is logged.
  void coeditSaved(http::Request& r, const CoEditApp& app, storage::Driver& driver, int64_t storage_id,
                   std::string_view requested, std::string_view written);

  // The socket address for this request.
  std::string socketURL(const http::Request& r) const;
};

// The build of an app: its version, and "+" and the first 16 hex digits
// of its bundle digest when it has one.
std::string coeditBuild(const CoEditApp& app);
// "size:mtime-ns:etag".
std::string coeditSig(int64_t size, base::Time mtime, std::string_view etag);
// The owner id of a person on a document: 32 hex digits.
std::string coeditOwner(std::string_view person, std::string_view doc);

// Registers the nine CoEdit actions.
void RegisterCoEdit(routes::HandlerSet& set, const std::shared_ptr<CoEdit>& h);

}  // namespace tavmo::handlers
