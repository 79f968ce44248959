// The operator's stylesheet ("ui.custom_css") made safe to hand to every
// browser of the web application: one pass over the text, character by
// character, that knows only comments, quoted strings, braces, at-rule
// names and the functions url(), image-set() and -webkit-image-set().
//
// What comes out never holds "</style" or "@import", loads nothing from
// outside the stylesheet (url() keeps only data: and #fragment targets,
// image sets become none) and, once rendered, reaches no element inside
// ".fe-css-immune" (the page where the appearance is edited).
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::handlers::appearance {

inline constexpr size_t kCustomCSSMax = 65536;
inline constexpr std::string_view kCSSImmuneClass = "fe-css-immune";

struct SanitizedCSS {
  // The top-level @font-face and keyframes rules, each on its own line.
  std::string Hoisted;
  // Everything else.
  std::string Scoped;

  bool Empty() const;
  // The stylesheet to serve: a header line, the hoisted rules, and the
  // rest inside @scope (:root) to (.fe-css-immune). Empty when Empty.
  std::string Render() const;
};

// The sanitised stylesheet, or the sentence saying why it is refused.
// top_level is off only for the rules it lifts out of the text.
base::Result<SanitizedCSS> SanitizeCSS(std::string_view text, bool top_level = true);
// The refusal of SanitizeCSS, for the writer of "ui.custom_css".
base::Status ValidateCustomCSS(std::string_view text);

// Scanning steps, exposed for tests. npos stands for "not closed".
std::string AtRuleName(std::string_view s, size_t at);
size_t SkipAtStatement(std::string_view s, size_t start);
size_t SkipBalancedBlock(std::string_view s, size_t start);
// The argument from start (just after "(") to the matching ")", and the
// position after it; end is npos when the function never closes.
struct FunctionArg {
  std::string_view arg;
  size_t end = std::string_view::npos;
};
FunctionArg ReadFunctionArg(std::string_view s, size_t start);
// Whether a url() argument may stay: empty, data: or #fragment.
bool SafeCSSTarget(std::string_view arg);

}  // namespace tavmo::handlers::appearance
