// The audit log of changing API requests: the per-request scratch record
// handlers fill (AuditDetail), the action catalogue that names what a
// request did from its method and path, the stamp of the API token and the
// door a request came through, and the middleware that writes one row for
// every successful audited request.
//
// An AuditDetail is shared by the tasks of one request and guarded by its
// own lock; everything else keeps no state and is safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "catalogue/db/areas/audit.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "lib/http/handler.h"
#include "lib/json/plain.h"

namespace tavmo::audit {

// Row metadata: a JSON object, or null when there is none.
using Metadata = nlohmann::json;

// What a handler adds to its request's audit row.
class AuditDetail {
 public:
  AuditDetail();
  ~AuditDetail();
  void Add(std::string_view key, nlohmann::json value);
  void SetTarget(std::string_view id, std::string_view name);
  void SetAction(std::string_view action, std::string_view type);
  void Skip();

 private:
  friend std::pair<std::string, std::string> Action(const AuditDetail* d);
  friend bool Skipped(const AuditDetail* d);
  friend std::pair<std::string, Metadata> ApplyTarget(const AuditDetail* d, std::string target_id, Metadata meta);
  friend Metadata Into(const AuditDetail* d, Metadata meta);

  mutable std::mutex mu;
  std::unique_ptr<nlohmann::json> m;  // null until the first Add
  std::string targetID;
  std::string targetName;
  bool skip = false;
  std::string act;
  std::string actType;
};

// A context carrying a fresh, empty detail, and that detail.
std::pair<base::Context, std::shared_ptr<AuditDetail>> WithAuditDetail(const base::Context& ctx);
// The context's detail, or nullptr when the request is not audited.
AuditDetail* DetailFrom(const base::Context& ctx);

// Handler-facing setters; each does nothing when the request is not audited.
// AddAuditDetail replaces an earlier value of key.
void AddAuditDetail(const base::Context& ctx, std::string_view key, nlohmann::json value);
// AddAuditDetail of a plain value, for units that build no JSON: a text,
// number, yes or no, list, or a value its family's codec wrote as JSON
// text (json::PlainValue::JSONText). Stored as the same JSON value.
void AddAuditValue(const base::Context& ctx, std::string_view key, const json::PlainValue& value);
// Empty arguments keep the earlier values.
void SetAuditTarget(const base::Context& ctx, std::string_view target_id, std::string_view target_name);
void SetAuditAction(const base::Context& ctx, std::string_view action, std::string_view target_type);
// The handler writes its own row; the middleware writes none.
void SkipAuditRow(const base::Context& ctx);

// The detail's operations, each safe on a null detail.
// The handler's (action, target type); empty texts for null.
std::pair<std::string, std::string> Action(const AuditDetail* d);
bool Skipped(const AuditDetail* d);
// An empty target_id takes the handler's; a handler's target name goes to
// metadata "target_name".
std::pair<std::string, Metadata> ApplyTarget(const AuditDetail* d, std::string target_id, Metadata meta);
// meta with the handler's entries copied in; unchanged when there are none.
// Entries that name a secret (passwords, tokens, keys) are left out.
Metadata Into(const AuditDetail* d, Metadata meta);

// What the catalogue derives from a request.
struct PathAction {
  std::string Action;
  std::string TargetType;
  std::string TargetID;
};
// The catalogue: method, path and the route's "id" and "name" parameters
// to action, target type and target id; all empty when no rule applies.
PathAction ActionForPath(std::string_view method, std::string_view path, std::string_view id,
                         std::string_view name);
// ActionForPath for a path under "/api/ai/admin", mapped to "/api/admin",
// with the "ai." prefix (login actions keep theirs).
PathAction AIAdminAction(std::string_view method, std::string_view path, std::string_view id,
                         std::string_view name);
// action with the "ai." prefix when it came through the AI administration
// door, except empty actions and "login." / "login_security." ones.
std::string DoorAction(std::string_view action, bool through_ai_admin);
// meta with the request's API token ("token_id", "token_username" when the
// token acts as a username, "via" door); unchanged without a token.
Metadata StampTokenDoor(const base::Context& ctx, Metadata meta, std::string_view door);

// The assistant's provider and model behind a tool call it makes: the
// assistant puts it on the call's context, the call's audit row names them
// and the door "assistant".
struct AssistantCall {
  std::string provider, model;
};
base::Context WithAssistantCall(const base::Context& ctx, AssistantCall call);
// The context's assistant call, or nullptr.
const AssistantCall* AssistantCallFrom(const base::Context& ctx);

// Whether a request of this method and path is audited.
bool ShouldAudit(std::string_view method, std::string_view path);

// Metadata as stored in a row: its JSON text, or "" when absent.
std::string MetadataText(const Metadata& meta);

// One answered change as the audit log sees it.
struct ChangeRequest {
  std::string_view method, path;
  std::string_view id, name;  // the route's "id" and "name" parameters
  int status = 200;
  const AuditDetail* detail = nullptr;
  const model::User* account = nullptr;  // the caller; nullptr for none
  std::string ip;                         // the client address, "" for none
  std::string_view door;                  // the token stamp's "via"
};
// The row of a change: the catalogue's action (through the AI
// administration door for paths below "/api/ai/admin"), or the handler's
// own action and type with the catalogue's target id; the caller's id
// when above 0; the handler's entries, its target and the token stamp
// (ctx's API token, door). nullopt when the change leaves none: a status
// outside 200-299, a detail asking for none, or no action.
std::optional<model::AuditEntry> ChangeRow(const base::Context& ctx, const ChangeRequest& c);
// Inserts row on a context of its own (5 seconds, never cancelled with the
// caller's), so a client that went away does not lose the row of a change
// that was made; a failure is logged at warn as failure_message.
void InsertDetached(db::AuditStore& store, const model::AuditEntry& row, std::string_view failure_message);

// Writes one row per successful audited request, after the answer. With
// no store it passes requests on unchanged.
http::Middleware AuditMiddleware(std::shared_ptr<db::AuditStore> store);

}  // namespace tavmo::audit
