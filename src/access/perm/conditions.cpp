#include "access/perm/conditions.h"

#include <algorithm>
#include <fmt/format.h>

#include "access/perm/catalogue.h"

namespace tavmo::perm {
namespace {

std::vector<std::string_view> splitSegs(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  size_t i = 0;
  while (true) {
    size_t j = s.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(s.substr(i));
      break;
    }
    out.push_back(s.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// One class character (escape aware); false when missing or not allowed.
bool classChar(std::string_view p, size_t& i, char& c) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return false;
  }
  c = p[i++];
  return true;
}

// Parses a class starting after '['; sets matched for ch; false when malformed.
bool parseClass(std::string_view p, size_t& i, char ch, bool& matched) {
  bool negate = false;
  if (i < p.size() && p[i] == '^') {
    negate = true;
    ++i;
  }
  bool hit = false;
  int n = 0;
  while (true) {
    if (i < p.size() && p[i] == ']' && n > 0) {
      ++i;
      break;
    }
    char lo, hi;
    if (!classChar(p, i, lo)) return false;
    hi = lo;
    if (i < p.size() && p[i] == '-') {
      ++i;
      if (!classChar(p, i, hi)) return false;
    }
    if (lo <= ch && ch <= hi) hit = true;
    ++n;
  }
  matched = hit != negate;
  return true;
}

bool matchFrom(std::string_view p, size_t pi, std::string_view s, size_t si) {
  while (pi < p.size()) {
    char c = p[pi];
    if (c == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      for (size_t k = si; k <= s.size(); ++k)
        if (matchFrom(p, pi, s, k)) return true;
      return false;
    }
    if (si >= s.size()) return false;
    if (c == '?') {
      ++pi;
      ++si;
    } else if (c == '[') {
      ++pi;
      bool m = false;
      if (!parseClass(p, pi, s[si], m) || !m) return false;
      ++si;
    } else {
      if (c == '\\') ++pi;
      if (pi >= p.size() || p[pi] != s[si]) return false;
      ++pi;
      ++si;
    }
  }
  return si == s.size();
}

}  // namespace

base::Error permInvalid(std::string_view message) {
  return base::Error(fmt::format("perm: invalid: {}", message)).WithSentinel(ErrPermInvalid);
}

bool validSegPattern(std::string_view p) {
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      ++i;
      bool m;
      if (!parseClass(p, i, 'a', m)) return false;
    } else {
      ++i;
    }
  }
  return true;
}

bool segMatch(std::string_view pattern, std::string_view name) {
  if (!validSegPattern(pattern)) return false;
  return matchFrom(pattern, 0, name, 0);
}

bool matchSegs(std::span<const std::string_view> pat, std::span<const std::string_view> path) {
  if (pat.empty()) return path.empty();
  if (pat[0] == "**") {
    for (size_t k = 0; k <= path.size(); ++k)
      if (matchSegs(pat.subspan(1), path.subspan(k))) return true;
    return false;
  }
  if (path.empty() || !segMatch(pat[0], path[0])) return false;
  return matchSegs(pat.subspan(1), path.subspan(1));
}

bool pathPatternMatch(std::string_view pattern, std::string_view path) {
  auto pat = splitSegs(pattern);
  auto segs = splitSegs(path);
  std::span<const std::string_view> all(segs);
  for (size_t n = segs.size() + 1; n-- > 0;)
    if (matchSegs(pat, all.first(n))) return true;
  return false;
}

bool conditionsMatch(const model::PermRuleConditions& c, int64_t storage_id, std::string_view path) {
  if (!c.StorageIDs.empty() &&
      std::find(c.StorageIDs.begin(), c.StorageIDs.end(), storage_id) == c.StorageIDs.end())
    return false;
  if (!c.Paths.empty()) {
    std::string norm = cleanRel(path);
    bool any = false;
    for (const auto& p : c.Paths)
      if (pathPatternMatch(p, norm)) {
        any = true;
        break;
      }
    if (!any) return false;
  }
  return true;
}

base::Status normalizeConditions(model::PermissionRule& rule) {
  auto& c = rule.Conditions;
  std::vector<int64_t> ids;
  for (int64_t id : c.StorageIDs) {
    if (id < 1) return base::Fail(permInvalid(fmt::format("storage id {} is not a storage", id)));
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  std::vector<std::string> pats;
  for (std::string p : c.Paths) {
    std::replace(p.begin(), p.end(), '\\', '/');
    size_t b = p.find_first_not_of(" \t\r\n");
    size_t e = p.find_last_not_of(" \t\r\n");
    p = b == std::string::npos ? "" : p.substr(b, e - b + 1);
    while (!p.empty() && p.front() == '/') p.erase(0, 1);
    while (!p.empty() && p.back() == '/') p.pop_back();
    if (p.empty()) continue;
    size_t i = 0;
    while (true) {
      size_t j = p.find('/', i);
      std::string_view seg = std::string_view(p).substr(i, j == std::string::npos ? std::string::npos : j - i);
      if (seg.empty() || seg == "." || seg == "..")
        return base::Fail(permInvalid(fmt::format("path pattern \"{}\" has an empty, . or .. segment", p)));
      if (seg != "**" && !validSegPattern(seg))
        return base::Fail(permInvalid(fmt::format("path pattern \"{}\" is not a valid pattern", p)));
      if (j == std::string::npos) break;
      i = j + 1;
    }
    if (std::find(pats.begin(), pats.end(), p) == pats.end()) pats.push_back(p);
  }
  c.StorageIDs = std::move(ids);
  c.Paths = std::move(pats);
  if ((!c.StorageIDs.empty() || !c.Paths.empty()) && rule.Effects) {
    for (const auto& [k, v] : *rule.Effects)
      if (!Conditionable(k))
        return base::Fail(
            permInvalid(fmt::format("\"{}\" cannot differ by folder; only file actions and links can", k)));
  }
  return base::Ok();
}

}  // namespace tavmo::perm
