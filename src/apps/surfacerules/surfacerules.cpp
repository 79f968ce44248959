#include "apps/surfacerules/surfacerules.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>
#include <string>
#include <string_view>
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

std::vector<const Field*> keyedFields(const std::vector<Field>& fields) {
  std::vector<const Field*> out;
  for (const Field& f : fields) {
    if (!f.Key.empty()) out.push_back(&f);
  }
  return out;
}

bool conditionMet(const std::optional<Condition>& cond, const json& answers) {
  if (!cond || cond->Key.empty()) return true;
  const json& v = answerAt(answers, cond->Key);
  if (!appsurface::Answered(v)) return false;
  if (cond->Equals.empty()) return true;
  auto listed = [&](const std::string& s) {
    return std::find(cond->Equals.begin(), cond->Equals.end(), s) != cond->Equals.end();
  };
  if (v.is_string()) return listed(v.get_ref<const std::string&>());
  for (const std::string& s : SurfaceValueStrings(v)) {
    if (listed(s)) return true;
  }
  return false;
}

// Which keyed fields are visible: the fixpoint. A pass reads every
// condition with the answers of the fields hidden so far removed; since a
// removed answer is an unanswered one, a field's condition is met in a
// pass exactly when it is met by the answers as given and no field owning
// its key is hidden. At most one pass more than there are fields.
std::vector<char> visibility(const std::vector<const Field*>& kept, const json& answers) {
  const size_t n = kept.size();
  std::unordered_map<std::string_view, std::vector<size_t>> owning;
  for (size_t i = 0; i < n; ++i) owning[kept[i]->Key].push_back(i);
  std::vector<char> met(n, 0);
  std::vector<const std::vector<size_t>*> owners(n, nullptr);
  for (size_t i = 0; i < n; ++i) {
    const std::optional<Condition>& cond = kept[i]->ShowWhen;
    met[i] = conditionMet(cond, answers) ? 1 : 0;
    if (cond && !cond->Key.empty()) {
      if (auto it = owning.find(cond->Key); it != owning.end()) owners[i] = &it->second;
    }
  }
  std::vector<char> visible(n, 1);
  size_t count = n;
  for (size_t pass = 0; pass < n + 1; ++pass) {
    std::vector<char> next(n, 0);
    size_t shown = 0;
    for (size_t i = 0; i < n; ++i) {
      bool on = met[i] != 0;
      if (on && owners[i] != nullptr) {
        for (size_t j : *owners[i]) on = on && visible[j] != 0;
      }
      next[i] = on ? 1 : 0;
      shown += next[i];
    }
    const bool settled = shown == count;
    visible = std::move(next);
    count = shown;
    if (settled) break;
  }
  return visible;
}

// The answers without those of the hidden keyed fields.
json stripped(const std::vector<const Field*>& kept, const std::vector<char>& visible, const json& answers) {
  if (!answers.is_object()) return answers;
  json out = answers;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!visible[i]) out.erase(kept[i]->Key);
  }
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
    for (Field& f : SurfaceNodeFields(*n.Props)) out.push_back(std::move(f));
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
  return conditionMet(cond, answers);
}

std::vector<Field> VisibleSurfaceFields(const std::vector<Field>& fields, const json& answers) {
  const std::vector<const Field*> kept = keyedFields(fields);
  const std::vector<char> visible = visibility(kept, answers);
  std::vector<Field> out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (visible[i]) out.push_back(*kept[i]);
  }
  return out;
}

std::vector<std::string> HiddenSurfaceKeys(const std::vector<Field>& fields, const json& answers) {
  const std::vector<const Field*> kept = keyedFields(fields);
  const std::vector<char> visible = visibility(kept, answers);
  std::vector<std::string> out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!visible[i]) out.push_back(kept[i]->Key);
  }
  return out;
}

json StripHiddenSurfaceValues(const std::vector<Field>& fields, const json& answers) {
  const std::vector<const Field*> kept = keyedFields(fields);
  return stripped(kept, visibility(kept, answers), answers);
}

std::vector<Field> MissingRequiredSurfaceFields(const std::vector<Field>& fields, const json& answers) {
  const std::vector<const Field*> kept = keyedFields(fields);
  const std::vector<char> visible = visibility(kept, answers);
  const json shown = stripped(kept, visible, answers);
  std::vector<Field> out;
  for (size_t i = 0; i < kept.size(); ++i) {
    const Field& f = *kept[i];
    if (!visible[i]) continue;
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
  const std::vector<const Field*> kept = keyedFields(fields);
  const std::vector<char> visible = visibility(kept, answers);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (!visible[i]) continue;
    if (auto p = appsurface::CheckFieldValue(answerAt(answers, kept[i]->Key), *kept[i])) problems.push_back(std::move(*p));
  }
  std::vector<FieldProblem> nodeProblems;
  walkNodes(nodes, [&](const Node& n) {
    if (n.ID.empty()) return;
    if (n.Type == "pin-input") {
      const json length = n.Props->is_object() && n.Props->contains("length") ? n.Props["length"] : json();
      if (auto p = appsurface::CheckPin(n.ID, appsurface::PinLength(length), answerAt(answers, n.ID))) {
        nodeProblems.push_back(std::move(*p));
      }
      return;
    }
    if (n.Type == "pdf-fields" && n.Props->is_object() && n.Props->value("mode", json()) == "fill" &&
        judged.is_object() && judged.contains(n.ID)) {
      auto [value, found] = appsurface::JudgePdfFill(n.ID, *n.Props, judged[n.ID]);
      judged[n.ID] = std::move(value);
      for (FieldProblem& p : found) nodeProblems.push_back(std::move(p));
    }
  });
  for (FieldProblem& p : nodeProblems) problems.push_back(std::move(p));
  return {std::move(judged), std::move(problems)};
}

}  // namespace tavmo::surfacerules
