#include "httpapi/handlers/assistant/conv.h"

#include <ctime>

#include <fmt/format.h>
#include <unicode/uloc.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/utf8.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"

namespace tavmo::handlers::assistant {

namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kTitleRunes = 80;
constexpr std::string_view kEllipsis = "…";
constexpr std::string_view kUnnamedPerson = "the person signed in";
constexpr int kPromptLines = 9;

// JSON text as a value: an object for blank text (the arguments of a call
// that had none), the text as a string when it is not JSON.
ojson rawValue(std::string_view text) {
  if (base::TrimSpace(text).empty()) return ojson::object();
  ojson v = ojson::parse(text, nullptr, false);
  if (v.is_discarded()) return ojson(std::string(text));
  return v;
}

std::string rawText(const ojson& v) { return v.is_null() ? std::string() : v.dump(); }

template <class T>
T member(const ojson& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  return it->get<T>();
}

ojson undoJSON(const assistantUndoCall& u) { return ojson{{"tool", u.Tool}, {"args", rawValue(u.Args)}}; }

ojson stepJSON(const assistantStep& s) {
  ojson j;
  j["id"] = s.ID;
  j["call_id"] = s.CallID;
  j["tool"] = s.Tool;
  j["class"] = s.Class;
  j["status"] = s.Status;
  if (!s.Why.empty()) j["why"] = s.Why;
  if (!s.Target.empty()) j["target"] = s.Target;
  if (!s.To.empty()) j["to"] = s.To;
  if (!s.Error.empty()) j["error"] = s.Error;
  if (!s.Undo.empty()) {
    ojson list = ojson::array();
    for (const auto& u : s.Undo) list.push_back(undoJSON(u));
    j["undo"] = std::move(list);
  }
  j["msg"] = s.Msg;
  j["at"] = s.At;
  if (!s.Args.empty()) {
    ojson a = rawValue(s.Args);
    if (!(a.is_object() && a.empty())) j["args"] = std::move(a);
  }
  return j;
}

assistantStep stepFrom(const ojson& j) {
  if (!j.is_object()) throw std::invalid_argument("a step is not an object");
  assistantStep s;
  s.ID = member<int64_t>(j, "id", 0);
  s.CallID = member<std::string>(j, "call_id", "");
  s.Tool = member<std::string>(j, "tool", "");
  s.Class = member<std::string>(j, "class", "");
  s.Status = member<std::string>(j, "status", "");
  s.Why = member<std::string>(j, "why", "");
  s.Target = member<std::string>(j, "target", "");
  s.To = member<std::string>(j, "to", "");
  s.Error = member<std::string>(j, "error", "");
  if (auto it = j.find("undo"); it != j.end() && !it->is_null()) {
    for (const auto& u : it->get_ref<const ojson::array_t&>()) {
      s.Undo.push_back({member<std::string>(u, "tool", ""), u.contains("args") ? rawText(u["args"]) : "{}"});
    }
  }
  s.Msg = member<int64_t>(j, "msg", 0);
  s.At = member<int64_t>(j, "at", 0);
  if (auto it = j.find("args"); it != j.end()) s.Args = rawText(*it);
  return s;
}

ojson noteJSON(const assistantNote& n) {
  ojson j{{"after", n.After}, {"key", n.Key}};
  if (!n.Params.empty()) {
    ojson p = ojson::object();
    for (const auto& [k, v] : n.Params) p[k] = v;
    j["params"] = std::move(p);
  }
  return j;
}

assistantNote noteFrom(const ojson& j) {
  if (!j.is_object()) throw std::invalid_argument("a note is not an object");
  assistantNote n;
  n.After = member<int64_t>(j, "after", -1);
  n.Key = member<std::string>(j, "key", "");
  if (auto it = j.find("params"); it != j.end() && !it->is_null()) {
    for (const auto& [k, v] : it->items()) n.Params[k] = v.get<std::string>();
  }
  return n;
}

// Unicode white space, as a run separator of titles.
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The text of one note in lang.
std::string noteText(std::string_view lang, const assistantNote& n) {
  return assistantText(lang, "note." + n.Key, n.Params);
}

assistantItemView noteItem(std::string_view lang, const assistantNote& n) {
  return assistantItemView{.Kind = "note", .Text = noteText(lang, n)};
}

// The paths of a context part's arguments, when they are a list of texts.
std::optional<std::vector<std::string>> contextPaths(const llm::Part& p) {
  ojson v = ojson::parse(p.Args, nullptr, false);
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.get<std::string>());
  }
  return out;
}

