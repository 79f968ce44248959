// The server's set-up of the engine: source rewriting, safe values, the
// server's own filters and capture block, and error messages that quote the
// offending source line.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/tmpl/engine.h"
#include "lib/tmpl/tmpl.h"

namespace tavmo::tmpl {
namespace {

using internal::Context;
using internal::FilterFn;

constexpr std::string_view kCaptureTag = "tavmo_capture";

bool isSpace(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; }
bool isWordChar(char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '_'; }
bool isIdentStart(char ch) { return std::isalpha(static_cast<unsigned char>(ch)) || ch == '_'; }

// A filter whose first argument is written as a keyword argument gets nil as
// its first positional one: `| t: url: x` reads `| t: nil, url: x`.
std::string keywordFirst(std::string_view s, bool& changed) {
  changed = false;
  if (s.find(':') == std::string_view::npos) return std::string(s);
  std::string r;
  size_t i = 0, copied = 0;
  while (i < s.size()) {
    if (s[i] != '|') { ++i; continue; }
    size_t j = i + 1;
    while (j < s.size() && isSpace(s[j])) ++j;
    if (j >= s.size() || !isIdentStart(s[j])) { ++i; continue; }
    while (j < s.size() && isWordChar(s[j])) ++j;
    while (j < s.size() && isSpace(s[j])) ++j;
    if (j >= s.size() || s[j] != ':') { ++i; continue; }
    size_t g1end = j + 1;
    size_t k = g1end;
    while (k < s.size() && isSpace(s[k])) ++k;
    size_t g3 = k;
    if (k >= s.size() || !isIdentStart(s[k])) { ++i; continue; }
    while (k < s.size() && (isWordChar(s[k]) || s[k] == '-')) ++k;
    while (k < s.size() && isSpace(s[k])) ++k;
    if (k >= s.size() || s[k] != ':') { ++i; continue; }
    r.append(s, copied, g3 - copied);
    r += "nil, ";
    r.append(s, g3, k + 1 - g3);
    copied = i = k + 1;
    changed = true;
  }
  if (!changed) return std::string(s);
  r.append(s, copied, std::string_view::npos);
  return r;
}

struct Markup {
  size_t begin = 0, end = 0;      // the whole markup
  bool tag = false;
  size_t g1 = 0, g1len = 0;       // output expression, or tag name
  size_t g2 = 0, g2len = 0;       // tag arguments (may be empty)
};

// Finds the next output or tag markup at or after `from`.
bool nextMarkup(std::string_view s, size_t from, Markup& m) {
  for (size_t p = s.find('{', from); p != std::string_view::npos && p + 1 < s.size(); p = s.find('{', p + 1)) {
    if (s[p + 1] == '{') {
      size_t i = p + 2;
      if (i < s.size() && s[i] == '-') ++i;
      while (i < s.size() && isSpace(s[i])) ++i;
      size_t start = i;
      size_t close = s.find("}}", i + 1);
      size_t nl = s.find('\n', i);
      if (start >= s.size() || s[start] == '\n' || close == std::string_view::npos ||
          (nl != std::string_view::npos && nl < close))
        continue;
      size_t e = close;
      if (e > start + 1 && s[e - 1] == '-') --e;
      while (e > start + 1 && isSpace(s[e - 1])) --e;
      m = {p, close + 2, false, start, e - start, 0, 0};
      return true;
    }
    if (s[p + 1] == '%') {
      size_t i = p + 2;
      if (i < s.size() && s[i] == '-') ++i;
      while (i < s.size() && isSpace(s[i])) ++i;
      size_t ns = i;
      while (i < s.size() && isWordChar(s[i])) ++i;
      if (i == ns) continue;
      size_t close = s.find("%}", i);
      if (close == std::string_view::npos) continue;
      size_t e = close;
      if (e > i && s[e - 1] == '-') --e;
      while (e > i && isSpace(s[e - 1])) --e;
      size_t a = i;
      if (a < e && !isSpace(s[a])) continue;  // the name runs into other characters
      while (a < e && isSpace(s[a])) ++a;
      m = {p, close + 2, true, ns, i - ns, a, e > a ? e - a : 0};
      return true;
    }
  }
  return false;
}

std::string replaceAllOf(std::string s, std::string_view from, std::string_view to) {
  size_t at = 0;
  while ((at = s.find(from, at)) != std::string::npos) {
    s.replace(at, from.size(), to);
    at += to.size();
  }
  return s;
}

std::string quoteText(std::string_view s) {
  return nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string lineOf(std::string_view src, int n) {
  if (n < 1) return {};
  size_t at = 0;
  for (int k = 1; k < n; ++k) {
    at = src.find('\n', at);
    if (at == std::string_view::npos) return {};
    ++at;
  }
  size_t end = src.find('\n', at);
  std::string line(src.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  size_t b = 0;
  while (b < line.size() && isSpace(line[b])) ++b;
  line.erase(0, b);
  while (!line.empty() && isSpace(line.back())) line.pop_back();
  size_t cps = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (++cps > 160) {
      line = line.substr(0, i) + "\xE2\x80\xA6";
      break;
    }
  }
  return replaceAllOf(std::move(line), kCaptureTag, "capture");
}

std::string displayText(const Value& v) { return Text(v); }

Value plain(const Value& v) { return v.IsSafe() ? v.WithSafe(false) : v; }

// Keyword values as texts, with the names whose value was safe.
std::map<std::string, std::string> kwargs(const Object& kw, std::set<std::string>* safeNames) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : kw) {
    out[k] = displayText(v);
    if (safeNames && v.IsSafe()) safeNames->insert(k);
  }
  return out;
}

std::string callHost(Context& c, const char* op, const Value& in, const Object& kw) {
  Host* h = c.host();
  if (!h) c.Fail("this template filter needs the server");
  std::string key = displayText(in);
  size_t b = 0;
  while (b < key.size() && isSpace(key[b])) ++b;
  key.erase(0, b);
  while (!key.empty() && isSpace(key.back())) key.pop_back();
  if (key.empty()) c.Fail(std::string(op) + " needs a key");
  Object values;
  for (const auto& [k, v] : kwargs(kw, nullptr)) values[k] = Value(v);
  std::string err;
  auto r = h->Call(op, {Value(key), Value(std::move(values))}, &err);
  if (!r) c.Fail(err);
  return *r;
}

std::string decodeRefs(const std::string& s) {
  std::string r;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&') {
      size_t semi = s.find(';', i);
      if (semi != std::string::npos && semi - i <= 10) {
        std::string ent = s.substr(i + 1, semi - i - 1);
        long cp = -1;
        if (ent == "amp") cp = '&';
        else if (ent == "lt") cp = '<';
        else if (ent == "gt") cp = '>';
        else if (ent == "quot") cp = '"';
        else if (ent == "apos") cp = '\'';
        else if (ent == "nbsp") cp = 0xA0;
        else if (ent.size() > 1 && ent[0] == '#') {
          bool hex = ent[1] == 'x' || ent[1] == 'X';
          std::string digits = ent.substr(hex ? 2 : 1);
          bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [hex](char ch) {
            return hex ? std::isxdigit(static_cast<unsigned char>(ch)) != 0
                       : std::isdigit(static_cast<unsigned char>(ch)) != 0;
          });
          if (ok && digits.size() <= 7) cp = std::stol(digits, nullptr, hex ? 16 : 10);
          if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0) cp = 0xFFFD;
        }
        if (cp >= 0) {
          auto u = static_cast<unsigned long>(cp);
          if (u < 0x80) {
            r += static_cast<char>(u);
          } else if (u < 0x800) {
            r += static_cast<char>(0xC0 | (u >> 6));
            r += static_cast<char>(0x80 | (u & 0x3F));
          } else if (u < 0x10000) {
            r += static_cast<char>(0xE0 | (u >> 12));
            r += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            r += static_cast<char>(0x80 | (u & 0x3F));
          } else {
            r += static_cast<char>(0xF0 | (u >> 18));
            r += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
            r += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
            r += static_cast<char>(0x80 | (u & 0x3F));
          }
          i = semi;
          continue;
        }
      }
    }
    r += s[i];
  }
  return r;
}

