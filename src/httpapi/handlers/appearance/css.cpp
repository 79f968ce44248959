#include "httpapi/handlers/appearance/css.h"

#include <algorithm>

#include "base/strings.h"

namespace tavmo::handlers::appearance {

namespace {

constexpr std::string_view kCSSHeader = "/* tavmo operator stylesheet */";

bool cssIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool cssNewline(char c) { return c == '\n' || c == '\r' || c == '\f'; }

// Whether s holds word at i, ignoring ASCII case.
bool cssAt(std::string_view s, size_t i, std::string_view word) {
  return s.size() - i >= word.size() && base::EqualFold(s.substr(i, word.size()), word);
}

// The end of the quoted string opening at i: after its closing quote, at an
// unescaped line break (where a browser ends it too), or at the end.
size_t cssSkipString(std::string_view s, size_t i) {
  char q = s[i];
  for (++i; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\') {
      ++i;
      continue;
    }
    if (c == q) return i + 1;
    if (cssNewline(c)) return i;
  }
  return s.size();
}

// Text copied as it stands (a comment, a string, a kept url() argument)
// with the words that would import or load something broken up in a way
// that reads the same inside a string and is no rule or function outside
// one: "@import" becomes "\40 import", "url(" becomes "url\(".
std::string cssDefused(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '@' && cssAt(s, i, "@import")) {
      out += "\\40 ";
      continue;
    }
    out += s[i];
    if ((s[i] == 'l' || s[i] == 'L') && i >= 2 && cssAt(s, i - 2, "url(") && i + 1 < s.size()) out += '\\';
  }
  return out;
}

// A url() argument a browser reads as this walk does: one quoted string
// alone, or unquoted text without quotes, parentheses, escapes or spaces.
bool cssURLArgPlain(std::string_view arg) {
  std::string_view t = base::TrimSpace(arg);
  if (t.empty()) return true;
  if (t[0] == '"' || t[0] == '\'') {
    size_t e = cssSkipString(t, 0);
    return e >= 2 && t[e - 1] == t[0] && base::TrimSpace(t.substr(e)).empty();
  }
  return std::none_of(t.begin(), t.end(), [](char c) {
    return c == '"' || c == '\'' || c == '(' || c == '\\' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
  });
}

bool cssHoistedRule(std::string_view name) {
  return name == "font-face" || name == "keyframes" || name == "-webkit-keyframes";
}

}  // namespace

std::string AtRuleName(std::string_view s, size_t at) {
  size_t i = at + 1;
  while (i < s.size() && cssIdentChar(s[i])) ++i;
  return base::ToLower(s.substr(std::min(at + 1, s.size()), i - std::min(at + 1, s.size())));
}

size_t SkipAtStatement(std::string_view s, size_t start) {
  int depth = 0;
  for (size_t i = start; i < s.size();) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      i = cssSkipString(s, i);
      continue;
    }
    if (c == ';' && depth == 0) return i + 1;
    if (c == '{') ++depth;
    if (c == '}' && --depth <= 0) return i + 1;
    ++i;
  }
  return s.size();
}

size_t SkipBalancedBlock(std::string_view s, size_t start) {
  int depth = 0;
  bool opened = false;
  for (size_t i = start; i < s.size();) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      i = cssSkipString(s, i);
      continue;
    }
    if (c == '{') {
      ++depth;
      opened = true;
    } else if (c == '}') {
      if (opened && depth == 1) return i + 1;
      --depth;
    }
    ++i;
  }
  return std::string_view::npos;
}

FunctionArg ReadFunctionArg(std::string_view s, size_t start) {
  int depth = 1;
  for (size_t i = start; i < s.size();) {
    char c = s[i];
    if (c == '"' || c == '\'') {
      i = cssSkipString(s, i);
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') {
      if (depth == 1) return {s.substr(start, i - start), i + 1};
      --depth;
    }
    ++i;
  }
  return {};
}

bool SafeCSSTarget(std::string_view arg) {
  std::string_view t = base::Trim(base::TrimSpace(arg), "\"'");
  t = base::TrimSpace(t);
  return t.empty() || base::ToLower(t.substr(0, 5)) == "data:" || t.starts_with("#");
}

bool SanitizedCSS::Empty() const { return base::TrimSpace(Hoisted).empty() && base::TrimSpace(Scoped).empty(); }

std::string SanitizedCSS::Render() const {
  if (Empty()) return {};
  std::string out = std::string(kCSSHeader) + "\n";
  if (!base::TrimSpace(Hoisted).empty()) out += std::string(base::TrimSpace(Hoisted)) + "\n";
  if (!base::TrimSpace(Scoped).empty())
    out += "@scope (:root) to (." + std::string(kCSSImmuneClass) + ") {\n" + std::string(base::TrimSpace(Scoped)) +
           "\n}\n";
  return out;
}

