#include "lib/json/plain.h"

#include "lib/json/plain_tree.h"
#include "lib/json/text.h"
#include "lib/json/text_replace.h"

namespace tavmo::json {

void AppendPlain(std::string& out, const PlainValue& v) {
  std::visit(
      [&out](const auto& x) {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<X, PlainValue::Text>) {
          out += x.json;
        } else if constexpr (std::is_same_v<X, std::string>) {
          AppendStringReplacing(out, x);
        } else if constexpr (std::is_same_v<X, std::vector<std::string>>) {
          out += '[';
          for (size_t i = 0; i < x.size(); i++) {
            if (i > 0) out += ',';
            AppendStringReplacing(out, x[i]);
          }
          out += ']';
        } else {
          AppendValue(out, x);
        }
      },
      v.kind());
}

void AppendPlainObject(std::string& out, const PlainMembers& members) {
  out += '{';
  for (size_t i = 0; i < members.size(); i++) {
    if (i > 0) out += ',';
    AppendStringReplacing(out, members[i].first);
    out += ':';
    AppendPlain(out, members[i].second);
  }
  out += '}';
}

Json FromPlain(const PlainValue& v) {
  return std::visit(
      [](const auto& x) -> Json {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<X, PlainValue::Text>) {
          auto parsed = Parse(x.json);
          if (!parsed) return x.json;
          return std::move(*parsed);
        } else {
          return x;
        }
      },
      v.kind());
}

}  // namespace tavmo::json
