#include "httpapi/handlers/kit/json_text.h"

#include <algorithm>
#include <utility>

#include "base/json_quote.h"
#include "httpapi/handlers/kit/answers.h"
#include "lib/http/request.h"

namespace tavmo::handlers::kit {

void WriteJSONText(http::ResponseWriter& w, int status, std::string text) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body = base::EscapeMarkupJSON(std::move(text));
  body += '\n';
  (void)w.Write(body);
}

void WritePlainJSON(http::ResponseWriter& w, int status, const json::PlainMembers& members) {
  std::string text;
  json::AppendPlainObject(text, members);
  WriteJSONText(w, status, std::move(text));
}

std::optional<json::RawValue> ReadRawObject(http::Request& r, size_t limit) {
  auto text = http::ReadBody(r, limit);
  if (!text) return std::nullopt;
  auto doc = json::ParseRawStrict(*text);
  if (!doc || doc->kind != json::RawKind::kObject) return std::nullopt;
  return std::move(*doc);
}

bool RefuseUnchanged(http::ResponseWriter& w, const json::RawValue& doc,
                     std::initializer_list<std::string_view> changes) {
  if (doc.kind != json::RawKind::kObject) return false;
  const std::string* first = nullptr;
  for (const auto& [name, v] : doc.members) {
    if (std::find(changes.begin(), changes.end(), std::string_view(name)) != changes.end()) continue;
    if (first == nullptr || name < *first) first = &name;
  }
  if (first == nullptr) return false;
  WriteUnreadField(w, *first);
  return true;
}

}  // namespace tavmo::handlers::kit
