#include "httpapi/handlers/kit/app_registry.h"

#include <nlohmann/json.hpp>

#include "edge/apierr/apierr.h"
#include "kit/pluginwire/codec.h"
#include "httpapi/handlers/kit/answers.h"

namespace tavmo::handlers::kit {

std::vector<FileRef> ExposedFiles(const model::Share& link) {
  std::vector<FileRef> out;
  if (link.FilesJSON.empty()) return out;
  nlohmann::json j = nlohmann::json::parse(link.FilesJSON, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& f : j) {
    auto r = pluginwire::FromJSON<FileRef>(f, pluginwire::Mode::kLenient);
    if (r && !r->Ref.empty()) out.push_back(std::move(*r));
  }
  return out;
}

std::optional<JobRequest> SurfaceJob(const Surface& s) { return s.Job; }

void WriteAppCallFailure(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  const CallError* ce = base::As<CallError>(err);
  if (ce == nullptr) {
    WriteError(w, r, 500, "internal_error", {}, {"detail", err.message()});
    return;
  }
  int status = 502;
  if (ce->Code == "busy") {
    status = 503;
    w.Header().Set("Retry-After", "2");
  } else if (ce->Code == "refused") {
    status = 403;
  } else if (ce->Code == "timeout") {
    status = 504;
  } else if (ce->Code == "unsupported") {
    status = 404;
  }
  if (!ce->Code.empty() && !apierr::Text("en", ce->Code).empty()) {
    WriteError(w, r, status, ce->Code);
    return;
  }
  WriteJSON(w, status, nlohmann::ordered_json{{"error", ce->Code}, {"message", ce->Message}});
}

}  // namespace tavmo::handlers::kit
