// Route tables as rows: method, path, action and up to two per-route
// guards, turned into router registrations by AddRows.
#pragma once

#include <span>
#include <string_view>

#include "httpapi/routes/guards.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/router.h"

namespace tavmo::routes {

enum class GuardKind { None, Verb, Scope, Perm, Personal, AdminPerm, Panel, Admin };

struct GuardSpec {
  GuardKind kind = GuardKind::None;
  const char* arg = "";
};

constexpr GuardSpec Verb(const char* v) { return {GuardKind::Verb, v}; }
constexpr GuardSpec Scope(const char* s) { return {GuardKind::Scope, s}; }
constexpr GuardSpec Perm(const char* key) { return {GuardKind::Perm, key}; }
constexpr GuardSpec AdminPerm(const char* key) { return {GuardKind::AdminPerm, key}; }
inline constexpr GuardSpec kW = Verb("write");
inline constexpr GuardSpec kD = Verb("delete");
inline constexpr GuardSpec kPersonal{GuardKind::Personal, ""};
inline constexpr GuardSpec kPanel{GuardKind::Panel, ""};

struct RouteRow {
  // One method, several joined by "," ("GET,POST"), or "*" for any.
  const char* method;
  const char* path;
  const char* action;
  GuardSpec first{};
  GuardSpec second{};
};

// What the tables are registered with.
struct RouteEnv {
  Guards& guards;
  const HandlerSet& handlers;

  http::Handler H(std::string_view action) const { return handlers.Get(action); }
  http::Middleware Guard(const GuardSpec& g) const;
};

// Registers rows on r in order, each wrapped in its guards (first
// outermost).
void AddRows(http::Router& r, const RouteEnv& env, std::span<const RouteRow> rows);

}  // namespace tavmo::routes
