// The MCP file server at /api/ai/mcp: the file tools over lib/mcp, thin
// calls of the scoped core acting as the token's user. Every request gets
// its own server, its tool list cut to what the request's token may use;
// a tool's failure is a tool result marked as an error whose text is the
// AI doors' code and message (ai_errors.h), never an HTTP error.
//
// The tools: the 15 core file tools, then the 16 door tools and the 10
// people tools, which hand their work to the file manager's own handlers
// (the door operations of AIOps) and answer {status, result}; and, for
// tokens that may administer, the admin tools, each one administration
// request replayed through the administration bridge.
//
// The tool set is built once; an AIMCP is read-only after start and
// shared by the request threads.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "catalogue/model/accounts.h"
#include "lib/http/handler.h"
#include "lib/mcp/server.h"
#include "lib/mcp/tools.h"
#include "signin/audit/audit.h"
#include "httpapi/aiadmin/aiadmin.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/scopedops/ai_files.h"
#include "httpapi/handlers/scopedops/scopedops.h"

namespace tavmo::handlers::scopedops {

class AIMCP {
 public:
  AIMCP();
  AIMCP(const AIMCP&) = delete;
  AIMCP& operator=(const AIMCP&) = delete;

  std::shared_ptr<AIOps> ops;
  // Resolves file_search's tag terms; without it they match nothing.
  AITagFilterFunc TagFilter;

  // Adds the admin tools, which replay administration requests through
  // admin; offered only to a token that may administer whose owner is an
  // administrator. Called once, before any request.
  void AttachAdmin(std::shared_ptr<const aiadmin::AIAdmin> admin);

  void ServeHTTP(http::ResponseWriter& w, http::Request& r) const;
  // The server for the caller in ctx with the tools its token is offered,
  // or nullopt without a signed-in user. The assistant serves it over an
  // in-memory transport.
  std::optional<mcp::Server> ServerFor(const base::Context& ctx) const;
  // Every file tool, in registration order.
  const mcp::ToolSet& Tools() const { return tools_; }

 private:
  // What a token needs for one tool, by the tool's place in the set.
  struct offerRule {
    std::string_view scope;        // "" none
    std::string_view key, level;   // a token permission level, or ""
  };
  bool offered(const model::APIToken& token, const offerRule& rule) const;

  mcp::ToolSet tools_;
  mcp::Identity identity_;
  std::vector<offerRule> rules_;
  mcp::ToolSet::Mask adminTools_;
  std::shared_ptr<const aiadmin::AIAdmin> admin_;
};

// Whether token (nullptr: none) is offered the file tool: it holds the
// tool's scope and, for the comment tools, the comments level they need.
bool FileToolOffered(const model::APIToken* token, std::string_view tool);

// The audit row of a successful change made through tool: the action of a
// POST of the tool's REST twin with id in place of its {id} (or the
// detail's own action), metadata "via" "mcp" (or "assistant" with the
// assistant's provider and model), the detail's entries and target, and
// the token stamp. Tools that change nothing write none; a failed insert
// is logged.
void MCPAuditRow(const base::Context& ctx, db::Store* store, std::string_view tool, std::string_view id,
                 const audit::AuditDetail* detail);

// The one-line text of a door answer that refused (status 400 or more).
std::string DoorErrorText(int status, std::string_view body);

void RegisterAIMCP(routes::HandlerSet& set, const std::shared_ptr<AIMCP>& mcp);

}  // namespace tavmo::handlers::scopedops
