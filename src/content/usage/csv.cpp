#include "content/usage/csv.h"

namespace tavmo::usage {

base::Result<std::optional<std::vector<std::string>>> CSVReader::Next() {
  // Blank lines are skipped, as a CSV reader for reports does.
  while (at_ < text_.size() && (text_[at_] == '\n' || text_[at_] == '\r')) {
    if (text_[at_] == '\n') next_line_++;
    at_++;
  }
  if (at_ >= text_.size()) return std::optional<std::vector<std::string>>();
  line_ = next_line_;
  std::vector<std::string> fields;
  for (;;) {
    while (at_ < text_.size() && text_[at_] == ' ') at_++;
    std::string field;
    if (at_ < text_.size() && text_[at_] == '"') {
      at_++;
      for (;;) {
        if (at_ >= text_.size()) return base::Fail(base::Errorf("line {}: a quoted field does not end", line_));
        char c = text_[at_++];
        if (c == '"') {
          if (at_ < text_.size() && text_[at_] == '"') {
            field.push_back('"');
            at_++;
            continue;
          }
          break;
        }
        if (c == '\n') next_line_++;
        field.push_back(c);
      }
      if (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '\n' &&
          !(text_[at_] == '\r' && at_ + 1 < text_.size() && text_[at_ + 1] == '\n') &&
          !(text_[at_] == '\r' && at_ + 1 == text_.size())) {
        return base::Fail(base::Errorf("line {}: text after a closing quote", line_));
      }
    } else {
      while (at_ < text_.size() && text_[at_] != ',' && text_[at_] != '\n') {
        char c = text_[at_];
        if (c == '\r' && (at_ + 1 == text_.size() || text_[at_ + 1] == '\n')) break;
        if (c == '"') return base::Fail(base::Errorf("line {}: a quote inside an unquoted field", line_));
        field.push_back(c);
        at_++;
      }
    }
    fields.push_back(std::move(field));
    if (at_ >= text_.size()) break;
    if (text_[at_] == ',') {
      at_++;
      continue;
    }
    if (text_[at_] == '\r') at_++;
    if (at_ < text_.size() && text_[at_] == '\n') {
      at_++;
      next_line_++;
    }
    break;
  }
  return std::optional<std::vector<std::string>>(std::move(fields));
}

}  // namespace tavmo::usage
