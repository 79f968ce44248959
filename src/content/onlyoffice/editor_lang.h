// The languages the document server's editor offers, and the check of an
// administrator's editor-language setting against them. Pure and
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavmo::onlyoffice {

struct EditorLanguage {
  std::string Code;
  std::string Name;
};

// The language and regional format the editor is opened in; Region is
// empty where the editor has no default format for the language.
struct EditorLocale {
  std::string Lang;
  std::string Region;
  bool operator==(const EditorLocale&) const = default;
};

// Every offered language in display order.
const std::vector<EditorLanguage>& EditorLanguages();

// The setting in normal form: "auto" for an empty text or "auto" (any
// case), the offered code a language tag matches, or nothing when the tag
// names no offered language.
std::optional<std::string> NormalizeEditorLang(std::string_view text);

// The language and format for a request: a valid forced setting wins (with
// the region its tag names or its default one); otherwise the first of the
// requested language, the Accept-Language tags in header order, the user's
// locale and the installation's default locale that names an offered
// language; else English (en-US).
EditorLocale ChooseEditorLocale(std::string_view setting, std::string_view requested,
                                std::string_view accept_language, std::string_view user_locale,
                                std::string_view default_locale);

// The pieces of the choice.
struct EditorLangMatch {
  std::string Code;
  std::string Region;
};
// The offered language (and regional format) one tag names, or nothing.
std::optional<EditorLangMatch> matchEditorLang(std::string_view tag);
// Lower-cased, "_" read as "-", empty pieces dropped; none for "", "*",
// "auto" or a tag whose first piece is not letters a to z.
std::vector<std::string> tagSubtags(std::string_view tag);
// The header's tags in its own order (quality values never reorder them);
// "*", empty tags and tags of quality 0 are left out.
std::vector<std::string> acceptLanguageTags(std::string_view header);

}  // namespace tavmo::onlyoffice
