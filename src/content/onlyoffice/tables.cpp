// The document server's fixed tables: delimiter codes and the spreadsheet
// formats a CSV document may be saved from.
#include <array>
#include <string_view>

#include "content/onlyoffice/service.h"

namespace tavmo::onlyoffice {

int delimiterCode(char delimiter) {
  switch (delimiter) {
    case '\t': return 1;
    case ';': return 2;
    case ':': return 3;
    case ',': return 4;
    case ' ': return 5;
    default: return 0;
  }
}

bool csvSaveSource(std::string_view ext) {
  static constexpr std::array<std::string_view, 5> kSources = {"xlsx", "xlsm", "xlsb", "xls", "ods"};
  for (std::string_view s : kSources)
    if (s == ext) return true;
  return false;
}

}  // namespace tavmo::onlyoffice
