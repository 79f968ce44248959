// The office command line apps give the "office" engine: the style of a
// headless office suite's converter (--convert-to with a target format,
// optionally a filter name and filter options after colons, then the file
// names), parsed into what to convert and how. Shared with app authors:
// the same rules decide what the host accepts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavmo::officecmd {

struct Command {
  std::string To;  // the target format, lower case
  bool PDFA = false;  // the filter options ask for PDF/A (target "pdf")
  // CSV field separator code (target "csv"): 1 tab, 2 semicolon, 3 colon,
  // 4 comma, 5 space, 0 not given.
  int Delimiter = 0;
  int CodePage = 0;  // 65001 for UTF-8, 0 when not given (target "csv")
  std::vector<std::string> Inputs;  // in command-line order
};

// The command, or an error whose text begins "office engine: ".
base::Result<Command> Parse(const std::vector<std::string>& args);
// The result file's name: name without its extension, "." and format.
std::string OutputName(std::string_view name, std::string_view format);

// The separator code and code page of CSV filter options.
std::pair<int, int> CSVOptions(std::string_view options);
// Whether the filter options ask for PDF/A (PDF version 1, 2 or 3).
bool AsksPDFA(std::string_view options);

}  // namespace tavmo::officecmd
