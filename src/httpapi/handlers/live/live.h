// The realtime socket: POST /api/files/ws-ticket mints a one-shot ticket
// for any authenticated caller, and GET /api/ws upgrades to a WebSocket
// (with that ticket, or with the caller's own session or token from the
// server's own origin). Each socket is one Client of the realtime hub: it
// subscribes to the folder its page shows, sets its focus, watches trees
// and pings; the hub pushes changes, presence, tree changes and notices.
//
// A socket holds no thread: it is read and written on the event loop that
// read its upgrade, pings and focus changes are answered there, and the
// messages that read the catalogue (subscribe, watch) go in turn to a
// pool of four workers (reading pauses while 8 of one socket wait); its
// writer drains the hub's 32-message queue as the hub fills it. One sweep every SweepEvery (30
// seconds unless configured) closes, with 1008, the sockets whose account
// may no longer act and those opened under a session that has ended (a
// sign-out on any server, or its expiry); its thread starts with the first
// socket. At most 64
// sockets per account and MaxSockets in all are open; beyond, the upgrade
// is answered 503 before switching protocols.
//
// Thread safety: the record is filled once by the router; its socket
// registry has its own lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "content/realtime/hub.h"
#include "content/realtime/oneshot.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/handlers/kit/presence.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/tenanturl/tenanturl.h"
#include "lib/http/handler.h"

namespace tavmo::http {
class WorkerPool;
}  // namespace tavmo::http

namespace tavmo::handlers::live {

// The sync worker's lazy catalogue, as the socket needs it.
class LazySubtrees {
 public:
  virtual ~LazySubtrees() = default;
  virtual void CatalogueSubtree(int64_t storage_id, std::string_view folder) = 0;
};

class WS : public std::enable_shared_from_this<WS> {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<kit::ACLResolver> ACL;  // none: every folder open
  std::shared_ptr<realtime::Hub> Hub;     // none: "realtime unavailable"
  std::shared_ptr<realtime::TicketStore> Tickets;
  std::string PublicURL;
  bool PublicURLSet = false;
  tenanturl::Resolver Tenants;
  bool MultiTenant = false;
  std::shared_ptr<LazySubtrees> Lazy;
  int MaxSockets = 4096;
  int MaxPerAccount = 64;
  std::chrono::milliseconds SweepEvery = std::chrono::seconds(30);

  WS();
  ~WS();
  WS(const WS&) = delete;
  WS& operator=(const WS&) = delete;

  void Ticket(http::ResponseWriter& w, http::Request& r);
  void Handle(http::ResponseWriter& w, http::Request& r);
  // The absolute WebSocket URL of path for this request.
  std::string socketURL(const http::Request& r, std::string_view path) const;
  // Ends the account sweep; open sockets end with their connections.
  void Stop();

  struct socket;

 private:
  struct resolved {
    int64_t storageID = 0;
    std::string folder;
  };
  // On the socket's event loop: false pauses reading.
  bool onMessage(const std::shared_ptr<socket>& s, std::string_view data);
  // On a worker: the socket's waiting messages, then its end if it ended.
  void work(const std::shared_ptr<socket>& s);
  void finish(const std::shared_ptr<socket>& s);
  void handleClientMessage(socket& s, const base::Context& ctx, const nlohmann::json& m);
  void handleSubscribe(socket& s, const base::Context& ctx, const std::string& path);
  void handleWatch(socket& s, const base::Context& ctx, const std::vector<std::string>& paths);
  std::variant<resolved, std::string> resolveRoom(const realtime::Client& c, const base::Context& ctx,
                                                  const std::string& path) const;
  bool admit(socket* s, int64_t user);
  void release(socket* s);
  void sweep();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<socket*, int64_t> open_;
  std::map<int64_t, int> perAccount_;
  int closedSinceTrim_ = 0;
  bool stopping_ = false;
  bool sweeping_ = false;
  std::thread sweeper_;
  std::shared_ptr<http::WorkerPool> workers_;
};

std::shared_ptr<WS> NewWS(std::shared_ptr<db::Store> store, std::shared_ptr<kit::ACLResolver> acl,
                          std::shared_ptr<realtime::Hub> hub, std::shared_ptr<realtime::TicketStore> tickets,
                          std::string public_url);

// Registers WS.Ticket and WS.Handle.
void RegisterWS(routes::HandlerSet& set, const std::shared_ptr<WS>& ws);

}  // namespace tavmo::handlers::live