base::Result<SanitizedCSS> SanitizeCSS(std::string_view text, bool top_level) {
  // The cap comes before any other work: the text is the caller's.
  if (text.size() > kCustomCSSMax)
    return base::Fail(base::Errorf("the stylesheet is capped at {} KB", kCustomCSSMax / 1024));
  SanitizedCSS out;
  if (base::TrimSpace(text).empty()) return out;
  if (base::ToLower(text).find("</style") != std::string::npos)
    return base::Fail("a stylesheet has no reason to contain \"</style\"");
  std::string& scoped = out.Scoped;
  scoped.reserve(text.size());
  int depth = 0;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    bool afterIdent = i > 0 && cssIdentChar(text[i - 1]);
    if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      size_t close = text.find("*/", i + 2);
      if (close == std::string_view::npos) {
        scoped += cssDefused(text.substr(i));
        break;
      }
      scoped += cssDefused(text.substr(i, close + 2 - i));
      i = close + 2;
      continue;
    }
    if (c == '"' || c == '\'') {
      size_t end = cssSkipString(text, i);
      scoped += cssDefused(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c == '@') {
      std::string name = AtRuleName(text, i);
      if (name.starts_with("import")) {
        // A space keeps what stood on either side from joining up.
        i = SkipAtStatement(text, i);
        scoped += ' ';
        continue;
      }
      if (top_level && depth == 0 && cssHoistedRule(name)) {
        size_t end = SkipBalancedBlock(text, i);
        if (end == std::string_view::npos) return base::Fail("the stylesheet has an unclosed block");
        auto nested = SanitizeCSS(text.substr(i, end - i), false);
        if (!nested) return base::Fail(nested.error());
        out.Hoisted += std::string(base::TrimSpace(nested->Scoped)) + "\n";
        scoped += ' ';
        i = end;
        continue;
      }
    }
    if ((c == 'u' || c == 'U') && !afterIdent && cssAt(text, i, "url(")) {
      FunctionArg a = ReadFunctionArg(text, i + 4);
      if (a.end == std::string_view::npos) return base::Fail("the stylesheet has an unclosed url(");
      std::string lower = base::ToLower(a.arg);
      bool keep = SafeCSSTarget(a.arg) && cssURLArgPlain(a.arg) && lower.find("url(") == std::string::npos &&
                  lower.find("@import") == std::string::npos;
      scoped += keep ? std::string(text.substr(i, a.end - i)) : std::string("url(\"data:,\")");
      i = a.end;
      continue;
    }
    if ((c == 'e' || c == 'E') && !afterIdent && cssAt(text, i, "expression(")) {
      // An old browser runs the argument as script; no browser needs it.
      FunctionArg a = ReadFunctionArg(text, i + 11);
      if (a.end == std::string_view::npos) return base::Fail("the stylesheet has an unclosed expression(");
      scoped += "none";
      i = a.end;
      continue;
    }
    if ((c == '-' || c == 'i' || c == 'I') && !afterIdent &&
        (cssAt(text, i, "image-set(") || cssAt(text, i, "-webkit-image-set("))) {
      FunctionArg a = ReadFunctionArg(text, text.find('(', i) + 1);
      if (a.end == std::string_view::npos) return base::Fail("the stylesheet has an unclosed image-set(");
      scoped += "none";
      i = a.end;
      continue;
    }
    if (c == '\\') {
      // Outside strings an escape could spell a function or rule name this
      // walk would not see; only an escaped punctuation mark goes through,
      // copied with the mark so the mark is never read as a quote.
      if (i + 1 >= text.size() || cssIdentChar(text[i + 1]) || cssNewline(text[i + 1]) ||
          static_cast<unsigned char>(text[i + 1]) >= 0x80)
        return base::Fail("the stylesheet has a character escape outside a string");
      // An escaped "@" is written as its code point, so the text never
      // shows "@import" even where no rule of that name is read.
      scoped.append(text[i + 1] == '@' ? std::string_view("\\40 ") : text.substr(i, 2));
      i += 2;
      continue;
    }
    if (c == '{') ++depth;
    if (c == '}' && --depth < 0) return base::Fail("the stylesheet has one closing brace too many");
    scoped += c;
    ++i;
  }
  if (depth != 0) return base::Fail("the stylesheet has an unclosed block");
  return out;
}

base::Status ValidateCustomCSS(std::string_view text) {
  auto r = SanitizeCSS(text, true);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

}  // namespace tavmo::handlers::appearance
