#include "lib/webdav/parse.h"

#include <charconv>

#include "base/strings.h"

namespace tavmo::webdav {

namespace {

bool isLWS(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

class ifScanner {
 public:
  explicit ifScanner(std::string_view s) : s_(s) {}

  void skip() {
    while (i_ < s_.size() && isLWS(s_[i_])) ++i_;
  }
  bool done() {
    skip();
    return i_ >= s_.size();
  }
  char peek() { return done() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  // The text up to close (exclusive), which must not hold close's opener
  // or whitespace; the scanner moves past close.
  std::optional<std::string> until(char open, char close) {
    size_t end = i_;
    while (end < s_.size() && s_[end] != close) {
      if (s_[end] == open || isLWS(s_[end])) return std::nullopt;
      ++end;
    }
    if (end >= s_.size() || end == i_) return std::nullopt;
    std::string out(s_.substr(i_, end - i_));
    i_ = end + 1;
    return out;
  }
  bool word(std::string_view w) {
    skip();
    if (s_.size() - i_ < w.size()) return false;
    if (!base::EqualFold(s_.substr(i_, w.size()), w)) return false;
    // "Not" must stand alone.
    size_t after = i_ + w.size();
    if (after < s_.size() && !isLWS(s_[after]) && s_[after] != '<' && s_[after] != '[') return false;
    i_ = after;
    return true;
  }
  // An entity tag: optional "W/" and a quoted string without escapes.
  std::optional<std::string> etag() {
    skip();
    size_t start = i_;
    if (s_.substr(i_).starts_with("W/")) i_ += 2;
    if (i_ >= s_.size() || s_[i_] != '"') return std::nullopt;
    size_t close = s_.find('"', i_ + 1);
    if (close == std::string_view::npos) return std::nullopt;
    i_ = close + 1;
    return std::string(s_.substr(start, i_ - start));
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

std::optional<IfList> parseList(ifScanner& sc, size_t& budget) {
  if (!sc.eat('(')) return std::nullopt;
  IfList l;
  while (!sc.eat(')')) {
    if (sc.done()) return std::nullopt;
    Condition c;
    if (sc.word("Not")) c.Not = true;
    if (sc.eat('<')) {
      auto tok = sc.until('<', '>');
      if (!tok) return std::nullopt;
      c.Token = std::move(*tok);
    } else if (sc.eat('[')) {
      auto tag = sc.etag();
      if (!tag || !sc.eat(']')) return std::nullopt;
      c.ETag = std::move(*tag);
    } else {
      return std::nullopt;
    }
    if (budget == 0) return std::nullopt;
    --budget;
    l.Conditions.push_back(std::move(c));
  }
  if (l.Conditions.empty()) return std::nullopt;
  return l;
}

base::Error badBody(std::string_view what) { return base::Error("webdav: " + std::string(what)); }

std::vector<xml::Name> childNames(const xml::Element& e) {
  std::vector<xml::Name> out;
  out.reserve(e.Children.size());
  for (const xml::Element& c : e.Children) out.push_back(c.N);
  return out;
}

base::Result<std::optional<xml::Document>> parseBody(std::string_view body, const xml::Options& opt) {
  if (base::TrimSpace(body).empty()) return std::optional<xml::Document>();
  auto doc = xml::Parse(body, opt);
  if (!doc) return base::Fail(doc.error());
  return std::optional<xml::Document>(std::move(*doc));
}

}  // namespace

std::optional<IfHeader> ParseIf(std::string_view text) {
  ifScanner sc(text);
  IfHeader h;
  size_t budget = kMaxIfConditions;
  if (sc.done()) return std::nullopt;
  bool tagged = sc.peek() == '<';
  while (!sc.done()) {
    if (tagged) {
      if (!sc.eat('<')) return std::nullopt;
      auto tag = sc.until('<', '>');
      if (!tag) return std::nullopt;
      // A tag applies to the one or more lists after it.
      if (sc.peek() != '(') return std::nullopt;
      while (sc.peek() == '(') {
        auto l = parseList(sc, budget);
        if (!l) return std::nullopt;
        l->ResourceTag = *tag;
        h.Lists.push_back(std::move(*l));
      }
    } else {
      auto l = parseList(sc, budget);
      if (!l) return std::nullopt;
      h.Lists.push_back(std::move(*l));
    }
  }
  return h;
}

std::optional<int> ParseDepth(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t == "0") return 0;
  if (t == "1") return 1;
  if (base::EqualFold(t, "infinity")) return kInfiniteDepth;
  return std::nullopt;
}

std::optional<base::Duration> ParseTimeout(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (size_t comma = t.find(','); comma != std::string_view::npos) t = base::TrimSpace(t.substr(0, comma));
  if (t.empty() || base::EqualFold(t, "Infinite")) return base::Duration(-1);
  constexpr std::string_view kSecond = "Second-";
  if (t.size() <= kSecond.size() || !base::EqualFold(t.substr(0, kSecond.size()), kSecond)) return std::nullopt;
  std::string_view digits = t.substr(kSecond.size());
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // RFC 4918 caps the value at 2^32 - 1.
  if (n > 0xFFFFFFFFull) return std::nullopt;
  return base::Duration(std::chrono::seconds(static_cast<int64_t>(n)));
}

std::optional<std::string> ParseLockToken(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.size() < 3 || t.front() != '<' || t.back() != '>') return std::nullopt;
  std::string_view inner = t.substr(1, t.size() - 2);
  for (char c : inner) {
    if (c == '<' || c == '>' || isLWS(c)) return std::nullopt;
  }
  return std::string(inner);
}

base::Result<Propfind> ParsePropfind(std::string_view body, const xml::Options& opt) {
  auto doc = TRY(parseBody(body, opt));
  Propfind pf;
  if (!doc) return pf;
  const xml::Element& root = doc->Root;
  if (!root.Is(kDAV, "propfind")) return base::Fail(badBody("the body is not a propfind"));
  int kinds = 0;
  for (const xml::Element& c : root.Children) {
    if (c.N.Space != kDAV) continue;
    if (c.N.Local == "allprop") {
      pf.K = Propfind::AllProp;
      ++kinds;
    } else if (c.N.Local == "propname") {
      pf.K = Propfind::PropName;
      ++kinds;
    } else if (c.N.Local == "prop") {
      pf.K = Propfind::Prop;
      pf.Props = childNames(c);
      ++kinds;
    } else if (c.N.Local == "include") {
      pf.Include = childNames(c);
    }
  }
  if (kinds != 1) return base::Fail(badBody("a propfind names one of prop, allprop and propname"));
  if (!pf.Include.empty() && pf.K != Propfind::AllProp) return base::Fail(badBody("include goes with allprop only"));
  if (pf.K == Propfind::Prop && pf.Props.empty()) return base::Fail(badBody("an empty prop"));
  return pf;
}

base::Result<std::vector<Proppatch>> ParseProppatch(std::string_view body, const xml::Options& opt) {
  auto doc = TRY(parseBody(body, opt));
  if (!doc || !doc->Root.Is(kDAV, "propertyupdate")) return base::Fail(badBody("the body is not a propertyupdate"));
  std::vector<Proppatch> out;
  for (const xml::Element& c : doc->Root.Children) {
    if (c.N.Space != kDAV || (c.N.Local != "set" && c.N.Local != "remove")) continue;
    const xml::Element* prop = c.Child(kDAV, "prop");
    if (prop == nullptr || prop->Children.empty()) return base::Fail(badBody("a set or remove without properties"));
    Proppatch p;
    p.Remove = c.N.Local == "remove";
    for (const xml::Element& e : prop->Children) {
      p.Props.push_back({e.N, p.Remove ? std::string() : xml::InnerXML(e)});
    }
    out.push_back(std::move(p));
  }
  if (out.empty()) return base::Fail(badBody("a propertyupdate without instructions"));
  return out;
}

base::Result<std::optional<LockInfo>> ParseLockInfo(std::string_view body, const xml::Options& opt) {
  auto doc = TRY(parseBody(body, opt));
  if (!doc) return std::optional<LockInfo>();
  const xml::Element& root = doc->Root;
  if (!root.Is(kDAV, "lockinfo")) return base::Fail(badBody("the body is not a lockinfo"));
  const xml::Element* scope = root.Child(kDAV, "lockscope");
  const xml::Element* type = root.Child(kDAV, "locktype");
  if (scope == nullptr || type == nullptr) return base::Fail(badBody("a lockinfo needs a lockscope and a locktype"));
  LockInfo li;
  li.Exclusive = scope->Child(kDAV, "exclusive") != nullptr;
  li.Shared = scope->Child(kDAV, "shared") != nullptr;
  li.Write = type->Child(kDAV, "write") != nullptr;
  if (const xml::Element* owner = root.Child(kDAV, "owner")) li.OwnerXML = xml::InnerXML(*owner);
  return std::optional<LockInfo>(std::move(li));
}

}  // namespace tavmo::webdav
