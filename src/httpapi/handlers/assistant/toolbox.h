// The assistant's toolbox: the only way the assistant touches files. One
// per chat request, it opens an in-process MCP session to the same file
// server outside AI clients reach at /api/ai/mcp and runs each tool call
// of the model through one sequence: a step is recorded, the arguments are
// checked and their paths rewritten, the person is asked first when the
// tool's tier or the assessment says so, the tool is called, the answer is
// trimmed and cleaned before the model sees it, content that leaves for
// the AI provider is logged, and what undoes the step is kept.
//
// The file server and its core live in another handler family; the server
// fills AssistantFiles from them at start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/fwd.h"
#include "content/assistant/provider.h"
#include "httpapi/handlers/assistant/conv.h"
#include "lib/mcp/server.h"
#include "signin/confine/confine.h"

namespace tavmo::db {
class Store;
}

namespace tavmo::handlers::assistant {

// A path resolved to its storage and the path inside it.
struct ResolvedPath {
  int64_t storage_id = 0;
  std::string storage;
  std::string rel;
};

// What the toolbox needs of the file server and its file-operation core.
struct AssistantFiles {
  // The per-request MCP file server for the caller in ctx (its token's
  // tools only), or nullopt without a signed-in caller.
  std::function<std::optional<mcp::Server>(const base::Context&)> server;
  // "<storage>://<path>" to its storage and inner path.
  std::function<base::Result<ResolvedPath>(const base::Context&, std::string_view)> resolve;
  // Whether the core's Info answers for the path.
  std::function<bool(const base::Context&, std::string_view)> there;
  // The driver of a storage.
  std::function<base::Result<storage::DriverPtr>(int64_t)> driver;
  // Whether the server keeps versions of overwritten files.
  std::function<bool()> versionsKept;
};

// The settings in force and the conversation of a chat request.
struct AssistantCallInfo {
  std::string provider, model;
  int64_t conversation = 0;
};

// The tiers.
inline constexpr std::string_view kTierRead = "read";
inline constexpr std::string_view kTierChange = "change";
inline constexpr std::string_view kTierConfirm = "confirm";

struct assistantToolTier {
  std::string_view tool, tier;
};
// The tools the assistant may use, by name, each with its tier.
const std::vector<assistantToolTier>& assistantToolTiers();
// The tier of a tool, "" when the assistant never uses it.
std::string_view assistantTierOf(std::string_view tool);
// Arguments the model never sees nor sends.
const std::vector<std::string_view>& assistantHiddenArgs();
// Path arguments, in the order the guard checks them, and path lists.
const std::vector<std::string_view>& assistantPathArgs();
const std::vector<std::string_view>& assistantPathListArgs();

// The input schema as offered to the model: no $schema/$id, no hidden
// arguments, a type; JSON text with members in name order.
std::string assistantSchema(const nlohmann::json& schema);
// A step's Target and To from the call's arguments.
void assistantTargets(const nlohmann::json& args, std::string& target, std::string& to);
// The short form of a failure: its first line, at most 300 characters.
std::string firstLine(std::string_view text);
// The folder holding a path: "docs://a/b" gives "docs://a", "docs://a"
// gives "docs://".
std::string aiParentPath(std::string_view path);
// The whole number at names inside v, or 0.
int64_t digID(const nlohmann::json& v, const std::vector<std::string_view>& names);

class AssistantToolbox final : public ::tavmo::assistant::Toolbox {
 public:
  struct session;
  AssistantToolbox(db::Store* store, const AssistantFiles* files, std::unique_ptr<session> s,
                   std::optional<confine::Root> root);
  ~AssistantToolbox() override;

  // Filled by the chat handler.
  assistantConv* conv = nullptr;
  std::string lang = "en";
  bool confirmAll = false;
  AssistantCallInfo call;
  std::function<void(std::string_view event, const assistantStepView& view)> emit;
  std::function<base::Time()> now;

  std::vector<::tavmo::assistant::ToolDef> Defs() override { return defs_; }
  ::tavmo::assistant::ToolOutcome Run(const base::Context& ctx, const ::tavmo::assistant::ToolCall& call) override;

  // One tool call through the session: structured is null when the tool
  // gave none; text is the answer's text items joined by line feeds.
  base::Status callTool(const base::Context& ctx, std::string_view name, const nlohmann::json& args,
                        nlohmann::json& structured, std::string& text, bool& isError);
  // The refusal of the arguments' paths ("" when they pass); the paths are
  // rewritten in place to their full form.
  std::string guard(const base::Context& ctx, nlohmann::json& args);
  // Runs a step's undo calls in order; the first failure ends it.
  base::Status runUndo(const base::Context& ctx, const assistantStep& step);

  // The assessment of one call of the tier change.
  struct assessment;
  assessment assess(const base::Context& ctx, std::string_view tool, const nlohmann::json& args);
  assessment assessDelete(const base::Context& ctx, std::string_view path);

  // Lists the server's tools into the offered table (opening).
  base::Status listTools(const base::Context& ctx);
  void close();

 private:
  assistantStep& stepFor(const ::tavmo::assistant::ToolCall& call);
  ::tavmo::assistant::ToolOutcome fail(assistantStep& step, std::string text);
  void send(std::string_view event, const assistantStep& step);
  bool encrypted(const base::Context& ctx, std::string_view path);
  std::string checkPath(const base::Context& ctx, std::string& path);
  void scrub(nlohmann::json& v) const;
  bool visible(const nlohmann::json& obj) const;
  std::string shape(const base::Context& ctx, std::string_view tool, nlohmann::json* structured,
                    const std::string& text);
  void auditContent(const base::Context& ctx, std::string_view tool, const std::vector<std::string>& paths,
                    int64_t bytes);
  base::Context withCall(const base::Context& ctx) const;
  int64_t nowMillis() const;

  db::Store* store_;
  const AssistantFiles* files_;
  std::unique_ptr<session> session_;
  std::optional<confine::Root> root_;
  std::vector<::tavmo::assistant::ToolDef> defs_;
  std::vector<std::pair<std::string, std::string>> offered_;  // sorted by name
};

// The toolbox for the caller in ctx and the function that closes it.
struct AssistantTools {
  std::shared_ptr<AssistantToolbox> box;
  std::function<void()> close;
};
base::Result<AssistantTools> openAssistantTools(const base::Context& ctx, const AssistantFiles* files,
                                                db::Store* store);

}  // namespace tavmo::handlers::assistant
