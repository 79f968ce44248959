#include "content/assistant/model.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/json/json.h"

namespace tavmo::assistant {

namespace {

template <class E, size_t N>
std::optional<E> parseWord(const std::array<std::pair<E, std::string_view>, N>& words, std::string_view s) {
  for (const auto& [e, w] : words) {
    if (w == s) return e;
  }
  return std::nullopt;
}

template <class E, size_t N>
std::string_view wordOf(const std::array<std::pair<E, std::string_view>, N>& words, E e) {
  for (const auto& [k, w] : words) {
    if (k == e) return w;
  }
  return "";
}

constexpr std::array<std::pair<Role, std::string_view>, 2> kRoleWords{{
    {Role::kUser, "user"},
    {Role::kAssistant, "assistant"},
}};
constexpr std::array<std::pair<PartKind, std::string_view>, 4> kPartKindWords{{
    {PartKind::kText, "text"},
    {PartKind::kToolCall, "tool_call"},
    {PartKind::kToolResult, "tool_result"},
    {PartKind::kOpaque, "opaque"},
}};
constexpr std::array<std::pair<Decision, std::string_view>, 3> kDecisionWords{{
    {Decision::kNone, ""},
    {Decision::kApprove, "approve"},
    {Decision::kDeny, "deny"},
}};
constexpr std::array<std::pair<Stop, std::string_view>, 8> kStopWords{{
    {Stop::kEnd, "end"},
    {Stop::kToolUse, "tool_use"},
    {Stop::kMaxTokens, "max_tokens"},
    {Stop::kRefusal, "refusal"},
    {Stop::kOther, "other"},
    {Stop::kPending, "pending"},
    {Stop::kRounds, "rounds"},
    {Stop::kBudget, "budget"},
}};

}  // namespace

std::string_view Name(Role r) { return wordOf(kRoleWords, r); }
std::string_view Name(PartKind k) { return wordOf(kPartKindWords, k); }
std::string_view Name(Decision d) { return wordOf(kDecisionWords, d); }
std::string_view Name(Stop s) { return wordOf(kStopWords, s); }
std::optional<Role> ParseRole(std::string_view s) { return parseWord(kRoleWords, s); }
std::optional<PartKind> ParsePartKind(std::string_view s) { return parseWord(kPartKindWords, s); }
std::optional<Decision> ParseDecision(std::string_view s) { return parseWord(kDecisionWords, s); }
std::optional<Stop> ParseStop(std::string_view s) { return parseWord(kStopWords, s); }

std::string Message::Text() const {
  std::string out;
  for (const Part& p : Parts) {
    if (p.Kind == PartKind::kText) out += p.Text;
  }
  return out;
}

std::vector<ToolCall> Message::ToolCalls() const {
  std::vector<ToolCall> out;
  for (const Part& p : Parts) {
    if (p.Kind == PartKind::kToolCall) out.push_back(ToolCall{p.CallID, p.Tool, p.Args, Decision::kNone});
  }
  return out;
}

const ToolCall* Waiting(const Batch* b) {
  if (b == nullptr || b->Results.size() >= b->Calls.size()) return nullptr;
  return &b->Calls[b->Results.size()];
}

std::string ArgsFromText(std::string_view text) {
  std::string_view trimmed = base::TrimSpace(text);
  if (trimmed.empty()) return "{}";
  if (nlohmann::json::accept(trimmed)) return std::string(trimmed);
  return json::Dump(nlohmann::json(std::string(text)));
}

std::string ArgsText(std::string_view raw) {
  if (!raw.empty() && raw.front() == '"') {
    auto j = json::Parse(raw);
    if (j && j->is_string()) return j->get<std::string>();
  }
  return std::string(raw);
}

// ---- JSON forms ----

namespace {

template <class J>
J rawValue(const std::string& text) {
  auto j = J::parse(text, nullptr, false);
  if (j.is_discarded()) return J(text);  // never stored so; kept readable
  return j;
}

template <class J>
std::string rawText(const J& j) {
  if (j.is_null()) return "";
  return json::Dump(j);
}

template <class J>
std::string stringMember(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return "";
  if (!it->is_string()) throw json::DecodeError(std::string("field \"") + key + "\": type must be string, but is " + it->type_name());
  return it->template get<std::string>();
}

template <class J>
bool boolMember(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  if (!it->is_boolean()) throw json::DecodeError(std::string("field \"") + key + "\": type must be boolean, but is " + it->type_name());
  return it->template get<bool>();
}

template <class J>
int64_t intMember(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw json::DecodeError(std::string("field \"") + key + "\": type must be a whole number");
  return it->template get<int64_t>();
}

template <class J>
const J& objectOf(const J& j) {
  if (!j.is_object()) throw json::DecodeError(std::string("type must be object, but is ") + j.type_name());
  return j;
}

template <class J>
void partTo(J& j, const Part& p) {
  j = J::object();
  j["kind"] = Name(p.Kind);
  if (!p.Text.empty()) j["text"] = p.Text;
  if (!p.CallID.empty()) j["call_id"] = p.CallID;
  if (!p.Tool.empty()) j["tool"] = p.Tool;
  if (!p.Args.empty()) j["args"] = rawValue<J>(p.Args);
  if (p.IsError) j["is_error"] = true;
  if (!p.Provider.empty()) j["provider"] = p.Provider;
  if (!p.Raw.empty()) j["raw"] = rawValue<J>(p.Raw);
  if (p.Context) j["context"] = true;
}

template <class J>
void partFrom(const J& j, Part& p) {
  objectOf(j);
  std::string kind = stringMember(j, "kind");
  auto k = ParsePartKind(kind);
  if (!k) throw json::DecodeError("field \"kind\": unknown part kind " + base::Quote(kind));
  p = Part{};
  p.Kind = *k;
  p.Text = stringMember(j, "text");
  p.CallID = stringMember(j, "call_id");
  p.Tool = stringMember(j, "tool");
  if (auto it = j.find("args"); it != j.end()) p.Args = rawText(*it);
  p.IsError = boolMember(j, "is_error");
  p.Provider = stringMember(j, "provider");
  if (auto it = j.find("raw"); it != j.end()) p.Raw = rawText(*it);
  p.Context = boolMember(j, "context");
}

template <class J>
void messageTo(J& j, const Message& m) {
  j = J::object();
  j["role"] = Name(m.Role);
  J parts = J::array();
  for (const Part& p : m.Parts) {
    J pj;
    partTo(pj, p);
    parts.push_back(std::move(pj));
  }
  j["parts"] = std::move(parts);
}

template <class J>
std::vector<Part> partsFrom(const J& j, const char* key) {
  std::vector<Part> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) throw json::DecodeError(std::string("field \"") + key + "\": type must be array");
  for (const auto& pj : *it) {
    Part p;
    partFrom(pj, p);
    out.push_back(std::move(p));
  }
  return out;
}

template <class J>
void messageFrom(const J& j, Message& m) {
  objectOf(j);
  std::string role = stringMember(j, "role");
  auto r = ParseRole(role);
  if (!r) throw json::DecodeError("field \"role\": unknown role " + base::Quote(role));
  m.Role = *r;
  m.Parts = partsFrom(j, "parts");
}

template <class J>
void callTo(J& j, const ToolCall& c) {
  j = J::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["args"] = c.Args.empty() ? J::object() : rawValue<J>(c.Args);
  if (c.Decision != Decision::kNone) j["decision"] = Name(c.Decision);
}

template <class J>
void callFrom(const J& j, ToolCall& c) {
  objectOf(j);
  c.ID = stringMember(j, "id");
  c.Name = stringMember(j, "name");
  c.Args.clear();
  if (auto it = j.find("args"); it != j.end()) c.Args = rawText(*it);
  std::string d = stringMember(j, "decision");
  auto dec = ParseDecision(d);
  if (!dec) throw json::DecodeError("field \"decision\": unknown decision " + base::Quote(d));
  c.Decision = *dec;
}

template <class J>
void batchTo(J& j, const Batch& b) {
  j = J::object();
  J calls = J::array();
  for (const ToolCall& c : b.Calls) {
    J cj;
    callTo(cj, c);
    calls.push_back(std::move(cj));
  }
  J results = J::array();
  for (const Part& p : b.Results) {
    J pj;
    partTo(pj, p);
    results.push_back(std::move(pj));
  }
  j["calls"] = std::move(calls);
  j["results"] = std::move(results);
}

template <class J>
void batchFrom(const J& j, Batch& b) {
  objectOf(j);
  b.Calls.clear();
  if (auto it = j.find("calls"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) throw json::DecodeError("field \"calls\": type must be array");
    for (const auto& cj : *it) {
      ToolCall c;
      callFrom(cj, c);
      b.Calls.push_back(std::move(c));
    }
  }
  b.Results = partsFrom(j, "results");
  if (b.Results.size() > b.Calls.size()) throw json::DecodeError("field \"results\": more results than calls");
}

template <class J>
void usageTo(J& j, const Usage& u) {
  j = J::object();
  j["input_tokens"] = u.InputTokens;
  j["output_tokens"] = u.OutputTokens;
}

template <class J>
void usageFrom(const J& j, Usage& u) {
  objectOf(j);
  u.InputTokens = intMember(j, "input_tokens");
  u.OutputTokens = intMember(j, "output_tokens");
}

}  // namespace

