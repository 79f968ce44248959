// Conversion plans: from a source and a target extension alone, whether the
// office engine converts at all, in one converter step or through the
// editor document and a layout worker, and with which converter format
// code; and the text options (code page, delimiter) of CSV and plain-text
// sources and targets, the delimiter of a CSV input guessed from its first
// line when the request names none.
//
// Everything here is pure: tables, lookups and a scan of the head the
// caller passes. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::officeengine {

// How a conversion runs.
struct plan {
  std::string kind;  // office kind of the source: "word", "cell" or "slide"
  std::string mode;  // layout mode: "" (one converter step), "pdf", "image" or "html"
  int code = 0;      // the converter's format code of the target
  std::string ext;   // extension of the result file
};

// The office kind of a lower-case source extension: "word", "cell",
// "slide", or "" when it has none.
std::string_view KindOf(std::string_view ext);

// The converter's format code of the editor document of a kind (word 8193,
// cell 8194, slide 8195), 0 for anything else.
int editorCode(std::string_view kind);

// Whether an extension (after lower-casing) is 1 to 10 characters of a-z
// and 0-9.
bool matchExtPattern(std::string_view ext);

// The plan for converting from one extension to another (any letter case),
// or an Error with code -7 and what "type", "to-<target>", "from-<source>"
// or "same".
base::Result<plan> planFor(std::string_view from, std::string_view to);

// The converter's text options: code page (always 46) and delimiter code
// (1 tab, 2 semicolon, 3 colon, 4 comma, 5 as a request may name it; 0:
// none written).
struct textOptions {
  int codepage = 46;
  int delimiter = 0;
};

// Text options for an extension exactly as the caller passes it: none for
// anything but "csv" and "txt"; "txt" gets no delimiter; "csv" takes the
// requested delimiter when it is 1 to 5, else the one sniffed from head
// when there is a head, else comma.
std::optional<textOptions> textFor(std::string_view ext, int requested, std::optional<std::string_view> head);

// The first of the two that is present.
std::optional<textOptions> firstText(const std::optional<textOptions>& a, const std::optional<textOptions>& b);

// The delimiter code most frequent on the first line of head outside double
// quotes (semicolon, comma, tab, colon; ties to the earlier), 0 when none
// occurs.
int sniffDelimiter(std::string_view head);

}  // namespace tavmo::officeengine