std::string fillHTML(const std::string& sentence, const std::map<std::string, std::string>& values,
                     const std::set<std::string>& safeNames) {
  std::string s = EscapeHTML(sentence), r;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '{') {
      size_t j = i + 1;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      if (j > i + 1 && j < s.size() && s[j] == '}') {
        std::string name = s.substr(i + 1, j - i - 1);
        auto it = values.find(name);
        if (it != values.end()) {
          r += safeNames.count(name) ? it->second : EscapeHTML(it->second);
          i = j + 1;
          continue;
        }
      }
    }
    r += s[i++];
  }
  return r;
}

int64_t toInt(const Value& in) {
  Value v = plain(in);
  if (v.kind() == Value::Kind::Int) return v.AsInt();
  if (v.kind() == Value::Kind::Float) {
    double d = v.AsFloat();
    if (!(d == d)) return 0;
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  std::string s = displayText(v);
  size_t b = 0;
  while (b < s.size() && isSpace(s[b])) ++b;
  s.erase(0, b);
  while (!s.empty() && isSpace(s.back())) s.pop_back();
  size_t k = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
  if (k >= s.size() || !std::all_of(s.begin() + static_cast<long>(k), s.end(),
                                    [](char ch) { return std::isdigit(static_cast<unsigned char>(ch)) != 0; }))
    return 0;
  int64_t whole = 0;
  const char* from = s.data() + (s[0] == '+' ? 1 : 0);
  auto [end, ec] = std::from_chars(from, s.data() + s.size(), whole);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return whole;
}

const char* const kSafeKeeping[] = {"strip", "lstrip", "rstrip", "strip_newlines"};

FilterFn unwrapSafe(const std::string& name, FilterFn fn) {
  bool keeps = std::any_of(std::begin(kSafeKeeping), std::end(kSafeKeeping),
                           [&](const char* k) { return name == k; });
  return [fn = std::move(fn), keeps](Context& c, const Value& in, const std::vector<Value>& args,
                                     const Object& kw) {
    std::vector<Value> plainArgs;
    plainArgs.reserve(args.size());
    for (const auto& a : args) plainArgs.push_back(plain(a));
    Object plainKw;
    for (const auto& [k, v] : kw) plainKw[k] = plain(v);
    Value r = fn(c, plain(in), plainArgs, plainKw);
    if (in.IsSafe() && keeps && r.IsStr()) return r.WithSafe(true);
    return r;
  };
}

void registerFilters(internal::Engine& e) {
  std::map<std::string, FilterFn, std::less<>> collected;
  internal::AddStandardFilters(collected);
  for (auto& [name, fn] : collected) e.filters[name] = unwrapSafe(name, fn);
  bool html = e.options().mode == Mode::HTML;
  e.filters["safe"] = [](Context&, const Value& in, const std::vector<Value>&, const Object&) { return plain(in); };
  if (html) {
    e.filters["escape"] = [](Context&, const Value& in, const std::vector<Value>&, const Object&) {
      return in.IsSafe() ? in : Safe(EscapeHTML(displayText(in)));
    };
    e.filters["escape_once"] = [](Context&, const Value& in, const std::vector<Value>&, const Object&) {
      return in.IsSafe() ? in : Safe(EscapeHTML(decodeRefs(displayText(in))));
    };
    e.filters["newline_to_br"] = [](Context& c, const Value& in, const std::vector<Value>&, const Object&) {
      std::string s = in.IsSafe() ? in.AsStr() : EscapeHTML(displayText(in)), r;
      for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
        if (s[i] == '\n') r += "<br>";
        r += s[i];
      }
      c.CheckString(r);
      return Safe(std::move(r));
    };
    e.filters["link_to"] = [](Context& c, const Value& in, const std::vector<Value>& args, const Object&) {
      std::string href = EscapeHTML(SafeURL(args.empty() ? "" : displayText(args[0])));
      std::string r = "<a href=\"" + href + "\"";
      if (args.size() > 1) {
        std::string id = EscapeHTML(displayText(args[1]));
        if (!id.empty()) r += " id=\"" + id + "\"";
      }
      r += ">";
      r += in.IsSafe() ? in.AsStr() : EscapeHTML(displayText(in));
      r += "</a>";
      c.CheckString(r);
      return Safe(std::move(r));
    };
  }
  e.filters["t"] = [](Context& c, const Value& in, const std::vector<Value>&, const Object& kw) {
    return Value(callHost(c, "t", in, kw));
  };
  e.filters["t_html"] = [](Context& c, const Value& in, const std::vector<Value>&, const Object& kw) {
    std::set<std::string> safeNames;
    auto values = kwargs(kw, &safeNames);
    std::string filled = fillHTML(callHost(c, "tpl", in, kw), values, safeNames);
    c.CheckString(filled);
    if (c.mode() == Mode::HTML) return Safe(std::move(filled));
    return Value(decodeRefs(filled));
  };
  e.filters["bytes"] = [](Context& c, const Value& in, const std::vector<Value>&, const Object&) {
    Host* h = c.host();
    if (!h) c.Fail("this template filter needs the server");
    std::string err;
    auto r = h->Call("bytes", {Value(toInt(in))}, &err);
    if (!r) c.Fail(err);
    return Value(*r);
  };
}

