// What the three provider clients share on the wire: a writer of compact
// JSON request bodies that splices raw JSON (stored arguments, a
// provider's own blocks, tool schemas) in byte for byte, and a reader of
// one member's raw bytes from an object's text.
//
// Plain helpers; a writer belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "content/assistant/provider.h"
#include "content/assistant/transport.h"

namespace tavmo::assistant {

class jsonOut {
 public:
  // Containers; a member's key is given first with key().
  jsonOut& open() { sep(); out_ += '{'; return *this; }
  jsonOut& close() { out_ += '}'; return *this; }
  jsonOut& openList() { sep(); out_ += '['; return *this; }
  jsonOut& closeList() { out_ += ']'; return *this; }
  jsonOut& key(std::string_view k);

  jsonOut& str(std::string_view s);  // invalid UTF-8 becomes U+FFFD
  jsonOut& num(int64_t n);
  jsonOut& boolean(bool b);
  jsonOut& null();
  // JSON text as it stands (the caller knows it is valid).
  jsonOut& raw(std::string_view json);
  // args when they are a JSON object, else {}.
  jsonOut& object(std::string_view args);

  std::string take() { return std::move(out_); }

 private:
  void sep();
  std::string out_;
  bool afterKey_ = false;
};

// The tools as the function-calling dialects list them: each
// {"type":"function","function":{"name","description","parameters"}},
// the last two left out when empty.
void functionTools(jsonOut& w, const std::vector<ToolDef>& tools);

// The raw text of the member key of the JSON object text obj (valid JSON),
// or none.
std::optional<std::string_view> rawMember(std::string_view obj, std::string_view key);

// Typed reads of one member of a JSON object: "" or 0 or nullptr when the
// member is absent, null or of another type (or j is no object).
std::string strOf(const nlohmann::json& j, const char* key);
int64_t intOf(const nlohmann::json& j, const char* key);
const nlohmann::json* objOf(const nlohmann::json& j, const char* key);
const nlohmann::json* listOf(const nlohmann::json& j, const char* key);
bool boolOf(const nlohmann::json& j, const char* key);

// The names a model list holds: member key of each entry of the list
// member list of doc, empty ones left out, sorted ascending.
std::vector<std::string> sortedNames(const nlohmann::json& doc, const char* list, const char* key);

// Whether text is a JSON object.
bool isObject(std::string_view text);

// The request bodies of the three dialects, as the providers send them.
// isPublic: the base address is on the host of the kind's public endpoint.
std::string messagesBody(const Request& req, bool isPublic, bool replayThinking);
std::string chatCompletionsBody(const Request& req, bool isPublic);
std::string ndjsonChatBody(const Request& req);

// The three providers, each over a transport and a base address without a
// trailing "/".
std::shared_ptr<Provider> NewMessagesProvider(std::shared_ptr<const transport> t, std::string base);
std::shared_ptr<Provider> NewChatCompletionsProvider(std::shared_ptr<const transport> t, std::string base);
std::shared_ptr<Provider> NewNDJSONProvider(std::shared_ptr<const transport> t, std::string base);

}  // namespace tavmo::assistant
