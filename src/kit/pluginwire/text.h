// Translated texts of the plug-in kit: a table from language tag to text,
// the choice of one language from it, message placeholders, and the small
// language rules apps and the server share (right-to-left scripts, which
// server text keys an app may translate).
//
// Pure and safe to call from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tavmo::pluginwire {

// A text by language tag ("en", "tr", "pt-br"); "en" is the language every
// other falls back to. Ordered by tag, which is the order TextGet's last
// fallback takes.
using Text = std::map<std::string, std::string>;

// The tag trimmed, lower-cased, with "_" written as "-" ("pt_BR" -> "pt-br").
std::string NormalTag(std::string_view tag);

// The text of t for tag: the tag's own text, else that of its primary
// language (the part before the first "-"), else "en", else the first
// non-empty text in tag order; empty texts never answer. Tags compare as
// NormalTag writes them.
std::string TextGet(const Text& t, std::string_view tag);

// A copy of t where, in every language, each "{name}" is replaced by the
// variable's value, the variables in name order (a value holding another
// variable's placeholder is filled again only when that variable comes
// later). No variables: t itself.
Text FillMessage(const Text& t, const std::map<std::string, std::string>& vars);

// Whether tag's language is written right to left (by its script subtag
// when it has one of four characters, else by its primary language).
bool IsRTL(std::string_view tag);

// Whether an app may translate the server text key: 1 to 128 bytes of
// dot-separated segments, each non-empty, of ASCII letters, digits, "_"
// and "-", none of "__proto__", "prototype" and "constructor".
bool UILocaleKeyOK(std::string_view key);

}  // namespace tavmo::pluginwire
