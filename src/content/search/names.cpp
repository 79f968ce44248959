#include "content/search/names.h"

#include <algorithm>

#include "base/strings.h"
#include "kit/namefold/namefold.h"

namespace tavmo::search {

NameMatcher NewNameMatcher(std::string_view query) {
  NameMatcher m;
  for (auto& w : NormWords(query))
    if (std::find(m.words_.begin(), m.words_.end(), w) == m.words_.end()) m.words_.push_back(std::move(w));
  if (!m.words_.empty()) {
    m.query_ = std::make_shared<const PreparedQuery>(PrepareQuery(query));
  } else {
    m.folded_ = namefold::String(base::TrimSpace(query));
  }
  return m;
}

bool NameMatcher::Match(std::string_view name) const {
  if (words_.empty()) return folded_.empty() || namefold::String(name).find(folded_) != std::string::npos;
  return containsAll(normalize(name, true), words_) && query_->ScoreName(name, "").OK;
}

}  // namespace tavmo::search