bool hasBuiltinEnglish(std::string_view key) {
  const auto* en = srvtext::BuiltinPack("en");
  return en && en->find(key) != en->end();
}

}  // namespace

std::string assistantConv::encode() const {
  ojson j;
  j["v"] = V;
  j["system"] = System;
  j["provider"] = Provider;
  j["model"] = Model;
  j["messages"] = Messages;
  ojson steps = ojson::array();
  for (const auto& s : Steps) steps.push_back(stepJSON(s));
  j["steps"] = std::move(steps);
  if (Pending) j["pending"] = *Pending;
  if (!Notes.empty()) {
    ojson notes = ojson::array();
    for (const auto& n : Notes) notes.push_back(noteJSON(n));
    j["notes"] = std::move(notes);
  }
  if (!Undone.empty()) j["undone"] = Undone;
  j["usage"] = Usage;
  return j.dump();
}

base::Result<assistantConv> parseAssistantConv(std::string_view state) {
  assistantConv c;
  if (base::TrimSpace(state).empty()) return c;
  ojson j = ojson::parse(state, nullptr, false);
  if (j.is_discarded()) return base::Fail(base::Error("assistant: the conversation record is not JSON"));
  if (!j.is_object()) return base::Fail(base::Error("assistant: the conversation record is not an object"));
  try {
    c.V = member<int64_t>(j, "v", 1);
    c.System = member<std::string>(j, "system", "");
    c.Provider = member<std::string>(j, "provider", "");
    c.Model = member<std::string>(j, "model", "");
    if (auto it = j.find("messages"); it != j.end() && !it->is_null()) c.Messages = it->get<std::vector<llm::Message>>();
    if (auto it = j.find("steps"); it != j.end() && !it->is_null()) {
      for (const auto& s : it->get_ref<const ojson::array_t&>()) c.Steps.push_back(stepFrom(s));
    }
    if (auto it = j.find("pending"); it != j.end() && !it->is_null()) c.Pending = it->get<llm::Batch>();
    if (auto it = j.find("notes"); it != j.end() && !it->is_null()) {
      for (const auto& n : it->get_ref<const ojson::array_t&>()) c.Notes.push_back(noteFrom(n));
    }
    if (auto it = j.find("undone"); it != j.end() && !it->is_null()) c.Undone = it->get<std::vector<int64_t>>();
    if (auto it = j.find("usage"); it != j.end() && !it->is_null()) c.Usage = it->get<llm::Usage>();
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("assistant: the conversation record does not decode: {}", e.what()));
  }
  return c;
}

assistantStep* assistantConv::step(std::string_view callID) {
  for (auto& s : Steps) {
    if (s.CallID == callID) return &s;
  }
  return nullptr;
}
const assistantStep* assistantConv::step(std::string_view callID) const {
  return const_cast<assistantConv*>(this)->step(callID);
}

assistantStep* assistantConv::stepByID(int64_t id) {
  for (auto& s : Steps) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}
const assistantStep* assistantConv::stepByID(int64_t id) const {
  return const_cast<assistantConv*>(this)->stepByID(id);
}

void assistantConv::note(std::string_view key, srvtext::Vars vars) {
  Notes.push_back({static_cast<int64_t>(Messages.size()) - 1, std::string(key), std::move(vars)});
}

std::string assistantTitle(std::string_view message) {
  // The words between runs of white space, joined by one space.
  std::string joined;
  size_t runes = 0, cut = std::string::npos;
  bool pendingSpace = false;
  for (size_t i = 0; i < message.size();) {
    base::DecodedRune d = base::DecodeRune(message, i);
    if (isSpaceRune(d.rune)) {
      pendingSpace = !joined.empty();
    } else {
      if (pendingSpace) {
        if (runes == kTitleRunes) cut = joined.size();
        joined += ' ';
        ++runes;
        pendingSpace = false;
      }
      if (runes == kTitleRunes) cut = joined.size();
      joined.append(message.substr(i, d.width));
      ++runes;
    }
    i += d.width;
  }
  if (runes <= kTitleRunes) return joined;
  return std::string(base::TrimSpace(std::string_view(joined).substr(0, cut))) + std::string(kEllipsis);
}

