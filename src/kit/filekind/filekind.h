// File kinds and the handler ids that may open them: the shapes every
// per-kind choice is checked against (a person's open-with choices, the
// instance's file associations). Pure functions over fixed rules, safe
// from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tavmo::filekind {

// A kind is a file extension in lower case without a dot: 1 to 32
// characters, the first a letter or digit, then letters, digits, "_", "+"
// or "-".
bool ValidKind(std::string_view kind);

// An app id: 1 to 32 of lower-case letters, digits, "_" and "-", starting
// with a letter or digit.
bool ValidAppID(std::string_view id);
// A view id of an app: as an app id but up to 64 characters and "." too.
bool ValidViewID(std::string_view id);

// What may open a file: "builtin", "onlyoffice" (the document server) or
// "app:<app>/<view>".
bool ValidOpenID(std::string_view id);

// The kinds the document server opens only when a person chooses it.
std::span<const std::string_view> DocumentServerChoiceKinds();
bool DocumentServerIsChoice(std::string_view kind);

}  // namespace tavmo::filekind
