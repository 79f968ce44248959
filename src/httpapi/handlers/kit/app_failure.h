// How the app families answer what the app registry refused: an install
// error as its refusal body with its code's status in the reader's
// language, and the sentences of file-type placements that did not apply.
// The app administration and the plug-in requests both answer with these,
// so one table of statuses and words serves both.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/runtime/refusal.h"
#include "base/error.h"
#include "lib/http/handler.h"

namespace tavmo::assoc {
struct PlaceFailure;
}

namespace tavmo::handlers::kit {

// The refusal body of an install error in lang.
runtime::InstallRefusal installErrorBody(std::string_view lang, const base::Error& err);
// Any error a registry operation returned: an install error as its refusal
// body with the status of its code, anything else 500 internal_error with
// the error's text as detail.
void writeAppFailure(http::ResponseWriter& w, const http::Request& r, std::string_view lang, const base::Error& err);
// One sentence per failed placement, in order.
std::vector<std::string> placeFailuresSaid(std::string_view lang, std::span<const assoc::PlaceFailure> failures);

}  // namespace tavmo::handlers::kit
