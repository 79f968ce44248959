#include "lib/json/json.h"

#include "lib/json/depth.h"

namespace tavmo::json {

size_t TooDeepAt(std::string_view text, size_t max_depth) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        i++;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      depth--;
    }
  }
  return std::string_view::npos;
}

namespace {

template <class J>
base::Result<J> ParseAs(std::string_view text) {
  if (size_t at = TooDeepAt(text, kMaxDepth); at != std::string_view::npos) {
    return base::Fail(base::Errorf("json: syntax error at byte {}: nesting deeper than {}", at, kMaxDepth)
                          .WithPayload(SyntaxError{at}));
  }
  try {
    return J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::parse_error& e) {
    size_t at = e.byte > 0 ? e.byte - 1 : 0;
    return base::Fail(base::Errorf("json: syntax error at byte {}: {}", at, StripPrefix(e.what()))
                          .WithPayload(SyntaxError{at}));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("json: {}", StripPrefix(e.what())).WithPayload(SyntaxError{0}));
  }
}

template <class J>
base::Result<base::Time> TimeFrom(const J& j) {
  if (!j.is_string()) return base::Fail("time must be an RFC 3339 string");
  return base::ParseRFC3339(j.template get_ref<const std::string&>());
}

}  // namespace

std::string StripPrefix(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    size_t end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

base::Result<Json> Parse(std::string_view text) { return ParseAs<Json>(text); }
base::Result<OrderedJson> ParseOrdered(std::string_view text) { return ParseAs<OrderedJson>(text); }

std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string Dump(const OrderedJson& j) { return j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }

Json TimeToJSON(base::Time t) { return base::FormatRFC3339Nano(t); }
base::Result<base::Time> TimeFromJSON(const Json& j) { return TimeFrom(j); }
base::Result<base::Time> TimeFromJSON(const OrderedJson& j) { return TimeFrom(j); }

}  // namespace tavmo::json

namespace tavmo::json::detail {

namespace {
// DecodeError texts are "field \"path\": message" or a bare message.
constexpr std::string_view kFieldPrefix = "field \"";
}  // namespace

void Rethrow(std::string_view key, std::string_view inner) {
  if (inner.starts_with(kFieldPrefix)) {
    std::string_view rest = inner.substr(kFieldPrefix.size());
    throw DecodeError(fmt::format("field \"{}.{}", key, rest));
  }
  throw DecodeError(fmt::format("field \"{}\": {}", key, inner));
}

void Throw(std::string_view key, std::string_view what) {
  throw DecodeError(fmt::format("field \"{}\": {}", key, StripPrefix(what)));
}

}  // namespace tavmo::json::detail
