// The words of the app administration: how a failed registry operation is
// answered (status, code, sentence), an app's status with its update,
// compatibility and kept-version lines in the reader's language, the
// sentences about the app platform at the top of the apps page, and the
// sentences of file-type placements that did not apply.
//
// Sentences come from the server catalogue only; an app's own texts are
// variables the page escapes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apps/runtime/refusal.h"
#include "apps/runtime/registry.h"
#include "base/error.h"
#include "base/time.h"
#include "content/assoc/assoc.h"
#include "httpapi/handlers/kit/app_failure.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::appadmin {

// The HTTP status of an install error's code (the runtime's table); any
// code not listed is 400.
inline constexpr const auto& kFailureStatus = runtime::kRefusalStatus;
inline int failureStatus(std::string_view code) { return runtime::StatusOfRefusal(code); }

// A time as the reader sees it.
using Clock = std::function<std::string(base::Time)>;

// The result of the last update check of one app, as the update checker
// records it: "current", "available", "needs_approval", "incompatible",
// "failed" or "check_failed".
struct UpdateFacts {
  std::string Status, Version, Requires;
  std::vector<std::string> Added;  // permissions the newer version adds
  bool AddsModule = false;
  std::optional<runtime::InstallRefusal> Refusal;
};

// The answers of a registry refusal and the placement sentences are the
// handler kit's, shared with the plug-in requests.
using kit::installErrorBody;
using kit::placeFailuresSaid;
using kit::writeAppFailure;
// A refusal of the install request reader: code and English message, the
// sentence of "server.install." + key when the catalogue has it.
void writeInstallRefusal(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                         std::string_view key, std::string_view message, const std::map<std::string, std::string>& vars);

// The update line of an app (may be empty).
std::string appUpdateSaid(std::string_view lang, const runtime::Status& s, const UpdateFacts* update);
// A worded copy of the status: update line, a failed compatibility verdict
// and the kept version as sentences; update's refusal worded in place.
runtime::Status sayStatusAt(std::string_view lang, const Clock& clock, runtime::Status s, UpdateFacts* update = nullptr);
// sayStatusAt in the request's language with the reader's clock.
runtime::Status sayStatusFor(const http::Request& r, runtime::Status s, UpdateFacts* update = nullptr);

// The sentences about the app platform made of its runtime facts; a fact
// of the wrong type counts as absent.
std::map<std::string, std::string> runtimeSaid(std::string_view lang, const Clock& clock, const nlohmann::json& facts);

// The update line of a storage plug-in: status "check_failed" with its
// error, "incompatible" with version and range; empty otherwise.
std::string storageUpdateSaid(std::string_view lang, std::string_view status, std::string_view error,
                              std::string_view version, std::string_view range);

}  // namespace tavmo::handlers::appadmin
