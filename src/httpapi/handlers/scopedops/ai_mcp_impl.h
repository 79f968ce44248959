// The registration rows of the file tools, shared by the files that
// declare them and the server that builds its tool set from them.
#pragma once

#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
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

}  // namespace tavmo::handlers::scopedops
