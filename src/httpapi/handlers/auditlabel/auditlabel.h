// The audit log in readable words: the reader's language, the sentence of
// an action ("User: deleted"), the phrase of a target (Storage “Photos”),
// the name of the thing acted on, and the action families a filter offers.
// Texts come from the message catalogue ("server.audit.*"); a word without
// a text reads as itself with its separators as blanks.
//
// The label functions are pure over the catalogue and safe from any
// thread. An auditNamer belongs to one request: it caches what it looked
// up and is not shared between threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/fwd.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::auditlabel {

// The "lang" query value, the account's language, Accept-Language, the
// default language, English: the first one the catalogue offers.
std::string readerLang(const http::Request& r);

// The catalogue key form of a word: "." and "-" as "_".
std::string auditKey(std::string_view word);
// The fallback form: runs of ".", "_" and "-" as one blank, trimmed.
std::string auditReadable(std::string_view word);
// Resource and verb: around the last full stop; without one (or with it
// first) the whole action is the resource.
std::pair<std::string, std::string> auditSplit(std::string_view action);

// The name of a resource word ("user" -> "User", "ai.users" -> "User (AI)").
std::string auditResource(std::string_view lang, std::string_view word);
// The sentence of an action ("user.delete" -> "User: deleted"; "" -> "-").
std::string auditActionLabel(std::string_view lang, std::string_view action);
// The phrase of a target: Storage “Photos”, Storage #7, the kind alone,
// or the id alone without a type. A target id or name that is the demo
// mask reads the catalogue's text for it.
std::string auditTargetLabel(std::string_view lang, std::string_view target_type, std::string_view target_id,
                             std::string_view target_name);

// One choice of the log's action filter: prefixes joined by "," (each
// ending in "."), and the family's name.
struct auditResourceOption {
  std::string value;
  std::string label;
};
// Every family of the catalogue in the language, words of one name merged,
// in the language's alphabetical order.
std::vector<auditResourceOption> auditResourceOptions(std::string_view lang);
// The forms under which the actions of some families are recorded.
const std::map<std::string, std::vector<std::string>, std::less<>>& auditResourceAliases();

// Names the targets of audit rows for one request: users by e-mail,
// storages by name, files by path, shares by their file's path. Loads
// every user and every storage at most once and reads each file and share
// at most once, however many rows name them; a failed read gives empty
// names.
class auditNamer {
 public:
  auditNamer(const base::Context& ctx, db::Store* store) : ctx_(ctx), store_(store) {}
  std::string name(const model::AuditEntry* entry);

 private:
  std::string nodeName(int64_t id);
  const std::map<int64_t, std::string>& storages();

  base::Context ctx_;
  db::Store* store_;
  std::optional<std::map<int64_t, std::string>> users_;
  std::optional<std::map<int64_t, std::string>> storages_;
  std::map<int64_t, std::string> nodes_;
  std::map<int64_t, std::string> shares_;
};

}  // namespace tavmo::handlers::auditlabel
