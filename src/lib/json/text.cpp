#include "lib/json/text.h"

#include "base/json_quote.h"
#include "base/strings.h"
#include "base/time_text.h"

namespace tavmo::json {

bool AppendString(std::string& out, std::string_view s) {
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
