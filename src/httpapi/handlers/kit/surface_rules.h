// The app form rules as the handlers apply them around a page or view
// event: before a submitted screen reaches the app, its answers are
// checked against the form the app draws for them (hidden answers
// dropped, required fields and answer shapes checked, a 422 answered on a
// refusal); after the app drew a changed screen, problems of the answers
// are marked on it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "apps/appsurface/appsurface.h"
#include "httpapi/handlers/kit/app_registry.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::kit {

// The rules over apps/surfacerules.
std::shared_ptr<SurfaceRules> NewSurfaceRules();

// The 422 refusal of submitted answers: "required" with the missing keys
// when there are any, else "invalid" with the problems' keys, each key's
// sentence (the last problem of a key wins) and the problems themselves.
void WriteSurfaceRefused(http::ResponseWriter& w, std::string_view lang, const std::vector<std::string>& missing,
                         const std::vector<appsurface::FieldProblem>& problems);

}  // namespace tavmo::handlers::kit
