#include "signin/confine/confine.h"

#include <algorithm>
#include <array>
#include <memory>

#include "signin/auth/token.h"
#include "base/io.h"
#include "base/strings.h"
#include "signin/confine/strict_json.h"

namespace tavmo::confine {

namespace {

const base::ValueKey<Root> ctxKey{"confine.root"};

std::string cleanRel(std::string_view path) {
  std::string cleaned = base::CleanPath("/" + std::string(path));
  return std::string(base::Trim(cleaned, "/"));
}

struct RefParts {
  bool hasStorage = false;
  std::string storage;
  std::string raw;  // the path part as written
};

RefParts splitRaw(std::string_view ref) {
  size_t at = ref.find("://");
  if (at == std::string_view::npos) return {false, "", std::string(ref)};
  return {true, std::string(ref.substr(0, at)), std::string(ref.substr(at + 3))};
}

bool underRel(std::string_view rel, std::string_view p) {
  if (rel.empty() || p == rel) return true;
  return p.size() > rel.size() && p.starts_with(rel) && p[rel.size()] == '/';
}

// Containment of (storage, cleaned path) in root, with the raw path read
// again with backslashes as separators.
bool contains(const Root& root, std::string_view storage, std::string_view p, std::string_view raw) {
  if (root.Nothing || storage != root.Adapter) return false;
  if (!underRel(root.Rel, p)) return false;
  if (raw.find('\\') == std::string_view::npos) return true;
  std::string reread = cleanRel(base::ReplaceAll(raw, "\\", "/"));
  return underRel(root.Rel, reread);
}

void answer(http::ResponseWriter& w, int status, std::string_view msg) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  JSONValue body;
  body.kind = JSONValue::Object;
  JSONValue text;
  text.kind = JSONValue::String;
  text.text = std::string(msg);
  body.members.emplace_back("error", std::move(text));
  (void)w.Write(WriteJSON(body));
}

void refuse(http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, ErrBodyTooLarge)) return answer(w, 413, ErrBodyTooLarge.message());
  if (base::Is(err, ErrBadJSON)) return answer(w, 400, ErrBadJSON.message());
  answer(w, 403, err.message());
}

bool rawBodyRoute(const http::Request& r) {
  struct Pattern {
    std::string_view method;
    std::array<std::string_view, 8> segs;
    size_t n;
  };
  static const Pattern kRaw[] = {
      {"PUT", {"", "api", "files", "upload", "*"}, 5},
      {"PUT", {"", "api", "files", "plugins", "ui", "*", "*", "save"}, 8},
      {"PUT", {"", "api", "files", "e2e", "vault", "pack"}, 6},
      {"PUT", {"", "api", "files", "e2e", "vault", "index"}, 6},
  };
  std::string path = r.url.EscapedPath();
  if (!path.starts_with("/")) return false;
  std::vector<std::string> segs = base::Split(path, "/");
  for (const Pattern& p : kRaw) {
    if (r.method != p.method || segs.size() != p.n) continue;
    bool ok = true;
    for (size_t i = 0; i < p.n && ok; ++i) {
      ok = p.segs[i] == "*" ? !segs[i].empty() : segs[i] == p.segs[i];
    }
    if (ok) return true;
  }
  return false;
}