std::string assistantLanguageName(std::string_view tag) {
  std::string t(base::TrimSpace(tag));
  if (t.empty()) return "English";
  char id[ULOC_FULLNAME_CAPACITY] = {};
  int32_t parsed = 0;
  UErrorCode st = U_ZERO_ERROR;
  uloc_forLanguageTag(t.c_str(), id, sizeof id, &parsed, &st);
  if (U_FAILURE(st) || parsed != static_cast<int32_t>(t.size()) || id[0] == '\0') return "English";
  char lang[ULOC_LANG_CAPACITY] = {};
  st = U_ZERO_ERROR;
  uloc_getLanguage(id, lang, sizeof lang, &st);
  if (U_FAILURE(st) || lang[0] == '\0') return "English";
  UChar name[128] = {};
  st = U_ZERO_ERROR;
  int32_t n = uloc_getDisplayLanguage(id, "en", name, 128, &st);
  if (U_FAILURE(st) || st == U_USING_DEFAULT_WARNING || n <= 0 || n >= 128) return "English";
  std::string out;
  for (int32_t i = 0; i < n; ++i) {
    char32_t r = name[i];
    if (r >= 0xD800 && r <= 0xDBFF && i + 1 < n) r = 0x10000 + ((r - 0xD800) << 10) + (name[++i] - 0xDC00);
    base::AppendRune(out, r);
  }
  // ICU answers an unknown language with its own code.
  if (base::EqualFold(out, lang)) return "English";
  return out;
}

std::string assistantSystemPrompt(const model::User& user, std::string_view lang, base::Time now) {
  std::string name(base::TrimSpace(user.DisplayName));
  if (name.empty()) name = kUnnamedPerson;
  std::time_t secs = static_cast<std::time_t>(base::UnixSeconds(now));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  std::string date = fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  srvtext::Vars vars{{"name", name}, {"language", assistantLanguageName(lang)}, {"date", date}};
  std::vector<std::string> lines;
  for (int i = 1; i <= kPromptLines; ++i) lines.push_back(srvtext::Text("en", fmt::format("server.assistant.prompt.{}", i), vars));
  return base::Join(lines, "\n");
}

llm::Part assistantContextPart(const std::vector<std::string>& paths) {
  llm::Part p;
  p.Kind = llm::PartKind::kText;
  p.Text = "The person has these selected in the explorer:\n- " + base::Join(paths, "\n- ");
  p.Args = ojson(paths).dump();
  p.Context = true;
  return p;
}

std::string assistantText(std::string_view lang, std::string_view key, const srvtext::Vars& vars) {
  return srvtext::Text(srvtext::Pick({std::string(lang)}), "server.assistant." + std::string(key), vars);
}

std::string assistantToolLabel(std::string_view lang, std::string_view tool) {
  std::string key = "tool." + std::string(tool);
  if (!hasBuiltinEnglish("server.assistant." + key)) return std::string(tool);
  return assistantText(lang, key);
}

std::string assistantQuestion(std::string_view lang, const assistantStep& step) {
  srvtext::Vars vars{{"target", step.Target}, {"dest", step.To}};
  std::string key = "confirm." + step.Tool;
  if (hasBuiltinEnglish("server.assistant." + key)) return assistantText(lang, key, vars);
  vars["tool"] = assistantToolLabel(lang, step.Tool);
  return assistantText(lang, "confirm.generic", vars);
}

