// Which files the browser's text editor may open and save: by extension,
// by a few well-known whole names, or by a textual MIME type. The tables
// are fixed at build time; every function is pure and safe from any
// thread.
#pragma once

#include <string_view>

namespace tavmo::editkind {

// True when the extension of the last path element is a text-editable one,
// or that element, lower-cased, is one of the text-editable names
// ("dockerfile", "makefile", ".env", ".gitignore", ".editorconfig").
bool TextEditable(std::string_view path);

// True for "text/..." types and a few textual application types;
// parameters after ";" and case are ignored.
bool TextualMime(std::string_view mime);

}  // namespace tavmo::editkind
