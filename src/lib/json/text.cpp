#include "lib/json/text.h"

#include "base/json_quote.h"
#include "base/strings.h"
#include "base/time_text.h"

namespace tavmo::json {

bool AppendString(std::string& out, std::string_view s) {
  // Printable ASCII without a quote or backslash is written as it is.
  bool plain = true;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += '"';
    out.append(s);
    out += '"';
    return true;
  }
  if (!base::ValidUTF8(s)) return false;
  base::AppendQuotedJSON(out, s);
  return true;
}

bool AppendKey(std::string& out, std::string_view key) {
  if (!out.empty() && out.back() != '{' && out.back() != '[') out += ',';
  if (!AppendString(out, key)) return false;
  out += ':';
  return true;
}

void AppendTime(std::string& out, base::Time t) {
  out += '"';
  base::AppendRFC3339Nano(out, t);
  out += '"';
}

}  // namespace tavmo::json
