#include "content/search/names.h"

#include "base/strings.h"
#include "kit/namefold/namefold.h"

namespace tavmo::search {

NameMatcher NewNameMatcher(std::string_view query) {
  NameMatcher m;
  std::vector<std::string> words;
  for (const auto& w : base::FieldsAny(query, " \t\r\n._-")) words.push_back(w);
  m.words_ = namefold::Words(words);
  m.folded_ = namefold::String(base::TrimSpace(query));
  return m;
}

bool NameMatcher::Match(std::string_view name) const {
  if (words_.empty()) return folded_.empty() || namefold::String(name).find(folded_) != std::string::npos;
  std::string n = namefold::String(name);
  for (const auto& w : words_)
    if (n.find(w) == std::string::npos) return false;
  return true;
}

}  // namespace tavmo::search
