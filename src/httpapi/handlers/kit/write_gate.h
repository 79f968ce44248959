// Write-gate answers: before a handler writes into a storage it asks the
// write gate whether its targets may be written (names reserved for the
// server's own use, end-to-end vault folders and their key files, app
// plug-in locks), and turns any refusal of the gate, also one that comes
// back wrapped from a deeper layer, into one answer per refusal kind.
//
// The lock-word lookups are set once at start and read atomically; every
// other function keeps no state.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "access/writegate/writegate.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/apps.h"
#include "kit/pluginwire/text.h"
#include "lib/http/handler.h"
#include "httpapi/handlers/kit/access.h"

namespace tavmo::handlers::kit {

// The mark of requests that the AI file door replays into handlers: their
// unset verbs become the keyless verb, which also reserves the end-to-end
// key file name.
base::Context WithKeylessDoor(const base::Context& ctx);
bool KeylessDoor(const base::Context& ctx);

// A write-gate target: path with verb, named when the path is only a
// destination name (app locks are not asked about it).
writegate::Target GateTarget(std::string_view path, syspath::Verb verb, bool named = false);
// The storage's live app locks and vaults; none without a resolver (the
// gate then checks reserved names only).
SetPtr liveLocks(const http::Request& r, ACLResolver* resolver, int64_t storage_id);
// A lock view as the write gate reads it; none for none.
std::shared_ptr<const writegate::Locks> GateLocksOf(SetPtr view);
// Runs the write gate over targets; true when it refused and answered.
bool Gate(http::ResponseWriter& w, const http::Request& r, ACLResolver* resolver, int64_t storage_id,
          std::vector<writegate::Target> targets);
// Answers a vault refusal (409 VAULT_KEYFILE, 403 VAULT_PATH); false when
// err is not one.
bool answerVaultGate(http::ResponseWriter& w, std::string_view lang, const base::Error& err);
// Answers any refusal of the write gate, found through wrapping; false
// (nothing written) for other errors.
bool AnswerGate(http::ResponseWriter& w, const http::Request& r, const base::Error& err);
// The one refusal of app, co-editing and assistant doors to encrypted
// content (kind as e2e::EncryptedAtDoor gives it; "file" picks the forms
// of a standalone encrypted file): 403 "encrypted" with the sentence that
// names the entry. Nothing is written, and false answered, for kind "".
bool RefuseEncryptedAtDoor(http::ResponseWriter& w, const http::Request& r, std::string_view kind,
                           std::string_view name, bool write);
// 403 envelope "reserved_name" naming the reserved segment of path.
void writeReserved(http::ResponseWriter& w, const http::Request& r, std::string_view path);

// App locks: 423 {"error":"locked","message","plugin","path",...}.
//
// The words of a lock come from two lookups the app registry registers at
// start (each empty until then, replaced atomically): a lock's reason as
// plain text and by language, and an app's label by language.
using LockReasonFunc =
    std::function<std::pair<std::string, pluginwire::Text>(const model::AppPluginLock& lock)>;
using AppLabelFunc = std::function<pluginwire::Text(std::string_view app)>;
// Registers a lookup; none clears it.
void SetLockReasons(LockReasonFunc lookup);
void SetAppLabels(AppLabelFunc lookup);
// The app's label by language; none for an empty name, no lookup or an
// empty label.
std::optional<pluginwire::Text> lockAppLabel(std::string_view app);
// The lock's reason as text and by language. With a lookup its answer as
// it is; without one a plain reason as text alone, and nothing for a
// message reference ("msg:<key> <vars>") nobody can word.
std::pair<std::string, std::optional<pluginwire::Text>> lockReasonOf(const model::AppPluginLock* lock);
// A time as the reader's clock shows it (its account's time zone, else UTC).
std::string readerClock(const http::Request& r, base::Time t);
std::string lockedMessage(const http::Request& r, const model::AppPluginLock& lock);
void lockedAnswer(http::ResponseWriter& w, const http::Request& r, const model::AppPluginLock& lock,
                  std::string_view requested);

}  // namespace tavmo::handlers::kit