// Yields held bytes, then the rest of the incoming body.
class ReplayReader final : public base::Reader {
 public:
  ReplayReader(std::string held, std::shared_ptr<base::Reader> rest) : held_(std::move(held)), rest_(std::move(rest)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ < held_.size()) {
      size_t k = std::min(n, held_.size() - pos_);
      std::copy_n(held_.data() + pos_, k, buf);
      pos_ += k;
      return k;
    }
    return rest_->Read(buf, n);
  }

 private:
  std::string held_;
  size_t pos_ = 0;
  std::shared_ptr<base::Reader> rest_;
};

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads a confined request's body and rewrites a JSON object body for root.
base::Status holdRequestBody(http::Request& r, const Root& root) {
  std::shared_ptr<base::Reader> in = r.BodyPtr();
  std::string got;
  size_t pos = 0;
  bool eof = false;
  bool bomChecked = false;
  char buf[4096];
  for (;;) {
    if (!bomChecked && (got.size() >= 3 || eof)) {
      if (got.starts_with("\xEF\xBB\xBF")) pos = 3;
      bomChecked = true;
    }
    while (bomChecked && pos < got.size() && isBlank(got[pos])) ++pos;
    if (pos > kMaxBody) return base::Fail(ErrBodyTooLarge);
    if (bomChecked && pos < got.size()) break;
    if (eof) {
      r.SetBody(std::make_shared<base::StringReader>(std::move(got)));
      return base::Ok();
    }
    auto n = in->Read(buf, sizeof buf);
    if (!n) return base::Fail(ErrBadJSON);
    if (*n == 0) eof = true;
    got.append(buf, *n);
  }
  if (got[pos] != '{') {
    r.SetBody(std::make_shared<ReplayReader>(std::move(got), std::move(in)));
    return base::Ok();
  }
  while (!eof) {
    auto n = in->Read(buf, sizeof buf);
    if (!n) return base::Fail(ErrBadJSON);
    if (*n == 0) break;
    got.append(buf, *n);
    if (got.size() > kMaxBody) return base::Fail(ErrBodyTooLarge);
  }
  std::string body = TRY(confineBody(root, std::string_view(got).substr(pos)));
  r.content_length = static_cast<int64_t>(body.size());
  r.header.Set("Content-Length", std::to_string(body.size()));
  r.header.Del("Transfer-Encoding");
  r.SetBody(std::make_shared<base::StringReader>(std::move(body)));
  return base::Ok();
}

// ASCII-only target compared with Unicode simple case folding: the only
// non-ASCII runes that fold to ASCII letters are KELVIN SIGN (k) and LATIN
// SMALL LETTER LONG S (s).
bool foldEquals(std::string_view name, std::string_view target) {
  size_t i = 0, j = 0;
  while (i < name.size() && j < target.size()) {
    unsigned char c = name[i];
    char want = static_cast<char>(std::tolower(static_cast<unsigned char>(target[j])));
    if (c < 0x80) {
      if (std::tolower(c) != want) return false;
      ++i;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      if (want != 'k') return false;
      i += 3;
    } else if (name.substr(i, 2) == "\xC5\xBF") {
      if (want != 's') return false;
      i += 2;
    } else {
      return false;
    }
    ++j;
  }
  return i == name.size() && j == target.size();
}

bool named(std::string_view name, std::initializer_list<std::string_view> targets) {
  return std::any_of(targets.begin(), targets.end(), [&](std::string_view t) { return foldEquals(name, t); });
}

base::Status enforceInto(const Root& root, JSONValue& v) {
  v.text = TRY(EnforcePath(root, v.text));
  return base::Ok();
}

base::Status mustHold(const Root& root, const JSONValue& v) {
  if (!holds(root, v.text)) return base::Fail(ErrOutsideRoot);
  return base::Ok();
}

base::Status confineMember(const Root& root, std::string_view name, JSONValue& v) {
  bool text = v.kind == JSONValue::String;
  bool list = v.kind == JSONValue::Array;
  if (named(name, {"path", "item", "target", "sourceDir"})) {
    if (text && !v.text.empty()) TRY(enforceInto(root, v));
  } else if (named(name, {"source", "paths"})) {
    if (list)
      for (JSONValue& e : v.items)
        if (e.kind == JSONValue::String) TRY(enforceInto(root, e));
  } else if (named(name, {"dest", "target_dir"})) {
    if (text && !v.text.empty()) TRY(mustHold(root, v));
  } else if (named(name, {"sources"})) {
    if (list)
      for (const JSONValue& e : v.items)
        if (e.kind == JSONValue::String && !e.text.empty()) TRY(mustHold(root, e));
  } else if (named(name, {"items"})) {
    if (list)
      for (JSONValue& e : v.items) {
        if (e.kind != JSONValue::Object) continue;
        for (auto& [k, m] : e.members)
          if (foldEquals(k, "path") && m.kind == JSONValue::String) TRY(enforceInto(root, m));
      }
  } else if (named(name, {"files"})) {
    if (list)
      for (const JSONValue& e : v.items) {
        if (e.kind != JSONValue::Object) continue;
        for (const auto& [k, m] : e.members)
          if (foldEquals(k, "source") && m.kind == JSONValue::String && !m.text.empty()) TRY(mustHold(root, m));
      }
  }
  return base::Ok();
}

}  // namespace

