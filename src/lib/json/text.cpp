#include "lib/json/text.h"

#include "base/json_quote.h"
#include "base/strings.h"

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
  base::Civil c = base::ToCivil(t);
  if (c.year < 0 || c.year > 9999) {
    base::AppendQuotedJSON(out, base::FormatRFC3339Nano(t));
    return;
  }
  // "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ", trailing zeros of the fraction dropped.
  char buf[32];
  char* p = buf;
  auto two = [&p](int v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  *p++ = '"';
  two(c.year / 100);
  two(c.year % 100);
  *p++ = '-';
  two(c.month);
  *p++ = '-';
  two(c.day);
  *p++ = 'T';
  two(c.hour);
  *p++ = ':';
  two(c.minute);
  *p++ = ':';
  two(c.second);
  if (c.nanos != 0) {
    *p++ = '.';
    char* frac = p;
    int64_t n = c.nanos;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    p = frac + 9;
    while (p[-1] == '0') --p;
  }
  *p++ = 'Z';
  *p++ = '"';
  out.append(buf, p);
}

}  // namespace tavmo::json
