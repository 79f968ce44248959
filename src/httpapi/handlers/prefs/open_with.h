// A person's open-with choices at /api/me/open-with: per file kind, what
// opens a file of that kind (the built-in viewer, a view of an app, or the
// document server where it is a person's choice). The choices live under
// "openWith" in the person's "account" preference document, the same on
// every device; older clients kept them as a JSON string inside their
// "web" or "desktop" document, and the first read moves them over.
//
// A change reads, edits and writes the whole account document: one
// person's changes run one at a time on this server, and the write is a
// swap over the document read, so a change made meanwhile by another
// server (or another writer of the document) is read again, never undone.
//
// The record is built at start; requests may run on many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "httpapi/handlers/prefs/prefs.h"
#include "kit/keylock/keylock.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"

namespace tavmo::handlers::prefs {

inline constexpr size_t kOpenWithMax = 512;
inline constexpr int64_t kOpenWithBodyLimit = 4096;

// A choice is valid for a kind: "builtin", "app:<app>/<view>", or
// "onlyoffice" for a kind where the document server is a person's choice.
bool validOpenChoice(std::string_view kind, std::string_view choice);
// The entries of valid kinds with choices valid for them.
OpenChoices cleanChoices(const OpenChoices& choices);
// The cleaned choices a "web" or "desktop" document holds in the older
// form (a JSON string under "openWith"); empty when it holds none.
OpenChoices choicesFromDoc(std::string_view doc);

// Why a request was refused: status, error code and message.
struct OpenWithRefusal {
  int status = 400;
  std::string code, message;
};

class OpenWith {
 public:
  std::shared_ptr<db::Store> Store;
  // Whether a document server is configured and on for the request; none:
  // there is no document server.
  std::function<bool(const base::Context&)> DocumentServer;

  void Get(http::ResponseWriter& w, http::Request& r);
  void Put(http::ResponseWriter& w, http::Request& r);
  void Forget(http::ResponseWriter& w, http::Request& r);
  void Clear(http::ResponseWriter& w, http::Request& r);

  // The person's choices, moving older ones into the account document.
  base::Result<OpenChoices> Load(const base::Context& ctx, int64_t user_id);

  // The choices saved by a change, or why it was refused.
  struct Outcome {
    OpenChoices Choices;
    std::optional<OpenWithRefusal> Refused;
  };
  // Edits the choices, or refuses; nullptr only reads them.
  using Change = std::function<std::optional<OpenWithRefusal>(OpenChoices&)>;
  // Reads the choices, applies fn and saves them over the document read,
  // again from the start when another writer came in between.
  base::Result<Outcome> Apply(const base::Context& ctx, int64_t user_id, const Change& fn);

 private:
  bool documentServer(const base::Context& ctx) const { return DocumentServer && DocumentServer(ctx); }

  struct current;
  base::Result<current> read(const base::Context& ctx, int64_t user_id);

  keylock::Map people_;
};

// Registers "OpenWith.Get", "OpenWith.Put", "OpenWith.Forget",
// "OpenWith.Clear"; the record also serves the preference documents'
// view of the choices.
std::shared_ptr<OpenWith> RegisterOpenWith(routes::HandlerSet& set, std::shared_ptr<db::Store> store);

}  // namespace tavmo::handlers::prefs