std::string captureCheck(const std::string& args) {
  std::string t = args;
  size_t b = 0;
  while (b < t.size() && isSpace(t[b])) ++b;
  t.erase(0, b);
  while (!t.empty() && isSpace(t.back())) t.pop_back();
  if (t.empty() || t.find_first_of(" \t\r\n") != std::string::npos)
    return "capture needs exactly one variable name, got " + quoteText(args);
  return {};
}

}  // namespace

std::string RewriteSource(std::string_view src) {
  if (src.find("capture") == std::string_view::npos && src.find(':') == std::string_view::npos)
    return std::string(src);
  std::string out;
  size_t copied = 0;
  bool changed = false;
  std::string region;  // "raw" or "comment" while inside one
  Markup m;
  size_t from = 0;
  auto replace = [&](size_t at, size_t len, const std::string& with) {
    out.append(src, copied, at - copied);
    out += with;
    copied = at + len;
    changed = true;
  };
  while (nextMarkup(src, from, m)) {
    from = m.end;
    if (!m.tag) {
      if (!region.empty()) continue;
      bool ch = false;
      std::string r = keywordFirst(src.substr(m.g1, m.g1len), ch);
      if (ch) replace(m.g1, m.g1len, r);
      continue;
    }
    std::string_view name = src.substr(m.g1, m.g1len);
    if (!region.empty()) {
      if (name.size() == region.size() + 3 && name.substr(0, 3) == "end" && name.substr(3) == region) region.clear();
      continue;
    }
    if (name == "raw" || name == "comment") {
      region = std::string(name);
      continue;
    }
    if (name == "capture") {
      replace(m.g1, m.g1len, std::string(kCaptureTag));
      continue;
    }
    if (name == "endcapture") {
      replace(m.g1, m.g1len, "end" + std::string(kCaptureTag));
      continue;
    }
    if (m.g2len > 0) {
      bool ch = false;
      std::string r = keywordFirst(src.substr(m.g2, m.g2len), ch);
      if (ch) replace(m.g2, m.g2len, r);
    }
  }
  if (!changed) return std::string(src);
  out.append(src, copied, std::string_view::npos);
  return out;
}

