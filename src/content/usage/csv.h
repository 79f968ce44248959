// A small CSV reader (RFC 4180 quoting, strict): comma separated, quoted
// fields may hold commas, line breaks and doubled quotes; a quote inside
// an unquoted field, or text after a closing quote, is an error. Spaces at
// the start of a field are skipped, lines may hold any number of fields,
// and "\r\n" or "\n" ends a line. Reads from a text held in memory.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavmo::usage {

class CSVReader {
 public:
  explicit CSVReader(std::string_view text) : text_(text) {}
  // The next line's fields; nullopt at the end of the text.
  base::Result<std::optional<std::vector<std::string>>> Next();
  // The line the last field read began on (1 for the first).
  size_t Line() const { return line_; }

 private:
  std::string_view text_;
  size_t at_ = 0;
  size_t line_ = 0;
  size_t next_line_ = 1;
};

}  // namespace tavmo::usage
