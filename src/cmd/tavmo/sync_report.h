// How the sync commands speak: plain English lines for a person at a
// terminal (each beginning with the pair id), or, with --json, one event
// per line for a program (the desktop application), its message in the
// user's language from the server message catalogue ("server.sync." and
// the event's code). One reporter per command, shared by its threads: its
// mutex is held for each whole report, so lines never interleave.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "cmd/cliclient/client.h"
#include "cmd/filesync/engine.h"
#include "cmd/filesync/store.h"
#include "cmd/tavmo/sync_window.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::cmd {

// ---- the errors the sync commands end with ----

// The server refused the token; exit status 3.
inline const base::Sentinel errSignedOut{"signed out: the server no longer accepts this token (HTTP 401)"};
// No pair is stored.
inline const base::Sentinel errNoPairs{"no folders are paired; add one with `tavmo sync add`"};
// A tree the local watcher will not watch (more folders than its budget).
inline const base::Sentinel errTooLargeToWatch{"too large to watch"};

// Pairs another process was syncing (the payload of their error).
struct pairsBusyError {
  std::vector<std::string> ids;
};
base::Error newPairsBusyError(std::vector<std::string> ids);

// The pairs list could not be read again (live mode).
struct pairsReadError {};
base::Error newPairsReadError(const base::Error& cause);

// A value of an event's "params": integers, flags, texts, lists of texts.
using paramValue = std::variant<int64_t, bool, std::string, std::vector<std::string>>;

struct syncEvent {
  syncEvent() = default;
  syncEvent(std::string event, std::string pair, std::string code = "")
      : Event(std::move(event)), Pair(std::move(pair)), Code(std::move(code)) {}

  std::string Event;  // "hello", "progress", "hold", "pass", "error", "note", "discard", "lock", "local", "live", "window", "fatal"
  std::string Pair;
  std::string Code;
  std::map<std::string, paramValue> Params;  // written with keys sorted
  std::string Message;                       // filled when written
  std::optional<int64_t> count;              // picks the plural form, fills {count}
  srvtext::Vars vars;                        // the other placeholders
};
// The event as one JSON line (no line end).
std::string eventJSON(const syncEvent& ev);

// The catalogue text "server.sync." + code.
std::string syncText(std::string_view lang, std::string_view code, std::optional<int64_t> count,
                     const srvtext::Vars& vars);
// The trimmed --lang value, else the trimmed $TAVMO_LANG.
std::string langWant(std::string_view flag);
// The language to speak: the wish, else the account's (asked of the
// server); each resolved by the catalogue or, failing that, by a language
// pack the server offers (installed for the process); else "en".
std::string syncLanguage(const base::Context& ctx, std::string_view want, const cliclient::Client* c);
// The codes to ask the server packs for: "pt_BR" gives pt-br, then pt.
std::vector<std::string> packCandidates(std::string_view lang);

// The plain report of one pass.
void writeResult(std::ostream& out, std::ostream& err, const std::string& id, const filesync::Result& r);
// The busy text: the BusyError's message in err's chain, else err's.
std::string lockBusyDetail(const base::Error& err);

class syncReporter {
 public:
  syncReporter(bool asJSON, std::string lang, std::ostream& out, std::ostream& err)
      : asJSON_(asJSON), lang_(std::move(lang)), out_(out), err_(err) {}

  bool asJSON() const { return asJSON_; }
  const std::string& lang() const { return lang_; }
  // Before the first event only.
  void setLang(std::string lang) { lang_ = std::move(lang); }

  // One report: the event (JSON mode) or the plain line, when not empty,
  // on standard error or output.
  void emit(bool toErr, const std::string& plain, syncEvent ev);
  void hello();
  void progress(const std::string& pair, const filesync::ProgressEvent& ev);
  void result(const filesync::Pair& p, const filesync::Result& r);
  void discardResult(const std::string& pair, const filesync::DiscardResult& d);
  void passFailed(const filesync::Pair& p, const base::Error& err);
  void lockBusy(bool toErr, const std::string& pair, const base::Error& err);
  void lockFailed(const std::string& pair, const std::string& text);
  void local(const std::string& pair, const std::optional<base::Error>& err, base::Duration poll);
  void live(const std::string& state, const std::string& detail, base::Duration poll);
  void liveOff(base::Duration poll);
  void window(const std::string& code, const syncWindow& w, base::Time now);
  // The final error as an event (JSON mode; then marked reported); the
  // error to pass on.
  base::Error fatal(const base::Error& err);
  // A waiting time in the reporter's language: "59 s", "1 min", "1 h 30 min".
  std::string duration(base::Duration d) const;

 private:
  bool asJSON_;
  std::string lang_;
  std::mutex mu_;
  std::ostream& out_;
  std::ostream& err_;
};

}  // namespace tavmo::cmd