std::string SafeURL(std::string_view address) {
  size_t b = 0, e = address.size();
  while (b < e && isSpace(address[b])) ++b;
  while (e > b && isSpace(address[e - 1])) --e;
  std::string trimmed(address.substr(b, e - b));
  if (trimmed.empty()) return "#";
  std::string probe;
  for (char ch : trimmed)
    if (static_cast<unsigned char>(ch) >= 32) probe += ch;
  size_t colon = probe.find(':');
  if (colon == std::string::npos) return trimmed;
  if (probe.find_first_of("/?#") < colon) return trimmed;
  std::string scheme = probe.substr(0, colon);
  for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (scheme == "tel" || scheme == "http" || scheme == "https" || scheme == "mailto") return trimmed;
  return "#";
}

void MarkSafe(Value& data, const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    Value* cur = &data;
    size_t at = 0;
    while (true) {
      size_t dot = path.find('.', at);
      std::string seg = path.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
      if (cur->kind() != Value::Kind::Object) break;
      auto it = cur->MutableObject().find(seg);
      if (it == cur->MutableObject().end()) break;
      if (dot == std::string::npos) {
        if (it->second.IsStr()) it->second = it->second.WithSafe(true);
        break;
      }
      cur = &it->second;
      at = dot + 1;
    }
  }
}

