#include "content/scanrule/scanrule.h"

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/utf8.h"
#include "backends/storage/registry.h"
#include "kit/syspath/syspath.h"

namespace tavmo::scanrule {
namespace {

constexpr std::array<std::string_view, 4> kBookkeeping = {syspath::kThumbs, syspath::kVersions, syspath::kTrash,
                                                          syspath::kDrafts};
constexpr std::array<std::string_view, 3> kProbes = {"Zq7", "a.b", "0"};

base::Error invalid(std::string pattern, std::string_view problem, std::string detail) {
  return InvalidError{std::move(pattern), Problem(problem), std::move(detail)}.AsError();
}

// One unit of a segment glob ("?", a class, an escape or a literal) at
// pat[pi], tried against the character of name at ni. On a well-formed unit
// `next` is the position after it; a malformed unit answers nullopt.
struct unitResult {
  bool matched = false;
  size_t next = 0;
};

// The next literal character of a class (after escapes) at pat[i].
std::optional<std::pair<char32_t, size_t>> classChar(std::string_view pat, size_t i) {
  if (i >= pat.size() || pat[i] == '-' || pat[i] == ']') return std::nullopt;
  if (pat[i] == '\\') {
    ++i;
    if (i >= pat.size()) return std::nullopt;
  }
  base::DecodedRune d = base::DecodeRune(pat, i);
  return std::make_pair(d.rune, i + d.width);
}

// `c` is the name's character, or nullopt to only check the unit's form.
std::optional<unitResult> unit(std::string_view pat, size_t pi, std::optional<char32_t> c) {
  char p = pat[pi];
  if (p == '?') return unitResult{c.has_value(), pi + 1};
  if (p == '[') {
    size_t i = pi + 1;
    bool negated = false;
    if (i < pat.size() && pat[i] == '^') {
      negated = true;
      ++i;
    }
    bool in = false;
    size_t items = 0;
    while (true) {
      if (i < pat.size() && pat[i] == ']' && items > 0) {
        ++i;
        break;
      }
      auto lo = classChar(pat, i);
      if (!lo) return std::nullopt;
      char32_t hi = lo->first;
      i = lo->second;
      if (i < pat.size() && pat[i] == '-') {
        auto h = classChar(pat, i + 1);
        if (!h || h->first < lo->first) return std::nullopt;
        hi = h->first;
        i = h->second;
      }
      if (c && lo->first <= *c && *c <= hi) in = true;
      ++items;
    }
    return unitResult{c.has_value() && in != negated, i};
  }
  size_t i = pi;
  if (p == '\\') {
    ++i;
    if (i >= pat.size()) return std::nullopt;
  }
  base::DecodedRune d = base::DecodeRune(pat, i);
  return unitResult{c.has_value() && *c == d.rune, i + d.width};
}

bool wellFormed(std::string_view pat) {
  for (size_t i = 0; i < pat.size();) {
    if (pat[i] == '*') {
      ++i;
      continue;
    }
    auto u = unit(pat, i, std::nullopt);
    if (!u) return false;
    i = u->next;
  }
  return true;
}

// The whole of name against a well-formed glob; "*" never needs more than
// one backtrack point, so this is linear in pattern times name.
bool globMatch(std::string_view pat, std::string_view name) {
  size_t pi = 0, ni = 0;
  std::optional<std::pair<size_t, size_t>> star;  // pattern after "*", name position
  while (ni < name.size() || pi < pat.size()) {
    if (pi < pat.size() && pat[pi] == '*') {
      while (pi < pat.size() && pat[pi] == '*') ++pi;
      star = std::make_pair(pi, ni);
      continue;
    }
    if (pi < pat.size() && ni < name.size()) {
      base::DecodedRune d = base::DecodeRune(name, ni);
      auto u = unit(pat, pi, d.rune);
      if (u && u->matched) {
        pi = u->next;
        ni += d.width;
        continue;
      }
    }
    if (!star || star->second >= name.size()) return false;
    star->second += base::DecodeRune(name, star->second).width;
    pi = star->first;
    ni = star->second;
  }
  return true;
}

bool segsMatch(const std::vector<std::string>& pat, size_t pi, const std::vector<std::string>& path, size_t si) {
  while (pi < pat.size()) {
    if (pat[pi] == "**") {
      while (pi < pat.size() && pat[pi] == "**") ++pi;
      if (pi == pat.size()) return true;
      for (size_t k = si; k <= path.size(); ++k) {
        if (segsMatch(pat, pi, path, k)) return true;
      }
      return false;
    }
    if (si >= path.size() || !globMatch(pat[pi], path[si])) return false;
    ++pi;
    ++si;
  }
  return si == path.size();
}

bool matches(const Rule::Compiled& p, const std::vector<std::string>& path) {
  if (p.Floating) return !path.empty() && globMatch(p.Segs[0], path.back());
  return segsMatch(p.Segs, 0, path, 0);
}

base::Result<Rule::Compiled> compile(const std::string& line) {
  if (line.size() > kMaxLineBytes) {
    return base::Fail(invalid(line, kProblemLimit, fmt::format("longer than {} characters", kMaxLineBytes)));
  }
  if (line.find('\0') != std::string::npos) return base::Fail(invalid(line, kProblemSyntax, "contains a NUL byte"));
  if (line.starts_with('!')) {
    return base::Fail(invalid(line, kProblemSyntax, "\"!\" (re-including a path) is not supported"));
  }
  Rule::Compiled out;
  out.Raw = line;
  bool anchored = line.starts_with('/') || line.starts_with("./");
  std::string_view rest = line;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  rest = base::Trim(rest, "/");
  for (std::string& piece : base::Split(rest, "/")) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") return base::Fail(invalid(line, kProblemSyntax, "\"..\" cannot be part of a pattern"));
    for (size_t at = piece.find("[!"); at != std::string::npos; at = piece.find("[!", at + 2)) piece[at + 1] = '^';
    if (piece != "**" && !wellFormed(piece)) {
      return base::Fail(invalid(line, kProblemSyntax, "not a valid glob (syntax error in pattern)"));
    }
    out.Segs.push_back(std::move(piece));
  }
  if (out.Segs.empty()) return base::Fail(invalid(line, kProblemSyntax, "names no path"));
  out.Floating = !anchored && out.Segs.size() == 1 && out.Segs[0] != "**";
  bool all = true;
  for (auto probe : kProbes) {
    if (!matches(out, {std::string(probe)})) {
      all = false;
      break;
    }
  }
  if (all) return base::Fail(invalid(line, kProblemEverything, "it would exclude everything on the storage"));
  return out;
}

}  // namespace

