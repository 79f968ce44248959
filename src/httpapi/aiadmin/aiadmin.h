// The administration bridge of AI clients: the administration handlers,
// reached by action name ("Users.List"), replayed in process for the admin
// tools of the MCP server, and the handler set the REST mirror under
// "/api/ai/admin" serves.
//
// The bridge acts for the API token's owner as stored and only for an
// owner whose role is "admin" when the call is made: an admin scope never
// raises anyone. A replay is one request built on the caller's context
// (its token, tenant scope and client address stay) with the owner as its
// user, a fresh audit detail, the route parameters, the query and a JSON
// body; no cookie, no authorization header and no language of its own.
// The handler runs on the caller's thread, its answer is recorded in
// memory, and a successful change writes one audit row naming the door
// "mcp".
//
// Archive and assistant routes reach their handlers when the server has
// them, else the fixed 503 answers of a server without the service.
//
// An AIAdmin is built once at start and only read afterwards; any number
// of calls may run at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/url.h"
#include "catalogue/db/areas/audit.h"
#include "catalogue/model/accounts.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"
#include "lib/http/headers.h"

namespace tavmo::audit {
class AuditDetail;
}

namespace tavmo::aiadmin {

// The refusal of a caller whose token's owner is not an administrator.
inline constexpr std::string_view kOwnerNotAdmin = "the token's owner is no longer an administrator";
// The answer of archive routes on a server without the archive service.
inline constexpr std::string_view kNoArchives = "archive settings are not available on this server";

// One administration request to replay.
struct Call {
  std::string action;  // the handler's action name
  std::string method;
  std::string path;    // the route's path below "/api/ai/admin"
  // Route parameters by name ("id", "key", "name", "storage_id", "storageID").
  std::vector<std::pair<std::string, std::string>> params;
  base::Values query;
  // The JSON body, or nullptr for a request without one.
  const nlohmann::json* body = nullptr;
  // Where the caller reached the server (host, TLS, forwarding header
  // fields), so that addresses in answers name it; never the caller's
  // credentials or language. Empty: the request names no host.
  std::string host{};
  bool tls = false;
  http::Headers header{};
};

// What the handler answered: its status (200 when it set none) and body.
struct Answer {
  int status = 200;
  std::string body;
};

class AIAdmin {
 public:
  // handlers: the server's administration handlers (copied; the bridge
  // reads its copy only). store: where replayed changes are audited; null
  // leaves them unaudited. demo: a public demonstration, whose bridge
  // refuses every change.
  AIAdmin(routes::HandlerSet handlers, std::shared_ptr<db::AuditStore> store, bool demo);

  // The handler set the mirror serves and calls are replayed on: the
  // server's, with the archive and assistant actions it lacks answering
  // the 503 of a server without the service. It shares the record of
  // asked actions with the set the bridge was given.
  const routes::HandlerSet& Handlers() const { return set_; }

  // Replays call for principal (the token's owner in ctx). A principal
  // that is absent or not an administrator gets 403 {"error":
  // kOwnerNotAdmin}; on a demonstration a change gets the demonstration
  // refusal; a target the URL parser refuses or a body that cannot be
  // encoded gets 400 {"error": ...}. None of those runs a handler or
  // writes a row.
  Answer Invoke(const base::Context& ctx, const model::User* principal, const Call& call) const;

 private:
  void auditInvoke(const base::Context& ctx, const model::User& principal, const Call& call, int status,
                   const audit::AuditDetail* detail) const;

  routes::HandlerSet set_;
  std::shared_ptr<db::AuditStore> store_;
  bool demo_;
};

// Whether the bridge acts for owner: an account whose role is "admin".
bool AdmitsOwner(const model::User* owner);

}  // namespace tavmo::aiadmin