namespace {

// The render's error for a failure inside it.
Error errorOf(const internal::Failure& f, std::string_view name, std::string_view source) {
  Error err;
  err.engine = f.message;
  err.line_no = f.line;
  err.limit = f.limit;
  if (f.line > 0 && f.message.find(std::string(name)) != std::string::npos) err.line = lineOf(source, f.line);
  err.message = replaceAllOf(f.message, kCaptureTag, "capture");
  if (!err.line.empty()) err.message += ": " + err.line;
  return err;
}

#ifdef TAVMO_TMPL_NO_UNWIND
// The render under way (renders nest: a sandbox renders a layout after its
// body, never inside it, but the outer site is kept all the same).
struct RenderSite {
  std::string_view name, source;
};
RenderSite currentSite;
FailureHandler failureHandler = nullptr;
#endif

}  // namespace

namespace internal {
void Raise(Failure f) {
#ifdef TAVMO_TMPL_NO_UNWIND
  Error err = errorOf(f, currentSite.name, currentSite.source);
  if (failureHandler != nullptr) failureHandler(err);
  __builtin_trap();
#else
  throw f;
#endif
}
}  // namespace internal

#ifdef TAVMO_TMPL_NO_UNWIND
void SetFailureHandler(FailureHandler h) { failureHandler = h; }
#endif

std::optional<Error> RenderTo(std::string* out, const Options& opts, std::string_view name,
                              std::string_view source, const Value& data) {
  internal::Engine e(opts);
  e.disabled_tags.insert("cycle");
  registerFilters(e);
  bool html = opts.mode == Mode::HTML;
  e.blocks[std::string(kCaptureTag)] = internal::BlockTag{
      captureCheck, [html](Context& c, const std::string& args, std::string body) {
        std::string var = args;
        size_t b = 0;
        while (b < var.size() && isSpace(var[b])) ++b;
        var.erase(0, b);
        while (!var.empty() && isSpace(var.back())) var.pop_back();
        c.Set(var, html ? Safe(std::move(body)) : Value(std::move(body)));
      }};
  e.rewrite = RewriteSource;
#ifdef TAVMO_TMPL_NO_UNWIND
  const RenderSite saved = currentSite;
  currentSite = RenderSite{name, source};
  auto t = e.Parse(name, RewriteSource(source));
  e.Render(*t, data, out);
  currentSite = saved;
  return std::nullopt;
#else
  try {
    auto t = e.Parse(name, RewriteSource(source));
    e.Render(*t, data, out);
    return std::nullopt;
  } catch (const internal::Failure& f) {
    return errorOf(f, name, source);
  }
#endif
}

}  // namespace tavmo::tmpl
