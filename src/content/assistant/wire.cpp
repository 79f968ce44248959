#include "content/assistant/wire.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/json/json.h"
#include "lib/json/text.h"

namespace tavmo::assistant {

void jsonOut::sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!out_.empty() && out_.back() != '[' && out_.back() != '{') out_ += ',';
}

jsonOut& jsonOut::key(std::string_view k) {
  sep();
  json::AppendString(out_, k);
  out_ += ':';
  afterKey_ = true;
  return *this;
}

jsonOut& jsonOut::str(std::string_view s) {
  sep();
  size_t at = out_.size();
  if (!json::AppendString(out_, s)) {
    out_.resize(at);
    out_ += json::Dump(nlohmann::json(std::string(s)));
  }
  return *this;
}

jsonOut& jsonOut::num(int64_t n) {
  sep();
  json::AppendValue(out_, n);
  return *this;
}

jsonOut& jsonOut::boolean(bool b) {
  sep();
  out_ += b ? "true" : "false";
  return *this;
}

jsonOut& jsonOut::null() {
  sep();
  out_ += "null";
  return *this;
}

jsonOut& jsonOut::raw(std::string_view text) {
  sep();
  out_.append(text);
  return *this;
}

jsonOut& jsonOut::object(std::string_view args) {
  if (isObject(args)) return raw(base::TrimSpace(args));
  return raw("{}");
}

std::string strOf(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

int64_t intOf(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return 0;
  return it->get<int64_t>();
}

const nlohmann::json* objOf(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || !it->is_object()) return nullptr;
  return &*it;
}

const nlohmann::json* listOf(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return nullptr;
  return &*it;
}

bool boolOf(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::vector<std::string> sortedNames(const nlohmann::json& doc, const char* list, const char* key) {
  std::vector<std::string> names;
  if (const auto* entries = listOf(doc, list)) {
    for (const auto& e : *entries) {
      if (std::string name = strOf(e, key); !name.empty()) names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

void functionTools(jsonOut& w, const std::vector<ToolDef>& tools) {
  w.openList();
  for (const ToolDef& d : tools) {
    w.open().key("type").str("function").key("function").open();
    w.key("name").str(d.Name);
    if (!d.Description.empty()) w.key("description").str(d.Description);
    if (!d.Schema.empty()) w.key("parameters").object(d.Schema);
    w.close().close();
  }
  w.closeList();
}

bool isObject(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty() || text.front() != '{') return false;
  return nlohmann::json::accept(text);
}

namespace {

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The end of the string that begins at s[i] (a quote).
size_t skipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value that begins at s[i].
size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && s[i] != ' ' && s[i] != '\n' && s[i] != '\r' &&
         s[i] != '\t') {
    ++i;
  }
  return i;
}

}  // namespace

std::optional<std::string_view> rawMember(std::string_view obj, std::string_view key) {
  size_t i = skipSpace(obj, 0);
  if (i >= obj.size() || obj[i] != '{') return std::nullopt;
  ++i;
  for (;;) {
    i = skipSpace(obj, i);
    if (i >= obj.size() || obj[i] != '"') return std::nullopt;
    size_t kend = skipString(obj, i);
    std::string_view k = obj.substr(i + 1, kend - i - 2);
    i = skipSpace(obj, kend);
    if (i >= obj.size() || obj[i] != ':') return std::nullopt;
    i = skipSpace(obj, i + 1);
    size_t vend = skipValue(obj, i);
    if (k == key) return obj.substr(i, vend - i);
    i = skipSpace(obj, vend);
    if (i >= obj.size() || obj[i] != ',') return std::nullopt;
    ++i;
  }
}

}  // namespace tavmo::assistant
