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

// Every offered language in display order.
const std::vector<EditorLanguage>& EditorLanguages();

// The setting in normal form: "auto" for an empty text or "auto" (any
// case), the offered code a language tag matches, or nothing when the tag
// names no offered language.
std::optional<std::string> NormalizeEditorLang(std::string_view text);

}  // namespace tavmo::onlyoffice
