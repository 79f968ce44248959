// Refusals of installs, upgrades and fetches: the error the registry
// returns (a code clients act on, a technical message and the facts of a
// failed download or grant), and the record an administrator is shown,
// with a sentence in their language from the server's message catalogue.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace tavmo::runtime {

// The facts of a refusal beside its code and message: what a failed
// download or grant, or a host range, was about.
struct InstallFacts {
  // The permissions not granted.
  std::vector<std::string> Missing;
  // Of a "fetch_failed": why ("unreachable", "http_status", "too_large"),
  // the address and the HTTP status.
  std::string Reason;
  std::string Where;
  std::vector<std::string> Refs;
  int Status = 0;
  // The app's host range and this host's version.
  std::string Requires;
  std::string Tavmo;
};

// A refusal of an install-side operation: a code clients act on and a
// technical message, with its facts. Its text is "<code>: <message>";
// callers find it among wrapped errors.
struct InstallError : InstallFacts {
  std::string Code;
  std::string Message;

  // A refusal of only a code and a message.
  static InstallError Of(std::string code, std::string message) {
    InstallError e;
    e.Code = std::move(code);
    e.Message = std::move(message);
    return e;
  }
  std::string Text() const { return Code + ": " + Message; }
  base::Error Err() const;
};
const InstallError* AsInstallError(const base::Error& err);

// What a failed download of app files reports beside its message: why
// ("bad_url", "unreachable", "http_status", "too_large") and, for an
// "http_status", the status. The downloader's error carries it.
struct FetchError {
  std::string Reason;
  int Status = 0;
};
// A failed download as a "fetch_failed" refusal about where: the reason and
// status its FetchError gives ("unreachable" for an error without one),
// with notFound as the reason of a 404 answer. The caller sets Message.
InstallError FetchFailure(const base::Error& err, std::string_view notFound, std::string_view where);

// A refusal as the administration answers it: the code ("error" for an
// error that is no InstallError), the sentence, the facts, and the
// technical message once the sentence took its place.
struct InstallRefusal : InstallFacts {
  std::string Error;
  std::string Message;
  std::string Detail;

  // A copy whose message is the sentence in lang and whose detail is the
  // technical message; a record that has its sentence already is kept.
  InstallRefusal Said(std::string_view lang) const;
};
// The refusal an error carries (through wrapping), else code "error"
// with the error's text.
InstallRefusal RefusalOf(const base::Error& err);

// The HTTP status an install error's code is answered with; any code not
// listed is 400.
struct RefusalStatus {
  std::string_view code;
  int status;
};
inline constexpr RefusalStatus kRefusalStatus[] = {
    {"not_found", 404},       {"too_large", 413},          {"name_taken", 409},
    {"up_to_date", 409},      {"load_failed", 409},        {"incompatible", 409},
    {"describe_mismatch", 409}, {"permissions_changed", 409}, {"load_timeout", 503},
    {"demo_refused", 403},    {"fetch_failed", 502},
};
int StatusOfRefusal(std::string_view code);
// The sentence of "server.install." + code (a fetch refusal's by its
// reason), falling back to "server.install.failed".
std::string InstallSentence(std::string_view lang, const InstallRefusal& r);
// The JSON clients read: every key but error left out when empty.
nlohmann::ordered_json ToJSON(const InstallRefusal& r);

}  // namespace tavmo::runtime
