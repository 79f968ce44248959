// Folded forms of names for case- and accent-insensitive matching: a
// canonical composition, a per-rune lower case in which every Turkish i
// form becomes i, and a loose form without accents.
//
// Every function is pure and safe to call from any thread. Invalid UTF-8
// reads as U+FFFD, one byte at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavmo::namefold {

// Composed (form C) text, with the combining dot above removed after
// I, J, i, j and the dotted and dotless i. Text already in form C is
// returned unchanged.
std::string Canonical(std::string_view text);

// I, i, U+0130 and U+0131 become i; A-Z and runes from U+0080 up become
// their simple lower case; everything else is unchanged.
char32_t Rune(char32_t r);

// Rune applied to every rune of Canonical(text).
std::string String(std::string_view text);

// Decomposed, nonspacing marks dropped, then Rune on every rune: "café"
// and "cafe" give one loose form.
std::string Loose(std::string_view text);

// String of each word, without empty or repeated results, in order of
// first appearance.
std::vector<std::string> Words(const std::vector<std::string>& words);

// Every rune in its simple lower case, or its simple case folding; bytes
// that are not UTF-8 are kept as they are.
std::string SimpleLower(std::string_view text);
std::string SimpleFold(std::string_view text);

// True for I, i, U+0130 and U+0131.
bool IsI(char32_t r);

}  // namespace tavmo::namefold
