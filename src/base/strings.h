// String helpers the standard library lacks: trimming, splitting, case,
// hex, Base64, URL escaping, Go-style quoting and slash-path cleaning.
// All functions are pure and thread-safe; case helpers are ASCII-only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavmo::base {

std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimPrefix(std::string_view s, std::string_view prefix);
std::string_view TrimSuffix(std::string_view s, std::string_view suffix);

// Split("a,b,,c", ",") = {"a","b","","c"}; Split("", ",") = {""}.
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Like Split, at most n parts (n > 0), the last one holding the rest.
std::vector<std::string> SplitN(std::string_view s, std::string_view sep, size_t n);
// Splits around runs of ASCII white space, dropping empty parts.
std::vector<std::string> Fields(std::string_view s);
// Splits around runs of any byte of seps, dropping empty parts.
std::vector<std::string> FieldsAny(std::string_view s, std::string_view seps);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Cuts s around the first sep: {before, after, found}.
struct CutResult {
  std::string_view before, after;
  bool found;
};
CutResult Cut(std::string_view s, std::string_view sep);

std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII case-insensitive
bool Contains(std::string_view s, std::string_view sub);
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

// Lower-case hex.
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view hex);

// Standard alphabet with padding, URL alphabet with padding, and both raw
// (no padding).
std::string Base64Encode(std::string_view bytes);
std::string Base64URLEncode(std::string_view bytes);
std::string Base64RawURLEncode(std::string_view bytes);
std::string Base64RawStdEncode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);        // padded standard
Result<std::string> Base64URLDecode(std::string_view text);     // padded URL
Result<std::string> Base64RawURLDecode(std::string_view text);  // unpadded URL
Result<std::string> Base64RawStdDecode(std::string_view text);  // unpadded standard
// The RFC 4648 Base32 alphabet (A-Z, 2-7), no padding.
std::string Base32RawEncode(std::string_view bytes);

// Query escaping: space as "+", everything but [A-Za-z0-9-_.~] as %XX.
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);
// Path-segment escaping ("/" escaped too): space as %20.
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);

// Quotes like Go's %q: double quotes, \" \\ \n \t \r and \xNN for control
// and invalid bytes, \u/\U for non-printable runes.
std::string Quote(std::string_view s);

// Cleans a slash-separated path: collapses "//", drops ".", resolves ".."
// lexically (never above the root; a rooted path stays rooted). "" -> ".".
std::string CleanPath(std::string_view p);
// Joins slash-path elements and cleans the result; empty elements skipped.
std::string JoinPath(std::initializer_list<std::string_view> parts);
// Last element ("a/b" -> "b", "/" -> "/", "" -> ".").
std::string PathBase(std::string_view p);
// All but the last element ("a/b" -> "a", "b" -> ".", "/a" -> "/").
std::string PathDir(std::string_view p);
// Extension with the dot ("a.tar.gz" -> ".gz"), or "".
std::string_view PathExt(std::string_view p);

// Whether s is valid UTF-8.
bool ValidUTF8(std::string_view s);

}  // namespace tavmo::base