std::string InvalidError::Error() const {
  if (Pattern.empty()) return std::string(kErrInvalid.message()) + ": " + Detail;
  return fmt::format("{} {}: {}", kErrInvalid.message(), base::Quote(Pattern), Detail);
}

base::Error InvalidError::AsError() const { return base::Error(Error()).WithSentinel(kErrInvalid).WithPayload(*this); }

const InvalidError* AsInvalid(const base::Error& err) { return base::As<InvalidError>(err); }

base::Result<Rule> Parse(const nlohmann::json& value) {
  std::vector<std::string> lines;
  if (value.is_null()) return Rule{};
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    std::string lf;
    lf.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      lf.push_back(text[i]);
    }
    lines = base::Split(lf, "\n");
  } else if (value.is_array()) {
    for (const auto& el : value) {
      if (!el.is_string()) {
        return base::Fail(invalid(el.dump(), kProblemSyntax, "every entry of scan_exclude must be a string"));
      }
      lines.push_back(el.get<std::string>());
    }
  } else {
    return base::Fail(invalid(value.dump(), kProblemSyntax, "scan_exclude must be text, one pattern per line"));
  }
  Rule rule;
  for (const auto& raw : lines) {
    std::string line(base::TrimUnicodeSpace(raw));
    if (line.empty() || line.starts_with('#')) continue;
    auto p = compile(line);
    if (!p) return base::Fail(p.error());
    rule.patterns_.push_back(std::move(*p));
    if (rule.patterns_.size() > kMaxPatterns) {
      return base::Fail(invalid("", kProblemLimit, fmt::format("at most {} patterns", kMaxPatterns)));
    }
  }
  return rule;
}

base::Result<Rule> FromConfig(const storage::Config& config) {
  const nlohmann::json* v = storage::ConfigLookup(config, "scan_exclude");
  if (v == nullptr) return Rule{};
  return Parse(*v);
}

bool Rule::Excluded(std::string_view path) const {
  if (patterns_.empty()) return false;
  std::string s(base::TrimUnicodeSpace(path));
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  std::string cleaned = base::CleanPath("/" + s);
  std::string_view rest = base::Trim(cleaned, "/");
  if (rest.empty() || syspath::Hidden(rest)) return false;
  std::vector<std::string> segs = base::Split(rest, "/");
  std::vector<std::string> prefix;
  prefix.reserve(segs.size());
  for (auto& seg : segs) {
    prefix.push_back(std::move(seg));
    if (prefix.back() == syspath::kE2EKeyFile) continue;
    for (const auto& p : patterns_) {
      if (matches(p, prefix)) return true;
    }
  }
  return false;
}

bool Rule::Skips(std::string_view path) const {
  auto segs = syspath::Segments(path);
  for (const auto& seg : segs) {
    for (auto name : kBookkeeping) {
      if (seg == name) return true;
    }
  }
  // The server's own temporaries of uploads in progress.
  if (!segs.empty() && syspath::IsUploadTemp(segs.back())) return true;
  return Excluded(path);
}

std::vector<std::string> Rule::Patterns() const {
  std::vector<std::string> out;
  out.reserve(patterns_.size());
  for (const auto& p : patterns_) out.push_back(p.Raw);
  return out;
}

}  // namespace tavmo::scanrule
