#include <string>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/kit/answers.h"

namespace tavmo::handlers::fm {

void Manager::vfChanges(http::ResponseWriter& w, http::Request& r, const model::Storage& st,
                        const std::string& folder) {
  if (!Changes) {
    kit::WriteErrorText(w, 501, "action not implemented: changes");
    return;
  }
  std::string dir(base::Trim(folder, "/"));
  if (kit::PathHasDotDot(dir)) {
    kit::WriteErrorText(w, 400, "bad path");
    return;
  }
  auto set = aclSet(r.Context(), st);
  if (!set) {
    kit::WriteErrorText(w, 500, set.error().message());
    return;
  }
  const kit::AccessSet* s = set->get();
  if (ACL && (s == nullptr || !s->CanSee(kit::CleanRel(dir)))) {
    kit::WriteErrorText(w, 403, "forbidden");
    return;
  }
  realtime::VisibleFunc visible;
  if (s != nullptr) visible = [s](std::string_view p) { return s->CanSee(kit::CleanRel(p)); };
  auto [changed, cursor] = Changes->ChangedSinceFor(st.ID, dir, r.QueryValue("since"), visible);
  w.Header().Set("Cache-Control", "no-store");
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"cursor", cursor}, {"changed", changed}});
}

}  // namespace tavmo::handlers::fm
