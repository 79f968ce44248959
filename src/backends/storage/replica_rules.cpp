// The replication rules engine and its path patterns.
#include <algorithm>

#include "backends/storage/replicated.h"
#include "base/strings.h"
#include "kit/syspath/syspath.h"

namespace tavmo::storage {

namespace {

// One character class at pat[i] == '['. Sets next past its ']' and whether
// c is in it; false when the class is malformed.
bool classAt(std::string_view pat, size_t i, char c, size_t* next, bool* in) {
  ++i;
  bool negate = false;
  if (i < pat.size() && pat[i] == '^') {
    negate = true;
    ++i;
  }
  bool matched = false;
  bool any = false;
  while (true) {
    if (i >= pat.size()) return false;
    if (pat[i] == ']' && any) break;
    char lo = pat[i];
    if (lo == '\\') {
      if (++i >= pat.size()) return false;
      lo = pat[i];
    }
    ++i;
    char hi = lo;
    if (i + 1 < pat.size() && pat[i] == '-' && pat[i + 1] != ']') {
      ++i;
      hi = pat[i];
      if (hi == '\\') {
        if (++i >= pat.size()) return false;
        hi = pat[i];
      }
      ++i;
      if (hi < lo) return false;
    }
    if (lo <= c && c <= hi) matched = true;
    any = true;
  }
  *next = i + 1;
  *in = matched != negate;
  return true;
}

// Whether the pattern is well formed as a glob.
bool wellFormed(std::string_view pat) {
  for (size_t i = 0; i < pat.size();) {
    if (pat[i] == '\\') {
      if (i + 1 >= pat.size()) return false;
      i += 2;
    } else if (pat[i] == '[') {
      size_t next = 0;
      bool in = false;
      if (!classAt(pat, i, 'a', &next, &in)) return false;
      i = next;
    } else {
      ++i;
    }
  }
  return true;
}

// A glob over the whole of name; "*" and "?" never match "/".
bool globAt(std::string_view pat, size_t pi, std::string_view name, size_t ni) {
  while (pi < pat.size()) {
    char p = pat[pi];
    if (p == '*') {
      while (pi < pat.size() && pat[pi] == '*') ++pi;
      if (pi == pat.size()) return name.find('/', ni) == std::string_view::npos;
      for (size_t k = ni; k <= name.size(); ++k) {
        if (globAt(pat, pi, name, k)) return true;
        if (k < name.size() && name[k] == '/') break;
      }
      return false;
    }
    if (ni >= name.size()) return false;
    char c = name[ni];
    if (p == '?') {
      if (c == '/') return false;
      ++pi;
    } else if (p == '[') {
      size_t next = 0;
      bool in = false;
      if (!classAt(pat, pi, c, &next, &in) || !in || c == '/') return false;
      pi = next;
    } else {
      if (p == '\\') ++pi;
      if (pat[pi] != c) return false;
      ++pi;
    }
    ++ni;
  }
  return ni == name.size();
}

// The position after part's match in path from start, or npos.
size_t matchAt(std::string_view part, std::string_view path, size_t start, bool anchored) {
  size_t pos = start;
  size_t piece = 0;
  size_t from = 0;
  while (from <= part.size()) {
    size_t star = part.find('*', from);
    std::string_view lit = part.substr(from, star == std::string_view::npos ? std::string_view::npos : star - from);
    if (!lit.empty()) {
      size_t at = path.find(lit, pos);
      if (at == std::string_view::npos) return std::string_view::npos;
      if (anchored && piece == 0 && at != pos) return std::string_view::npos;
      pos = at + lit.size();
    }
    ++piece;
    if (star == std::string_view::npos) break;
    from = star + 1;
  }
  return pos;
}

}  // namespace

bool MatchPattern(std::string_view pattern, std::string_view path) {
  if (pattern.find("**") == std::string_view::npos) {
    return wellFormed(pattern) && globAt(pattern, 0, path, 0);
  }
  bool leadingStars = pattern.starts_with("**");
  size_t pos = 0;
  bool first = true;
  size_t from = 0;
  while (from <= pattern.size()) {
    size_t cut = pattern.find("**", from);
    std::string_view part = base::Trim(
        pattern.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from), "/");
    if (!part.empty()) {
      bool anchored = first && !leadingStars && part.front() != '*';
      pos = matchAt(part, path, pos, anchored);
      if (pos == std::string_view::npos) return false;
      first = false;
    }
    if (cut == std::string_view::npos) break;
    from = cut + 2;
  }
  return true;
}

RulesEngine::RulesEngine(Fetch fetch)
    : rules_(std::make_shared<const std::vector<RuleSpec>>()),
      defaultMode_(std::make_shared<const ReplicaMode>(kModeMirror)),
      fetch_(std::move(fetch)) {}

std::shared_ptr<RulesEngine> NewRulesEngine(RulesEngine::Fetch fetch) {
  auto e = std::make_shared<RulesEngine>(std::move(fetch));
  (void)e->Reload();
  return e;
}

void RulesEngine::SetRules(std::vector<RuleSpec> rules, std::string_view defaultMode) {
  std::stable_sort(rules.begin(), rules.end(), [](const RuleSpec& a, const RuleSpec& b) {
    if (a.Priority != b.Priority) return a.Priority < b.Priority;
    return a.ID < b.ID;
  });
  rules_.store(std::make_shared<const std::vector<RuleSpec>>(std::move(rules)));
  defaultMode_.store(std::make_shared<const ReplicaMode>(defaultMode.empty() ? kModeMirror : defaultMode));
}

base::Status RulesEngine::Reload() {
  std::lock_guard lk(reloadMu_);
  if (!fetch_) return base::Ok();
  auto [rules, mode] = fetch_();
  SetRules(std::move(rules), mode);
  return base::Ok();
}

ReplicaMode RulesEngine::Match(std::string_view path) const {
  if (syspath::InDir(path)) return std::string(kModeSkip);
  auto rules = rules_.load();
  if (!rules->empty()) {
    std::string fixed;
    std::string_view p = path;
    if (path.find('\\') != std::string_view::npos) {
      fixed = base::ReplaceAll(path, "\\", "/");
      p = fixed;
    }
    for (const auto& r : *rules) {
      if (r.Enabled && MatchPattern(r.Pattern, p)) return r.Mode;
    }
  }
  return *defaultMode_.load();
}

}  // namespace tavmo::storage
