// The registration rows of the file tools, shared by the files that
// declare them and the server that builds its tool set from them.
#pragma once

#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"
#include "httpapi/aiadmin/aiadmin.h"
#include "lib/mcp/tools.h"
#include "httpapi/handlers/scopedops/scopedops.h"

namespace tavmo::handlers::scopedops {

class AIMCP;

// What a core tool did: its error text, or success and whether it changed
// something (and writes the audit row).
struct coreOutcome {
  std::optional<std::string> err;
  bool audit = false;
};
using coreRunFunc = coreOutcome (*)(const AIMCP& mcp, const base::Context& ctx, const mcp::Args& a,
                                    nlohmann::json& out);

struct coreToolRow {
  const char* name;
  const char* scope;  // the token scope it needs; "" none
  const char* description;
  std::span<const mcp::Field> input;
  std::span<const mcp::Field> output;
  coreRunFunc run;
};
std::span<const coreToolRow> coreToolRows();

// A door or people tool: one door operation of the core.
using doorRunFunc = base::Result<doorAnswer> (*)(const AIOps& ops, const base::Context& ctx, const mcp::Args& a);
// The id that fills the {id} of the tool's audit path.
using doorAuditIDFunc = std::string (*)(const mcp::Args& a);

struct doorToolRow {
  const char* name;
  const char* scope;
  const char* description;
  std::span<const mcp::Field> input;
  doorRunFunc run;
  doorAuditIDFunc audit_id = nullptr;
};
// The door tools, then the people tools.
std::span<const doorToolRow> doorToolRows();
// The tool's description; the tools that queue work end theirs with how
// to follow the operation.
std::string doorToolDescription(const doorToolRow& t);
// The output record of every door tool: {status, result}.
std::span<const mcp::Field> doorOutRecord();

// ctx with the plaintext consent mark when the call sets allow_plaintext.
base::Context mcpConsent(const base::Context& ctx, const mcp::Args& a);

// Whether the tool has an audit row (a REST twin that changes something).
bool isChangeTool(std::string_view tool);

// The tool's answer of a door or administration request: out {status,
// result: the JSON answer, null when empty}; an error whose text is the
// answer's (DoorErrorText) from status 400 on, or for an answer that is
// not JSON (then out stays empty).
mcp::Outcome doorToolOutcome(int status, const std::string& body, nlohmann::json& out);

// Where the caller reached the MCP door (host, TLS, forwarding header
// fields), for an administration request replayed for it.
void adminCallOrigin(const base::Context& ctx, aiadmin::Call& call);

// The query of an admin tool's "filters": one value per member, null
// members left out, numbers in plain decimal, flags as true/false, texts
// as given, lists "[a b]" and objects "map[k:v ...]"; none: no query.
base::Values adminFiltersQuery(const nlohmann::json* filters);

// An admin tool's name and input record.
struct adminToolInfo {
  std::string_view name;
  std::span<const mcp::Field> input;
};
// The description of the admin tool called name (admin_tool_texts.cpp).
std::string adminToolDescription(std::string_view name);

}  // namespace tavmo::handlers::scopedops
