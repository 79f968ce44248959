// Cleaning HTML that administrators and tenants edit (pages and mail bodies):
// script and embedding elements, event handlers, unsafe addresses and style
// expressions, refresh tags and foreign resource links are removed, with a
// report of each kind of thing removed. Mails: styles inlined and a plain-text
// alternative.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavmo::htmlsafe {

struct Sanitized {
  std::string html;
  std::vector<std::string> report;  // each removed kind once, in the order first met
};

// Never fails.
Sanitized SanitizeReport(std::string_view html);

// True when a style value may carry script (expression(, javascript:, …).
bool UnsafeStyle(std::string_view value);

// The five-character escaping of the sanitiser, with CR as "&#13;".
std::string EscapeText(std::string_view s);

// Copies the rules of the document's style elements into the style
// attributes of the elements they match. A text without style elements to
// inline comes back unchanged. Sets *err and returns nothing when the text
// cannot be parsed.
std::optional<std::string> InlineCSS(std::string_view html, std::string* err);

// The plain-text rendering of an HTML text ("" when it cannot be parsed).
std::string Text(std::string_view html);

}  // namespace tavmo::htmlsafe
