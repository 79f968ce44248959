// The permission guards every handler asks before it acts: does the caller
// hold a permission key, and may it do an operation at a path of a
// storage (what a delegated administrator may do to another account is in
// account_guards.h). A guard
// that refuses has written the answer (403, naming the missing key, where
// the refusal came from and a message in the caller's language); the
// handler then returns without writing more.
//
// Without an access resolver, or with one that has no permission layer,
// every guard refuses: nothing is allowed that nobody could decide.
//
// The guards keep no state; they read the request context and call the
// resolver and the store, which are safe for concurrent use.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "access/perm/resolve.h"
#include "base/context.h"
#include "catalogue/db/areas/storages.h"
#include "catalogue/model/accounts.h"
#include "lib/http/handler.h"
#include "httpapi/handlers/kit/access.h"

namespace tavmo::handlers::kit {

// The result of a path check. A refusal with neither deniedBy nor
// blockedExt is a plain refusal (the level, or a missing storage, account
// or set), which the caller answers in its own words.
struct PermVerdict {
  bool ok = false;
  std::string p;                                  // the key asked for
  std::shared_ptr<const perm::Result> deniedBy;   // set when the permission layer refused
  perm::Source src;                               // where that refusal came from
  std::string blockedExt;                         // the blocked file type, without the dot

  explicit operator bool() const { return ok; }
  // A refusal by the permission layer or a blocked file type.
  bool ByPerm() const { return !ok && (deniedBy || !blockedExt.empty()); }
  // Writes the detailed refusal when ByPerm holds; else writes nothing and
  // returns false.
  bool WritePerm(const http::Request& r, http::ResponseWriter& w) const;
};

// True to go on; false after answering 403 ("forbidden" when the caller's
// permissions cannot be resolved, else "permission_denied").
bool RequirePerm(http::ResponseWriter& w, const http::Request& r, ACLResolver* resolver, std::string_view key);
// RequirePerm without an answer.
bool CallerCan(const base::Context& ctx, ACLResolver* resolver, std::string_view key);

// The set's verdict for key at path (set may be null).
PermVerdict verdictOf(const AccessSet* set, std::string_view path, std::string_view key);
// True to go on; else the detailed refusal, or 403 {"error": error_text}
// for a plain one.
bool RequireCan(http::ResponseWriter& w, const http::Request& r, const AccessSet* set, std::string_view path,
                std::string_view key, std::string_view error_text);
// The caller's verdict on a storage (by record or by id). A storage or set
// that cannot be loaded gives a plain refusal.
PermVerdict aclCanStorage(const base::Context& ctx, ACLResolver* resolver, const model::Storage& storage,
                          std::string_view path, std::string_view key);
PermVerdict ACLCanID(const base::Context& ctx, ACLResolver* resolver, db::StoragesStore* store, int64_t storage_id,
                     std::string_view path, std::string_view key);

// 403 {"error":"permission_denied","permission","source","message"}.
void writePermDeniedSource(http::ResponseWriter& w, const http::Request& r, std::string_view key,
                           const perm::Source& source);
// The same answer with its own sentence.
void writePermDeniedSaid(http::ResponseWriter& w, std::string_view key, const perm::Source& source,
                         std::string_view message);
// "server.perm.denied.<kind>[_group]" with the key's action, the rule's
// name in lang and the group's name.
std::string permDeniedMessage(std::string_view lang, std::string_view key, const perm::Source& source);

// Whether a segment of path (split on "/" and "\") is "..", or only dots
// and blanks with two dots in it.
bool PathHasDotDot(std::string_view path);

}  // namespace tavmo::handlers::kit
