#include "apps/surfacerules/surfacerules.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kit/pluginwire/codec.h"

namespace tavmo::surfacerules {
namespace {

using json = nlohmann::json;

const json& answerAt(const json& answers, const std::string& key) {
  static const json missing;
  if (!answers.is_object()) return missing;
  auto it = answers.find(key);
  return it == answers.end() ? missing : *it;
}

void walkNodes(const std::vector<Node>& nodes, const std::function<void(const Node&)>& visit) {
  for (const Node& n : nodes) {
    visit(n);
    walkNodes(n.Children, visit);
  }
}

std::vector<Field> keyedFields(const std::vector<Field>& fields) {
  std::vector<Field> out;
  for (const Field& f : fields) {
    if (!f.Key.empty()) out.push_back(f);
  }
  return out;
}

std::set<std::string> keysOf(const std::vector<Field>& fields) {
  std::set<std::string> out;
  for (const Field& f : fields) out.insert(f.Key);
  return out;
}

}  // namespace

std::vector<Field> SurfaceNodeFields(const json& props) {
  if (!props.is_object()) return {};
  auto it = props.find("fields");
  if (it == props.end() || !it->is_array()) return {};
  std::vector<Field> out;
  for (const json& item : *it) {
    auto f = pluginwire::FromJSON<Field>(item, pluginwire::Mode::kLenient);
    // A list with an entry that is no field does not read at all.
    if (!f) return {};
    if (!f->Key.empty()) out.push_back(std::move(*f));
  }
  return out;
}

std::vector<Field> SurfaceFormFields(const std::vector<Node>& nodes) {
  std::vector<Field> out;
  walkNodes(nodes, [&](const Node& n) {
    if (n.Type != "form") return;
    for (Field& f : SurfaceNodeFields(n.Props)) out.push_back(std::move(f));
  });
  return out;
}

std::vector<std::string> SurfaceValueStrings(const json& answer) {
  if (answer.is_null()) return {};
  if (answer.is_array()) {
    std::vector<std::string> out;
    for (const json& v : answer) out.push_back(v.is_string() ? v.get<std::string>() : appsurface::ValueString(v));
    return out;
  }
  return {appsurface::ValueString(answer)};
}

bool SurfaceConditionMet(const std::optional<Condition>& cond, const json& answers) {
  if (!cond || cond->Key.empty()) return true;
  const json& v = answerAt(answers, cond->Key);
  if (!appsurface::Answered(v)) return false;
  if (cond->Equals.empty()) return true;
  for (const std::string& s : SurfaceValueStrings(v)) {
    if (std::find(cond->Equals.begin(), cond->Equals.end(), s) != cond->Equals.end()) return true;
  }
  return false;
}

std::vector<Field> VisibleSurfaceFields(const std::vector<Field>& fields, const json& answers) {
  std::vector<Field> kept = keyedFields(fields);
  if (kept.empty()) return {};
  std::vector<Field> visible = kept;
  const size_t passes = kept.size() + 1;
  for (size_t pass = 0; pass < passes; ++pass) {
    const std::set<std::string> shown = keysOf(visible);
    json seen = answers.is_object() ? answers : json::object();
    for (const Field& f : kept) {
      if (!shown.contains(f.Key)) seen.erase(f.Key);
    }
    std::vector<Field> next;
    for (const Field& f : kept) {
      if (SurfaceConditionMet(f.ShowWhen, seen)) next.push_back(f);
    }
    const bool settled = next.size() == visible.size();
    visible = std::move(next);
    if (settled) break;
  }
  return visible;
}

std::vector<std::string> HiddenSurfaceKeys(const std::vector<Field>& fields, const json& answers) {
  const std::set<std::string> shown = keysOf(VisibleSurfaceFields(fields, answers));
  std::vector<std::string> out;
  for (const Field& f : keyedFields(fields)) {
    if (!shown.contains(f.Key)) out.push_back(f.Key);
  }
  return out;
}

json StripHiddenSurfaceValues(const std::vector<Field>& fields, const json& answers) {
  if (!answers.is_object()) return answers;
  json out = answers;
  for (const std::string& key : HiddenSurfaceKeys(fields, answers)) out.erase(key);
  return out;
}

std::vector<Field> MissingRequiredSurfaceFields(const std::vector<Field>& fields, const json& answers) {
  const std::vector<Field> visible = VisibleSurfaceFields(fields, answers);
  const json shown = StripHiddenSurfaceValues(fields, answers);
  std::vector<Field> out;
  for (const Field& f : visible) {
    const bool required = f.Required || (f.RequiredWhen && SurfaceConditionMet(f.RequiredWhen, shown));
    if (required && !appsurface::Answered(answerAt(shown, f.Key))) out.push_back(f);
  }
  return out;
}

std::pair<json, std::vector<FieldProblem>> JudgeSurfaceValues(const std::vector<Node>& nodes,
                                                              const std::vector<Field>& fields,
                                                              const json& answers) {
  json judged = answers;
  std::vector<FieldProblem> problems;
  for (const Field& f : VisibleSurfaceFields(fields, answers)) {
    if (auto p = appsurface::CheckFieldValue(answerAt(answers, f.Key), f)) problems.push_back(std::move(*p));
  }
  std::vector<FieldProblem> nodeProblems;
  walkNodes(nodes, [&](const Node& n) {
    if (n.ID.empty()) return;
    if (n.Type == "pin-input") {
      const json length = n.Props.is_object() && n.Props.contains("length") ? n.Props["length"] : json();
      if (auto p = appsurface::CheckPin(n.ID, appsurface::PinLength(length), answerAt(answers, n.ID))) {
        nodeProblems.push_back(std::move(*p));
      }
      return;
    }
    if (n.Type == "pdf-fields" && n.Props.is_object() && n.Props.value("mode", json()) == "fill" &&
        judged.is_object() && judged.contains(n.ID)) {
      auto [value, found] = appsurface::JudgePdfFill(n.ID, n.Props, judged[n.ID]);
      judged[n.ID] = std::move(value);
      for (FieldProblem& p : found) nodeProblems.push_back(std::move(p));
    }
  });
  for (FieldProblem& p : nodeProblems) problems.push_back(std::move(p));
  return {std::move(judged), std::move(problems)};
}

}  // namespace tavmo::surfacerules