std::optional<Root> parseRoot(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  RefParts s = splitRaw(t);
  if (!s.hasStorage || s.storage.empty()) return std::nullopt;
  return Root{s.storage, cleanRel(s.raw), false};
}

std::optional<Root> RootOfToken(const model::APIToken* t) {
  if (!t) return std::nullopt;
  std::vector<std::string> entries;
  for (const std::string& item : base::Split(t->Scopes, ",")) {
    std::string_view e = base::TrimSpace(item);
    if (e.starts_with("root:")) entries.emplace_back(e.substr(5));
  }
  if (entries.empty()) return std::nullopt;
  if (entries.size() == 1) {
    if (auto r = parseRoot(entries[0])) return r;
  }
  return Root{"", "", true};
}

std::optional<Root> RootFromToken(const base::Context& ctx) { return RootOfToken(auth::TokenFrom(ctx)); }

RequestRoot FromRequest(const http::Request& r) {
  std::optional<Root> token = RootOfToken(auth::TokenFrom(r.Context()));
  std::string header(base::TrimSpace(r.header.Get("X-Tavmo-Root")));
  std::optional<Root> asked = header.empty() ? std::nullopt : parseRoot(header);
  if (asked) {
    if (token) {
      RefParts s = splitRaw(header);
      if (!contains(*token, asked->Adapter, asked->Rel, s.raw)) return {*token, true, base::Fail(ErrOutsideRoot)};
    }
    return {*asked, true, base::Ok()};
  }
  if (token) return {*token, true, base::Ok()};
  return {Root{}, false, base::Ok()};
}

std::optional<Root> CallerRoot(const base::Context& ctx) {
  if (const Root* r = base::Value(ctx, ctxKey)) return *r;
  return RootFromToken(ctx);
}

base::Context withRoot(const base::Context& ctx, Root root) { return base::WithValue(ctx, ctxKey, std::move(root)); }

bool Within(const Root& root, std::string_view storage, std::string_view rel) {
  return contains(root, storage, cleanRel(rel), rel);
}

base::Result<std::string> EnforcePath(const Root& root, std::string_view ref) {
  RefParts s = splitRaw(ref);
  std::string storage = s.storage.empty() ? root.Adapter : s.storage;
  std::string path = cleanRel(s.raw);
  if (path.empty()) path = root.Rel;
  if (!contains(root, storage, path, s.raw)) return base::Fail(ErrOutsideRoot);
  return storage + "://" + path;
}

bool holds(const Root& root, std::string_view ref) {
  RefParts s = splitRaw(ref);
  std::string storage = s.storage.empty() ? root.Adapter : s.storage;
  return contains(root, storage, cleanRel(s.raw), s.raw);
}

base::Status CheckCaller(const base::Context& ctx, std::string_view storage, std::string_view rel) {
  std::optional<Root> root = CallerRoot(ctx);
  if (root && !Within(*root, storage, rel)) return base::Fail(ErrOutsideRoot);
  return base::Ok();
}

base::Result<std::string> confineBody(const Root& root, std::string_view body) {
  auto parsed = ReadJSONValue(body);
  if (!parsed || parsed->kind != JSONValue::Object) return base::Fail(ErrBadJSON);
  for (auto& [name, value] : parsed->members) TRY(confineMember(root, name, value));
  return WriteJSON(*parsed);
}

http::Handler Middleware(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    RequestRoot rr = FromRequest(r);
    if (!rr.err) return answer(w, 403, rr.err.error().message());
    if (!rr.confined) return next(w, r);
    http::Request req = r;
    base::Values q = req.Query();
    if (q.Has("path")) {
      auto full = EnforcePath(rr.root, q.Get("path"));
      if (!full) return answer(w, 403, full.error().message());
      q.Set("path", *full);
      req.url.raw_query = q.Encode();
    }
    if (req.content_length != 0 && !rawBodyRoute(req)) {
      if (auto st = holdRequestBody(req, rr.root); !st) return refuse(w, st.error());
    }
    req.SetContext(withRoot(req.Context(), rr.root));
    next(w, req);
    // The routes below set their path values on the copy; middleware
    // outside (the audit) reads them from the request it passed in.
    for (const auto& [name, value] : req.PathValues()) r.SetPathValue(name, value);
  };
}

}  // namespace tavmo::confine
