// PDF fill forms and the sanitising of surfaces.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/appsurface/appsurface.h"
#include "apps/appsurface/values_impl.h"
#include "base/strings.h"

namespace tavmo::appsurface {

namespace {

using json = nlohmann::json;

constexpr std::string_view kBoxTypes[] = {"signature", "initials", "date", "text", "checkbox"};

// White space as the rules' "\s" means it.
bool ruleSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ^[^\s@]+@[^\s@]+\.[^\s@]{2,}$
bool emailShape(std::string_view s) {
  for (char c : s) {
    if (ruleSpace(c)) return false;
  }
  size_t at = s.find('@');
  if (at == std::string_view::npos || at == 0 || s.find('@', at + 1) != std::string_view::npos) return false;
  std::string_view domain = s.substr(at + 1);
  // Some dot with at least one character before it and two after it.
  for (size_t i = 1; i + 2 < domain.size(); ++i) {
    if (domain[i] == '.') return true;
  }
  return false;
}

// ^-?[0-9]+([.,][0-9]+)?$
bool numberShape(std::string_view s) {
  if (!s.empty() && s.front() == '-') s.remove_prefix(1);
  size_t i = 0;
  while (i < s.size() && isDigit(s[i])) ++i;
  if (i == 0) return false;
  if (i == s.size()) return true;
  if (s[i] != '.' && s[i] != ',') return false;
  size_t j = i + 1;
  while (j < s.size() && isDigit(s[j])) ++j;
  return j > i + 1 && j == s.size();
}

// ^(#[0-9a-fA-F]{3,8}|(rgb|rgba|hsl|hsla)\([0-9.,%\s/]+\))$
bool colourShape(std::string_view s) {
  if (!s.empty() && s.front() == '#') {
    std::string_view hex = s.substr(1);
    if (hex.size() < 3 || hex.size() > 8) return false;
    for (char c : hex) {
      if (!isHex(c)) return false;
    }
    return true;
  }
  size_t open = s.find('(');
  if (open == std::string_view::npos) return false;
  std::string_view fn = s.substr(0, open);
  if (fn != "rgb" && fn != "rgba" && fn != "hsl" && fn != "hsla") return false;
  if (s.size() < open + 3 || s.back() != ')') return false;
  for (char c : s.substr(open + 1, s.size() - open - 2)) {
    if (!(isDigit(c) || c == '.' || c == ',' || c == '%' || c == '/' || ruleSpace(c))) return false;
  }
  return true;
}

// YYYY-MM-DD naming a day of the calendar.
bool calendarDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!isDigit(s[i])) return false;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
  };
  int y = num(0, 4), m = num(5, 2), d = num(8, 2);
  if (m < 1 || m > 12 || d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int last = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= last;
}

json ruleJSON(const PdfRule& r) {
  json j = json::object();
  j["kind"] = r.Kind;
  if (r.Min > 0) j["min"] = r.Min;
  if (r.Max > 0) j["max"] = r.Max;
  return j;
}

// The first failure of a text against a box rule: reason and limit.
std::optional<std::pair<std::string, int64_t>> ruleProblem(std::string_view value, const std::optional<PdfRule>& rule) {
  std::string_view v = base::TrimSpace(value);
  if (!rule || v.empty()) return std::nullopt;
  auto n = static_cast<int64_t>(UTF16Length(v));
  if (rule->Min > 0 && n < rule->Min) return std::pair<std::string, int64_t>{"too_short", rule->Min};
  if (rule->Max > 0 && n > rule->Max) return std::pair<std::string, int64_t>{"too_long", rule->Max};
  if (rule->Kind == "email" && !emailShape(v)) return std::pair<std::string, int64_t>{"email", 0};
  if (rule->Kind == "number" && !numberShape(v)) return std::pair<std::string, int64_t>{"number", 0};
  return std::nullopt;
}

struct box {
  std::string ID, Type, Assignee, Label;
  std::optional<PdfRule> Rule;
};

std::vector<box> boxesOf(const json& props) {
  std::vector<box> out;
  if (!props.is_object()) return out;
  auto fields = props.find("fields");
  if (fields == props.end() || !fields->is_array()) return out;
  std::set<std::string, std::less<>> seen;
  for (const json& e : *fields) {
    if (!e.is_object()) continue;
    box b;
    if (auto id = e.find("id"); id != e.end() && !id->is_null()) b.ID = ValueString(*id);
    if (auto t = e.find("type"); t != e.end() && t->is_string()) b.Type = t->get<std::string>();
    bool known = false;
    for (std::string_view t : kBoxTypes) known = known || t == b.Type;
    if (b.ID.empty() || !known || seen.contains(b.ID)) continue;
    seen.insert(b.ID);
    if (auto a = e.find("assignee"); a != e.end() && a->is_string()) b.Assignee = a->get<std::string>();
    if (auto l = e.find("label"); l != e.end() && l->is_string()) b.Label = l->get<std::string>();
    if (b.Type == "text") {
      if (auto r = e.find("rule"); r != e.end()) b.Rule = NormalizePdfRule(*r);
    }
    out.push_back(std::move(b));
  }
  return out;
}

bool drawn(std::string_view type) {
  for (std::string_view t : kDrawnTypes) {
    if (t == type) return true;
  }
  return false;
}

void scrub(json& props) {
  if (!props.is_object()) return;
  if (auto src = props.find("src"); src != props.end() && src->is_object()) src->erase("url");
  if (auto signers = props.find("signers"); signers != props.end() && signers->is_array()) {
    for (json& s : *signers) {
      if (!s.is_object()) continue;
      auto c = s.find("color");
      if (c != s.end() && c->is_string() && !colourShape(base::TrimSpace(c->get_ref<const std::string&>())))
        s.erase(c);
    }
  }
}

