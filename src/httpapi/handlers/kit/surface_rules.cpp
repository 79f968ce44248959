#include "httpapi/handlers/kit/surface_rules.h"

#include <nlohmann/json.hpp>

#include "apps/surfacerules/surfacerules.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"

namespace tavmo::handlers::kit {
namespace {

// The submitted answers of an event's data: its "values" when that is a
// non-empty object.
const nlohmann::json* submittedValues(const nlohmann::json& data) {
  if (!data.is_object()) return nullptr;
  auto it = data.find("values");
  if (it == data.end() || !it->is_object() || it->empty()) return nullptr;
  return &*it;
}

class formRules final : public SurfaceRules {
 public:
  base::Result<bool> Gate(http::ResponseWriter& w, std::string_view lang, std::string_view event,
                          const nlohmann::json& state, nlohmann::json& data,
                          const std::function<base::Result<Surface>()>& fetch) override {
    if (event != "submit" && event != "action") return true;
    const nlohmann::json* values = submittedValues(data);
    if (!values) return true;
    // The screen as the app draws it for these answers decides; what the
    // browser shows or claims is visible counts for nothing.
    auto surface = fetch();
    if (!surface) return std::unexpected(surface.error());
    const std::vector<surfacerules::Field> fields = surfacerules::SurfaceFormFields(surface->Nodes);
    std::vector<std::string> missing;
    for (const auto& f : surfacerules::MissingRequiredSurfaceFields(fields, *values)) missing.push_back(f.Key);
    if (!missing.empty()) {
      WriteSurfaceRefused(w, lang, missing, {});
      return false;
    }
    auto [judged, problems] = surfacerules::JudgeSurfaceValues(
        surface->Nodes, fields, surfacerules::StripHiddenSurfaceValues(fields, *values));
    if (!problems.empty()) {
      WriteSurfaceRefused(w, lang, {}, problems);
      return false;
    }
    data["values"] = std::move(judged);
    return true;
  }

  void Mark(std::string_view event, Surface& surface, const nlohmann::json& data, std::string_view lang) override {
    if (event != "change") return;
    const nlohmann::json* values = submittedValues(data);
    if (!values) return;
    const std::vector<surfacerules::Field> fields = surfacerules::SurfaceFormFields(surface.Nodes);
    auto [judged, problems] = surfacerules::JudgeSurfaceValues(
        surface.Nodes, fields, surfacerules::StripHiddenSurfaceValues(fields, *values));
    for (const appsurface::FieldProblem& p : problems) {
      // A text the app set for a field wins over the host's.
      Text& text = surface.Errors[p.Key];
      bool empty = true;
      for (const auto& [tag, s] : text) empty = empty && s.empty();
      if (empty) text = Text{{std::string(lang), p.Say(lang)}};
    }
  }
};

}  // namespace

std::shared_ptr<SurfaceRules> NewSurfaceRules() { return std::make_shared<formRules>(); }

void WriteSurfaceRefused(http::ResponseWriter& w, std::string_view lang, const std::vector<std::string>& missing,
                         const std::vector<appsurface::FieldProblem>& problems) {
  nlohmann::ordered_json out;
  if (!missing.empty()) {
    out["error"] = "required";
    out["message"] = srvtext::Text(lang, "server.field.required_fields");
    out["fields"] = missing;
    return WriteJSON(w, 422, out);
  }
  std::vector<std::string> keys;
  nlohmann::ordered_json invalid = nlohmann::ordered_json::object();
  nlohmann::ordered_json reasons = nlohmann::ordered_json::array();
  for (const appsurface::FieldProblem& p : problems) {
    keys.push_back(p.Key);
    invalid[p.Key] = p.Say(lang);
    nlohmann::ordered_json r;
    to_json(r, p);
    reasons.push_back(std::move(r));
  }
  out["error"] = "invalid";
  out["message"] = srvtext::Text(lang, "server.field.invalid");
  out["fields"] = keys;
  out["invalid"] = std::move(invalid);
  out["reasons"] = std::move(reasons);
  WriteJSON(w, 422, out);
}

}  // namespace tavmo::handlers::kit