assistantStepView view(const assistantStep& s, std::string_view lang) {
  assistantStepView v;
  v.ID = s.ID;
  v.Tool = s.Tool;
  v.Label = assistantToolLabel(lang, s.Tool);
  v.Class = s.Class;
  v.Status = s.Status;
  v.StatusLabel = assistantText(lang, "status." + s.Status);
  v.Target = s.Target;
  v.To = s.To;
  v.Error = s.Error;
  v.CanUndo = s.Status == kStepDone && !s.Undo.empty();
  if (s.Status == kStepWaiting) {
    v.Question = assistantQuestion(lang, s);
    v.Note = assistantText(lang, "why." + (s.Why.empty() ? std::string("irreversible") : s.Why), {{"dest", s.To}});
    v.Args = s.Args.empty() ? std::string("{}") : s.Args;
  }
  return v;
}

assistantConvView assistantConv::view(const model::AssistantConversation& row, std::string_view lang) const {
  assistantConvView out;
  out.ID = row.ID;
  out.Title = row.Title;
  out.UpdatedMs = row.UpdatedMs;
  out.Provider = Provider;
  out.Model = Model;
  auto notesAfter = [&](int64_t index) {
    for (const auto& n : Notes) {
      if (n.After == index) out.Items.push_back(noteItem(lang, n));
    }
  };
  notesAfter(-1);
  for (size_t i = 0; i < Messages.size(); ++i) {
    const llm::Message& m = Messages[i];
    if (m.Role == llm::Role::kUser) {
      std::vector<std::string> texts, paths;
      for (const auto& p : m.Parts) {
        if (p.Kind != llm::PartKind::kText) continue;
        if (p.Context) {
          if (auto got = contextPaths(p)) paths = std::move(*got);
          continue;
        }
        texts.push_back(p.Text);
      }
      std::string text(base::TrimSpace(base::Join(texts, "\n")));
      if (!text.empty() || !paths.empty()) {
        out.Items.push_back(assistantItemView{.Kind = "user", .Text = std::move(text), .Paths = std::move(paths)});
      }
    } else {
      std::string text;
      for (const auto& p : m.Parts) {
        if (p.Kind == llm::PartKind::kText) text += p.Text;
      }
      text = std::string(base::TrimSpace(text));
      if (!text.empty()) out.Items.push_back(assistantItemView{.Kind = "assistant", .Text = std::move(text)});
      for (const auto& s : Steps) {
        if (s.Msg == static_cast<int64_t>(i)) out.Items.push_back(assistantItemView{.Kind = "step", .Step = assistant::view(s, lang)});
      }
    }
    notesAfter(static_cast<int64_t>(i));
  }
  if (Pending) {
    if (const llm::ToolCall* call = llm::Waiting(&*Pending)) {
      if (const assistantStep* s = step(call->ID)) out.Waiting = assistant::view(*s, lang);
    }
  }
  return out;
}

void to_json(nlohmann::ordered_json& j, const assistantStepView& v) {
  j = ojson::object();
  j["id"] = v.ID;
  j["tool"] = v.Tool;
  j["label"] = v.Label;
  j["class"] = v.Class;
  j["status"] = v.Status;
  j["status_label"] = v.StatusLabel;
  if (!v.Target.empty()) j["target"] = v.Target;
  if (!v.To.empty()) j["to"] = v.To;
  if (!v.Error.empty()) j["error"] = v.Error;
  j["can_undo"] = v.CanUndo;
  if (v.Question) j["question"] = *v.Question;
  if (v.Note) j["note"] = *v.Note;
  if (v.Args) j["args"] = rawValue(*v.Args);
}

void to_json(nlohmann::ordered_json& j, const assistantItemView& v) {
  j = ojson::object();
  j["kind"] = v.Kind;
  if (!v.Text.empty()) j["text"] = v.Text;
  if (!v.Paths.empty()) j["paths"] = v.Paths;
  if (v.Step) j["step"] = *v.Step;
}

void to_json(nlohmann::ordered_json& j, const assistantConvView& v) {
  j = ojson::object();
  j["id"] = v.ID;
  j["title"] = v.Title;
  j["updated_ms"] = v.UpdatedMs;
  j["provider"] = v.Provider;
  j["model"] = v.Model;
  ojson items = ojson::array();
  for (const auto& i : v.Items) items.push_back(i);
  j["items"] = std::move(items);
  if (v.Waiting) j["waiting"] = *v.Waiting;
}

}  // namespace tavmo::handlers::assistant