void normalize(pluginwire::Node& n) {
  if (n.Type == "pin-input") {
    if (!n.Props->is_object()) n.Props = json::object();
    json length = n.Props->contains("length") ? n.Props["length"] : json();
    n.Props["length"] = PinLength(length);
    return;
  }
  if (n.Type != "pdf-fields" || !n.Props->is_object()) return;
  auto fields = n.Props->find("fields");
  if (fields == n.Props->end() || !fields->is_array()) return;
  for (json& e : *fields) {
    if (!e.is_object() || !e.contains("rule")) continue;
    std::optional<PdfRule> rule;
    if (auto t = e.find("type"); t != e.end() && t->is_string() && t->get_ref<const std::string&>() == "text")
      rule = NormalizePdfRule(e["rule"]);
    if (rule) {
      e["rule"] = ruleJSON(*rule);
    } else {
      e.erase("rule");
    }
  }
}

std::vector<pluginwire::Node> prune(std::vector<pluginwire::Node>& nodes, int depth, int64_t& budget) {
  std::vector<pluginwire::Node> kept;
  if (depth >= kMaxDepth) return kept;
  for (pluginwire::Node& n : nodes) {
    if (budget < 1) break;
    if (!drawn(n.Type)) continue;
    --budget;
    scrub(*n.Props);
    normalize(n);
    n.Children = prune(n.Children, depth + 1, budget);
    kept.push_back(std::move(n));
  }
  return kept;
}

}  // namespace

std::optional<PdfRule> NormalizePdfRule(const json& rule) {
  if (!rule.is_object()) return std::nullopt;
  PdfRule r;
  if (auto k = rule.find("kind"); k != rule.end() && k->is_string()) {
    const std::string& kind = k->get_ref<const std::string&>();
    if (kind == "number" || kind == "email") r.Kind = kind;
  }
  for (auto [name, into] : {std::pair{"min", &r.Min}, std::pair{"max", &r.Max}}) {
    auto v = rule.find(name);
    if (v == rule.end()) continue;
    if (auto n = WholeOrTruncated(*v); n && *n > 0) *into = *n;
  }
  if (r.Kind == "any" && r.Min == 0 && r.Max == 0) return std::nullopt;
  return r;
}

std::pair<json, std::vector<FieldProblem>> JudgePdfFill(std::string_view node_id, const json& props, const json& value) {
  std::vector<FieldProblem> problems;
  if (value.is_null()) return {json(), problems};
  const json* fields = nullptr;
  if (value.is_object()) {
    auto f = value.find("fields");
    if (f == value.end() || f->is_null()) {
      fields = nullptr;
    } else if (f->is_array()) {
      fields = &*f;
    } else {
      problems.push_back({std::string(node_id), "shape", 0});
      return {value, problems};
    }
  } else {
    problems.push_back({std::string(node_id), "shape", 0});
    return {value, problems};
  }
  std::vector<box> boxes = boxesOf(props);
  std::string signer;
  if (props.is_object()) {
    if (auto s = props.find("signer"); s != props.end() && s->is_string()) signer = s->get<std::string>();
  }
  json accepted = json::array();
  std::set<std::string, std::less<>> done;
  if (fields != nullptr) {
    for (const json& e : *fields) {
      if (!e.is_object()) continue;
      std::string id;
      if (auto i = e.find("id"); i != e.end() && i->is_string()) id = i->get<std::string>();
      const box* b = nullptr;
      for (const box& x : boxes) {
        if (x.ID == id) b = &x;
      }
      if (b == nullptr || done.contains(id) || (!b->Assignee.empty() && b->Assignee != signer)) continue;
      json v = e.contains("value") ? e["value"] : json();
      std::string key = std::string(node_id) + "." + b->ID;
      if (b->Type == "checkbox") {
        if (v.is_boolean()) {
          if (!v.get<bool>()) continue;
        } else {
          if (Answered(v)) problems.push_back({key, "bool", 0});
          continue;
        }
      } else {
        if (!Answered(v)) continue;
        if (!v.is_string()) {
          problems.push_back({key, "text", 0});
          continue;
        }
        const std::string& text = v.get_ref<const std::string&>();
        if (b->Type == "date" && !calendarDate(base::TrimSpace(text))) {
          problems.push_back({key, "date", 0});
          continue;
        }
        if (auto p = ruleProblem(text, b->Rule)) {
          problems.push_back({key, p->first, p->second});
          continue;
        }
      }
      json out = json::object();
      out["id"] = b->ID;
      out["value"] = v;
      if (!b->Label.empty()) out["label"] = b->Label;
      if (auto f = e.find("font"); f != e.end() && f->is_string() && !f->get_ref<const std::string&>().empty())
        out["font"] = *f;
      if (b->Rule) out["rule"] = ruleJSON(*b->Rule);
      accepted.push_back(std::move(out));
      done.insert(id);
    }
  }
  json cleaned = json::object();
  cleaned["fields"] = std::move(accepted);
  return {cleaned, problems};
}

void SanitizeSurface(pluginwire::Surface* surface) {
  if (surface == nullptr) return;
  int64_t budget = kMaxNodes;
  surface->Nodes = prune(surface->Nodes, 0, budget);
  if (surface->Actions.size() > kMaxActions) surface->Actions.resize(kMaxActions);
  const std::string& size = surface->Size;
  if (!size.empty() && size != "sm" && size != "md" && size != "lg" && size != "xl") surface->Size.clear();
  if (surface->Open && base::TrimSpace(surface->Open->Path).empty()) surface->Open.reset();
}

}  // namespace tavmo::appsurface
