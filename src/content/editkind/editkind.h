// What kind of document a file is: which of the document server's three
// editors opens an extension, whether it is an office document the system
// offers to edit, and whether the browser's text editor may open and save
// it (by extension, by a few well-known whole names, or by a textual MIME
// type). The tables are fixed at build time; every function is pure and
// safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavmo::editkind {

// The tables as the browser receives them, so that it decides as the
// server does.
struct Kinds {
  std::vector<std::string> Office;            // "office": the office kinds, sorted
  std::vector<std::string> Text;              // "text": text-editable extensions, sorted
  std::vector<std::string> TextNames;         // "text_names": whole names, sorted
  std::vector<std::string> TextMimePrefixes;  // "text_mime_prefixes": ["text/"]
  std::vector<std::string> TextMimes;         // "text_mimes": textual types, sorted
};
void to_json(nlohmann::ordered_json& j, const Kinds& k);

// The lower-cased text after the last "." of the last path element; no dot
// gives "" (".env" gives "env").
std::string extOf(std::string_view name);

// "word", "cell", "slide", or "" when the document server has no editor
// for the extension (one leading "." and case ignored).
std::string_view DocumentType(std::string_view ext);

// True when the document server edits the extension and it is neither a
// view-only kind (pdf, xps, epub) nor a text-editable one.
bool OfficeExt(std::string_view ext);

// True when the extension of the last path element is a text-editable one,
// or that element, lower-cased, is one of the text-editable names
// ("dockerfile", "makefile", ".env", ".gitignore", ".editorconfig").
bool TextEditable(std::string_view path);

// True for "text/..." types and a few textual application types;
// parameters after ";" and case are ignored.
bool TextualMime(std::string_view mime);

// The published tables.
const Kinds& Published();

}  // namespace tavmo::editkind
