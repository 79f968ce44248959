// The admin tools of the MCP server: one row per tool (name, input record,
// the administration action and route it replays, and what the arguments
// add to the request beyond the route's own parameters), registered after
// the file tools and run through the administration bridge for the
// token's owner. The route's status and JSON answer are the tool's result.
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/scopedops/ai_mcp.h"
#include "httpapi/handlers/scopedops/ai_mcp_impl.h"

namespace tavmo::handlers::scopedops {
namespace {

using json = nlohmann::json;
using mcp::Type;

constexpr std::string_view kRowID = "numeric id of the target row";
constexpr std::string_view kBodyObject = "JSON request body object";
constexpr std::string_view kStorageID = "numeric id of the storage";

constexpr std::span<const mcp::Field> kAdminVoidIn{};
constexpr mcp::Field kAdminIDIn[] = {{"id", Type::kInteger, kRowID}};
constexpr mcp::Field kAdminBodyIn[] = {{"body", Type::kObject, kBodyObject}};
constexpr mcp::Field kAdminIDBodyIn[] = {{"id", Type::kInteger, kRowID}, {"body", Type::kObject, kBodyObject}};
constexpr mcp::Field kAdminKeyBodyIn[] = {
    {"key", Type::kString, "setting key"},
    {"body", Type::kObject, "request body, e.g. {\"value\":\"\u2026\"}"},
};
constexpr mcp::Field kAdminFiltersIn[] = {
    {"filters", Type::kObject,
     "optional query filters (e.g. limit, offset, status, storage_id, unresolved, active, role, action, unread)",
     true},
};
constexpr mcp::Field kAdminIDFiltersIn[] = {
    {"id", Type::kInteger, kRowID},
    {"filters", Type::kObject, "optional query filters (e.g. limit, offset)", true},
};
constexpr mcp::Field kAdminStorageSyncIn[] = {
    {"id", Type::kInteger, kStorageID},
    {"path", Type::kString,
     "rescan only this folder (storage-relative, e.g. projects/2026); empty = the whole storage", true},
};
constexpr mcp::Field kAdminStorageOrderIn[] = {
    {.key = "ids",
     .type = Type::kIntegers,
     .description = "every storage id in the order they are listed; [] = the default order",
     .nullable = true},
};
constexpr mcp::Field kAdminWatchKeyIn[] = {
    {"id", Type::kInteger, kStorageID},
    {"key", Type::kInteger, "numeric id of the tavmo-watch key (admin_storages_watch lists them)"},
};

constexpr mcp::Field kAdminOut[] = {
    {"status", Type::kInteger, ""},
    {"result", Type::kAny, "the handler's JSON answer (an object or a list)"},
};

// One administration request a tool replays.
struct adminRequest {
  aiadmin::Call call;
  json body;
  bool withBody = false;
};
// What a tool adds to the request its route and record give.
using adminExtraFunc = void (*)(const mcp::Args& a, adminRequest& req);

struct adminToolRow {
  adminToolInfo info;
  const char* action;
  const char* method;
  const char* path;  // below "/api/ai/admin"; {id}, {key}, {name} from the arguments
  adminExtraFunc extra = nullptr;
};

// A folder to rescan, only when one is named.
void syncPathQuery(const mcp::Args& a, adminRequest& req) {
  if (std::string path = a.text("path"); !path.empty()) req.call.query.Set("path", path);
}

// The body {"ids": ids} as given: order, repeats and null kept.
void storageOrderBody(const mcp::Args& a, adminRequest& req) {
  auto it = a.raw().find("ids");
  req.body = json{{"ids", it == a.raw().end() ? json(nullptr) : *it}};
  req.withBody = true;
}

constexpr adminToolRow kAdminTools[] = {
    {{"admin_dashboard", kAdminVoidIn}, "Dashboard.Get", "GET", "/dashboard"},
    {{"admin_settings_get", kAdminVoidIn}, "Settings.List", "GET", "/settings"},
    {{"admin_settings_update", kAdminBodyIn}, "Settings.Update", "PATCH", "/settings"},
    {{"admin_settings_set", kAdminKeyBodyIn}, "Settings.Set", "PUT", "/settings/{key}"},
    {{"admin_users_list", kAdminVoidIn}, "Users.List", "GET", "/users"},
    {{"admin_users_get", kAdminIDIn}, "Users.Get", "GET", "/users/{id}"},
    {{"admin_users_create", kAdminBodyIn}, "Users.Create", "POST", "/users"},
    {{"admin_users_update", kAdminIDBodyIn}, "Users.Update", "PATCH", "/users/{id}"},
    {{"admin_users_delete", kAdminIDIn}, "Users.Delete", "DELETE", "/users/{id}"},
    {{"admin_users_reset_password", kAdminIDIn}, "UsersAdmin.ResetPassword", "POST", "/users/{id}/reset-password"},
    {{"admin_storages_list", kAdminFiltersIn}, "Storages.List", "GET", "/storages"},
    {{"admin_storages_get", kAdminIDIn}, "Storages.Get", "GET", "/storages/{id}"},
    {{"admin_storages_create", kAdminBodyIn}, "Storages.Create", "POST", "/storages"},
    {{"admin_storages_update", kAdminIDBodyIn}, "Storages.Update", "PATCH", "/storages/{id}"},
    {{"admin_storages_delete", kAdminIDIn}, "Storages.Delete", "DELETE", "/storages/{id}"},
    {{"admin_storages_sync", kAdminStorageSyncIn}, "Storages.TriggerSync", "POST", "/storages/{id}/sync",
     syncPathQuery},
    {{"admin_storages_sync_runs", kAdminIDFiltersIn}, "StoragesAdmin.SyncRuns", "GET", "/storages/{id}/sync-runs"},
    {{"admin_storages_drift", kAdminIDFiltersIn}, "StoragesAdmin.Drift", "GET", "/storages/{id}/drift"},
    {{"admin_storages_watch", kAdminIDIn}, "StorageWatch.Status", "GET", "/storages/{id}/watch"},
    {{"admin_storages_watch_key_create", kAdminIDBodyIn}, "StorageWatch.CreateKey", "POST",
     "/storages/{id}/watch/keys"},
    {{"admin_storages_watch_key_delete", kAdminWatchKeyIn}, "StorageWatch.DeleteKey", "DELETE",
     "/storages/{id}/watch/keys/{key}"},
    {{"admin_storages_order", kAdminStorageOrderIn}, "Storages.SetOrder", "PUT", "/storages/order",
     storageOrderBody},
    {{"admin_storages_test", kAdminBodyIn}, "StoragesAdmin.Test", "POST", "/storages/test"},
    {{"admin_sync_runs_list", kAdminFiltersIn}, "SyncAdmin.List", "GET", "/sync-runs"},
    {{"admin_sync_runs_get", kAdminIDIn}, "SyncAdmin.Detail", "GET", "/sync-runs/{id}"},
    {{"admin_shares_list", kAdminFiltersIn}, "SharesAdmin.List", "GET", "/shares"},
    {{"admin_shares_revoke", kAdminIDIn}, "SharesAdmin.Revoke", "POST", "/shares/{id}/revoke"},
    {{"admin_shares_delete", kAdminIDIn}, "SharesAdmin.Delete", "DELETE", "/shares/{id}"},
};

const mcp::Field* fieldOf(std::span<const mcp::Field> record, std::string_view key) {
  for (const auto& f : record)
    if (f.key == key) return &f;
  return nullptr;
}

// The request of one call: the route's path with its parameters filled in
// (numbers in decimal, texts escaped as one path segment) and set as route
// parameters, the body, the filters and the queue flag.
adminRequest buildAdminRequest(const adminToolRow& row, const mcp::Args& a) {
  adminRequest req;
  req.call.action = row.action;
  req.call.method = row.method;
  std::string_view pattern = row.path;
  std::string path = "/api/ai/admin";
  while (!pattern.empty()) {
    size_t open = pattern.find('{');
    path += pattern.substr(0, open);
    if (open == std::string_view::npos) break;
    size_t close = pattern.find('}', open);
    std::string name(pattern.substr(open + 1, close - open - 1));
    const mcp::Field* f = fieldOf(row.info.input, name);
    std::string value = f != nullptr && f->type == Type::kInteger ? std::to_string(a.number(name)) : a.text(name);
    path += base::PathEscape(value);
    req.call.params.emplace_back(name, std::move(value));
    pattern = pattern.substr(close + 1);
  }
  req.call.path = std::move(path);
  if (fieldOf(row.info.input, "body") != nullptr) {
    // An optional body left out is sent as null.
    const json* body = a.value("body");
    req.body = body != nullptr ? *body : json(nullptr);
    req.withBody = true;
  }
  if (fieldOf(row.info.input, "filters") != nullptr) req.call.query = adminFiltersQuery(a.value("filters"));
  if (fieldOf(row.info.input, "queued") != nullptr && a.flag("queued")) req.call.query.Set("queued", "1");
  if (row.extra != nullptr) row.extra(a, req);
  return req;
}

// A number as a query value: whole numbers in decimal, others in the
// fewest digits that read back the same, never with an exponent.
std::string filterNumber(const json& v) {
  if (v.is_number_integer()) return v.dump();
  double d = v.get<double>();
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return std::to_string(static_cast<int64_t>(d));
  char buf[512];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return ec == std::errc() ? std::string(buf, end) : v.dump();
}

std::string filterText(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return filterNumber(v);
    case json::value_t::array: {
      std::string out = "[";
      for (const auto& e : v) out += (out.size() > 1 ? " " : "") + filterText(e);
      return out + "]";
    }
    case json::value_t::object: {
      // nlohmann's objects iterate in key order.
      std::string out = "map[";
      for (const auto& [k, e] : v.items()) out += (out.size() > 4 ? " " : "") + k + ":" + filterText(e);
      return out + "]";
    }
    default: return "null";
  }
}

}  // namespace

base::Values adminFiltersQuery(const json* filters) {
  base::Values q;
  if (filters == nullptr || !filters->is_object()) return q;
  for (const auto& [k, v] : filters->items()) {
    if (!v.is_null()) q.Set(k, filterText(v));
  }
  return q;
}

void AIMCP::AttachAdmin(std::shared_ptr<const aiadmin::AIAdmin> admin) {
  admin_ = std::move(admin);
  for (const adminToolRow& row : kAdminTools) {
    const adminToolRow* t = &row;
    size_t at = tools_.Add({std::string(t->info.name), std::string(adminToolDescription(t->info.name)),
                            t->info.input, kAdminOut,
                            [this, t](const base::Context& ctx, const mcp::Args& a, json& out) -> mcp::Outcome {
                              adminRequest req = buildAdminRequest(*t, a);
                              if (req.withBody) req.call.body = &req.body;
                              adminCallOrigin(ctx, req.call);
                              aiadmin::Answer got = admin_->Invoke(ctx, auth::UserFrom(ctx), req.call);
                              return doorToolOutcome(got.status, got.body, out);
                            }});
    rules_.push_back({"admin", "", ""});
    adminTools_[at] = true;
  }
}

}  // namespace tavmo::handlers::scopedops
