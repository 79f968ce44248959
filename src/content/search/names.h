// Matching file names against a search query, and the filter a search
// applies to its candidates.
//
// A NameMatcher is built once per request and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/model/files.h"
#include "content/search/query.h"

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
  // An empty query matches every name. With words, a name matches when it
  // holds every word and scores against the query; without words, when
  // its folded form holds the query's folded text.
  bool Match(std::string_view name) const;

 private:
  friend NameMatcher NewNameMatcher(std::string_view query);
  std::vector<std::string> words_;
  std::string folded_;
  std::shared_ptr<const PreparedQuery> query_;
};

// A matcher from the query's normalised words (duplicates dropped); a
// query without words keeps its folded text.
NameMatcher NewNameMatcher(std::string_view query);

}  // namespace tavmo::search