void to_json(nlohmann::json& j, const Part& p) { partTo(j, p); }
void from_json(const nlohmann::json& j, Part& p) { partFrom(j, p); }
void to_json(nlohmann::ordered_json& j, const Part& p) { partTo(j, p); }
void from_json(const nlohmann::ordered_json& j, Part& p) { partFrom(j, p); }
void to_json(nlohmann::json& j, const Message& m) { messageTo(j, m); }
void from_json(const nlohmann::json& j, Message& m) { messageFrom(j, m); }
void to_json(nlohmann::ordered_json& j, const Message& m) { messageTo(j, m); }
void from_json(const nlohmann::ordered_json& j, Message& m) { messageFrom(j, m); }
void to_json(nlohmann::json& j, const ToolCall& c) { callTo(j, c); }
void from_json(const nlohmann::json& j, ToolCall& c) { callFrom(j, c); }
void to_json(nlohmann::ordered_json& j, const ToolCall& c) { callTo(j, c); }
void from_json(const nlohmann::ordered_json& j, ToolCall& c) { callFrom(j, c); }
void to_json(nlohmann::json& j, const Batch& b) { batchTo(j, b); }
void from_json(const nlohmann::json& j, Batch& b) { batchFrom(j, b); }
void to_json(nlohmann::ordered_json& j, const Batch& b) { batchTo(j, b); }
void from_json(const nlohmann::ordered_json& j, Batch& b) { batchFrom(j, b); }
void to_json(nlohmann::json& j, const Usage& u) { usageTo(j, u); }
void from_json(const nlohmann::json& j, Usage& u) { usageFrom(j, u); }
void to_json(nlohmann::ordered_json& j, const Usage& u) { usageTo(j, u); }
void from_json(const nlohmann::ordered_json& j, Usage& u) { usageFrom(j, u); }

std::string EncodeMessages(const std::vector<Message>& messages) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const Message& m : messages) j.push_back(m);
  return json::Dump(j);
}

base::Result<std::vector<Message>> DecodeMessages(std::string_view text) {
  auto j = TRY(json::ParseOrdered(text));
  return json::As<std::vector<Message>>(j);
}

std::string EncodeBatch(const Batch& b) { return json::Dump(nlohmann::ordered_json(b)); }

base::Result<Batch> DecodeBatch(std::string_view text) {
  auto j = TRY(json::ParseOrdered(text));
  return json::As<Batch>(j);
}

}  // namespace tavmo::assistant
