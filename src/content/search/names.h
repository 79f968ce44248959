// Matching file names against a search query, and the filter a search
// applies to its candidates.
//
// A NameMatcher is built once per request and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/model/files.h"

namespace tavmo::search {

// Which candidates a search keeps.
struct Filter {
  // Only nodes in IncludeIDs count.
  bool Restrict = false;
  std::vector<int64_t> IncludeIDs;
  std::vector<int64_t> ExcludeIDs;
  std::function<bool(int64_t node_id)> Accept;
  std::function<bool(const model::Node& node)> AcceptNode;
};

class NameMatcher {
 public:
  // An empty query matches every name.
  bool Match(std::string_view name) const;

 private:
  friend NameMatcher NewNameMatcher(std::string_view query);
  std::vector<std::string> words_;
  std::string folded_;
};

// A matcher from the query's folded words (duplicates dropped); a query
// without words keeps its folded text.
NameMatcher NewNameMatcher(std::string_view query);

}  // namespace tavmo::search
