#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/strings.h"
#include "base/url.h"
#include "lib/http/content.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/webdav/parse.h"
#include "lib/webdav/props.h"
#include "lib/webdav/webdav.h"

namespace tavmo::webdav {

namespace {

// How deep COPY descends into folders.
constexpr int kMaxCopyDepth = 64;
// PROPFIND answers are written in pieces of about this size.
constexpr size_t kFlushBytes = 64 * 1024;
// How long a change waits for other requests' changes of the same name.
constexpr auto kTurnWait = std::chrono::seconds(30);

// A status and the error behind it (none for success).
struct outcome {
  int status = 0;
  std::optional<base::Error> err;
};
outcome done(int status) { return {status, std::nullopt}; }
// A failure of the file system that could not answer (its storage or
// catalogue unreachable) is 503, whatever the method would answer
// otherwise: the file is not missing, nor the method refused.
outcome failed(int status, base::Error err) {
  if (base::Is(err, ErrUnavailable)) status = 503;
  return {status, std::move(err)};
}

base::Error errText(std::string_view text) { return base::Error("webdav: " + std::string(text)); }

// Runs a function once when it goes out of scope.
class onExit {
 public:
  onExit() = default;
  explicit onExit(std::function<void()> f) : f_(std::move(f)) {}
  onExit(onExit&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
  onExit& operator=(onExit&& o) noexcept {
    run();
    f_ = std::exchange(o.f_, nullptr);
    return *this;
  }
  ~onExit() { run(); }
  void run() {
    if (f_) std::exchange(f_, nullptr)();
  }

 private:
  std::function<void()> f_;
};

// A file read with Seek and Read, offered as random access to the content
// server, which reads ranges front to back.
class seekingReaderAt final : public base::ReaderAt {
 public:
  explicit seekingReaderAt(File& f) : f_(f) {}
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    if (off != pos_) {
      TRY(f_.Seek(off, base::Whence::kStart));
      pos_ = off;
    }
    size_t got = 0;
    while (got < n) {
      size_t k = TRY(f_.Read(buf + got, n - got));
      if (k == 0) break;
      got += k;
      pos_ += static_cast<int64_t>(k);
    }
    return got;
  }

 private:
  File& f_;
  int64_t pos_ = 0;
};

std::string parentOf(std::string_view name) {
  std::string dir = base::PathDir(name);
  return dir == "." ? std::string("/") : dir;
}

std::string joinName(std::string_view dir, std::string_view leaf) {
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += leaf;
  return out;
}

// Whether a lock covers name: its root, or below it unless zero-depth.
bool covers(const LockDetails& ld, std::string_view name) {
  if (ld.Root == name) return true;
  if (ld.ZeroDepth) return false;
  if (ld.Root == "/") return true;
  return name.size() > ld.Root.size() && name.starts_with(ld.Root) && name[ld.Root.size()] == '/';
}

std::string stripWeak(std::string_view tag) { return std::string(base::TrimPrefix(tag, "W/")); }

// The status of a write that failed: 507 for want of room, 503 for a
// service that could not answer, 409 for a conflict, else otherwise.
int writeFailure(const base::Error& err, int otherwise) {
  if (base::Is(err, ErrInsufficientStorage)) return 507;
  if (base::Is(err, ErrUnavailable)) return 503;
  if (base::Is(err, ErrConflict)) return 409;
  return otherwise;
}

}  // namespace

struct Handler::call {
  const Handler& h;
  http::ResponseWriter& w;
  http::Request& r;
  FileSystem& fs;
  const base::Context& ctx;

  base::Time now() const { return h.cfg_.Now ? h.cfg_.Now() : base::Now(); }
  LockSystem& locks() const { return *h.locks_; }

  // The name below the prefix ("/" for the prefix itself), or none.
  std::optional<std::string> strip(std::string_view path) const {
    std::string_view prefix = h.cfg_.Prefix;
    std::string_view rest = path;
    if (!prefix.empty()) {
      if (!path.starts_with(prefix)) return std::nullopt;
      rest = path.substr(prefix.size());
      if (!rest.empty() && rest.front() != '/') return std::nullopt;
    }
    std::string clean = base::CleanPath("/" + std::string(rest));
    return clean;
  }

  // ---- answers ----
  void writeError(int status, const base::Error* err = nullptr) {
    // A service that could not answer: the client may try again shortly.
    if (status == 503 && w.Header().Get("Retry-After").empty()) w.Header().Set("Retry-After", "5");
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.Header().Del("Content-Length");
    w.WriteHeader(status);
    if (status == 204 || status == 304 || r.method == "HEAD") return;
    // A conflict says what the resource is; anything else only its status.
    bool says = status == 409 && err != nullptr && base::Is(*err, ErrConflict);
    (void)w.Write(says ? err->message() : http::StatusText(status));
  }

  // ---- bodies ----
  // The request body as XML text, or the status refusing it.
  std::variant<std::string, outcome> xmlBody() {
    if (r.content_length == 0) return std::string();
    if (r.content_length > 0 && static_cast<uint64_t>(r.content_length) > h.cfg_.MaxXMLBytes) {
      w.Header().Set("Connection", "close");
      return failed(413, errText("request body too large"));
    }
    auto body = http::ReadBody(r, static_cast<int64_t>(h.cfg_.MaxXMLBytes));
    if (!body) {
      if (base::Is(body.error(), http::kErrBodyTooLarge)) {
        w.Header().Set("Connection", "close");
        return failed(413, body.error());
      }
      return failed(400, body.error());
    }
    return std::move(*body);
  }

  xml::Options xmlOptions() const {
    xml::Options o;
    o.MaxBytes = h.cfg_.MaxXMLBytes;
    return o;
  }

  // ---- locks ----
  struct held {
    onExit release;
  };

  // The tokens of the locks covering name.
  std::vector<std::string> tokensOn(std::string_view name) {
    std::vector<std::string> out;
    for (ActiveLock& l : locks().Discover(now(), name)) out.push_back(std::move(l.Token));
    return out;
  }

  std::optional<std::string> currentETag(std::string_view name) {
    auto fi = fs.Stat(ctx, name);
    if (!fi) return std::nullopt;
    return ETagOf(*fi);
  }

  // Whether one list of an If header holds for its resource.
  bool listHolds(const IfList& l, std::string_view src) {
    std::string resource(src);
    if (!l.ResourceTag.empty()) {
      auto u = base::ParseURL(l.ResourceTag);
      if (!u) return false;
      if (!u->host.empty() && !base::EqualFold(u->host, r.host)) return false;
      auto name = strip(u->path);
      if (!name) return false;
      resource = *name;
    }
    if (resource.empty()) return false;
    std::optional<std::vector<std::string>> tokens;
    std::optional<std::optional<std::string>> etag;
    for (const Condition& c : l.Conditions) {
      bool match;
      if (!c.Token.empty()) {
        if (!tokens) tokens = tokensOn(resource);
        match = std::find(tokens->begin(), tokens->end(), c.Token) != tokens->end();
      } else {
        if (!etag) etag = currentETag(resource);
        match = etag->has_value() && stripWeak(**etag) == stripWeak(c.ETag);
      }
      if (match == c.Not) return false;
    }
    return true;
  }

  // A lock of this request alone on name; ErrLocked as 423. Where name is
  // held only by other requests' own locks (writes of the same file at
  // once, none of them locked by a client), the request waits its turn as
  // the file layer's other concurrent writes do: nobody took a lock to
  // report.
  std::variant<std::string, outcome> transient(std::string_view name, bool deep) {
    LockDetails ld;
    ld.Root = std::string(name);
    ld.ZeroDepth = !deep;
    ld.Transient = true;
    auto token = locks().Create(now(), ld);
    const auto until = std::chrono::steady_clock::now() + kTurnWait;
    while (!token && base::Is(token.error(), ErrLocked) && !deep && locks().Discover(now(), name).empty() &&
           std::chrono::steady_clock::now() < until && ctx.Err()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ld.Root = std::string(name);
      token = locks().Create(now(), ld);
    }
    if (!token) {
      if (base::Is(token.error(), ErrLocked)) return failed(423, token.error());
      if (base::Is(token.error(), ErrLockLimit)) return failed(503, token.error());
      return failed(500, token.error());
    }
    return std::move(*token);
  }

  // Confirms the request may change src and dst (either may be empty):
  // without an If header both get a lock of their own for the request;
  // with one the header must hold (412) and every lock covering a name
  // must be among its tokens (423). deep: the change reaches below the
  // name (a delete, a move, an overwritten destination).
  std::variant<held, outcome> confirm(const std::string& src, const std::string& dst, bool srcDeep, bool dstDeep) {
    std::string hdr = r.header.Get("If");
    std::vector<std::pair<std::string, bool>> toLock;
    std::vector<Condition> conditions;
    std::string n0, n1;
    if (base::TrimSpace(hdr).empty()) {
      if (!src.empty()) toLock.emplace_back(src, srcDeep);
      if (!dst.empty()) toLock.emplace_back(dst, dstDeep);
    } else {
      auto ih = ParseIf(hdr);
      if (!ih) return failed(400, errText("invalid If header"));
      bool holds = false;
      for (const IfList& l : ih->Lists) {
        if (listHolds(l, src)) {
          holds = true;
          break;
        }
      }
      if (!holds) return failed(412, base::Error(ErrConfirmationFailed));
      for (const IfList& l : ih->Lists) {
        for (const Condition& c : l.Conditions) {
          if (!c.Token.empty()) conditions.push_back(c);
        }
      }
      for (const std::string* name : {&src, &dst}) {
        if (name->empty()) continue;
        if (locks().Discover(now(), *name).empty()) {
          toLock.emplace_back(*name, name == &src ? srcDeep : dstDeep);
        } else if (n0.empty()) {
          n0 = *name;
        } else {
          n1 = *name;
        }
      }
    }
    std::vector<std::function<void()>> releases;
    auto releaseAll = [&releases] {
      for (auto it = releases.rbegin(); it != releases.rend(); ++it) (*it)();
    };
    if (!n0.empty()) {
      auto rel = locks().Confirm(now(), n0, n1, conditions);
      if (!rel) {
        if (base::Is(rel.error(), ErrConfirmationFailed)) return failed(423, base::Error(ErrLocked));
        return failed(500, rel.error());
      }
      releases.push_back(std::move(*rel));
    }
    for (const auto& [name, deep] : toLock) {
      auto tok = transient(name, deep);
      if (auto* o = std::get_if<outcome>(&tok)) {
        releaseAll();
        return std::move(*o);
      }
      LockSystem* ls = h.locks_.get();
      releases.push_back([ls, token = std::get<std::string>(tok), t = now()] { (void)ls->Unlock(t, token); });
    }
    return held{onExit([releases = std::move(releases)] {
      for (auto it = releases.rbegin(); it != releases.rend(); ++it) (*it)();
    })};
  }

  // The HTTP preconditions (If-Match, If-None-Match, If-Unmodified-Since)
  // of a request that changes name, checked against what is there now: a
  // 412 when they do not hold, none when they do (or name none). Called
  // with the request's locks held, so no other change of name through
  // this handler comes between the check and the change.
  std::optional<outcome> preconditionFails(const std::string& name) {
    if (!http::HasWritePreconditions(r)) return std::nullopt;
    auto fi = fs.Stat(ctx, name);
    if (!fi && !base::Is(fi.error(), ErrNotExist)) {
      return failed(base::Is(fi.error(), ErrPermission) ? 403 : 500, fi.error());
    }
    std::string etag = fi ? ETagOf(*fi) : std::string();
    http::Current cur{static_cast<bool>(fi), etag, fi ? fi->ModTime : base::Time{}};
    if (http::WritePreconditionsHold(r, cur)) return std::nullopt;
    return failed(412, errText("a precondition of the request does not hold"));
  }

  // ---- methods ----
  outcome options(const std::string& name) {
    std::string allow = "OPTIONS, LOCK, PUT, MKCOL";
    if (auto fi = fs.Stat(ctx, name)) {
      allow = fi->Dir ? "OPTIONS, LOCK, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND"
                      : "OPTIONS, LOCK, GET, HEAD, DELETE, PROPPATCH, COPY, MOVE, UNLOCK, PROPFIND, PUT";
    }
    w.Header().Set("Allow", allow);
    w.Header().Set("DAV", "1, 2");
    w.Header().Set("MS-Author-Via", "DAV");
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(200);
    return done(0);
  }

  outcome get(const std::string& name) {
    auto f = fs.OpenFile(ctx, name, OpenRead);
    if (!f) return failed(404, f.error());
    onExit closing([&f] { (void)(*f)->Close(); });
    auto fi = (*f)->Stat();
    if (!fi) return failed(404, fi.error());
    if (fi->Dir) return failed(405, errText("a folder has no content"));
    w.Header().Set("ETag", ETagOf(*fi));
    if (fi->ContentType && !fi->ContentType->empty()) w.Header().Set("Content-Type", *fi->ContentType);
    auto direct = (*f)->ContentAt();
    if (!direct) return failed(500, direct.error());
    seekingReaderAt seeking(**f);
    base::ReaderAt& content = *direct != nullptr ? **direct : static_cast<base::ReaderAt&>(seeking);
    http::ServeContent(w, r, fi->Name, fi->ModTime, content, fi->Size);
    return done(0);
  }

  outcome remove(const std::string& name) {
    if (std::string d = r.header.Get("Depth"); !d.empty()) {
      if (ParseDepth(d) != kInfiniteDepth) return failed(400, errText("DELETE takes Depth: infinity only"));
    }
    auto lock = confirm(name, "", true, false);
    if (auto* o = std::get_if<outcome>(&lock)) return std::move(*o);
    if (auto o = preconditionFails(name)) return std::move(*o);
    auto fi = fs.Stat(ctx, name);
    if (!fi) return failed(base::Is(fi.error(), ErrNotExist) ? 404 : 405, fi.error());
    if (auto st = fs.RemoveAll(ctx, name); !st) return failed(405, st.error());
    std::get<held>(lock).release.run();
    locks().Forget(now(), name);
    w.WriteHeader(204);
    return done(0);
  }

  outcome put(const std::string& name) {
    auto lock = confirm(name, "", false, false);
    if (auto* o = std::get_if<outcome>(&lock)) return std::move(*o);
    if (auto o = preconditionFails(name)) return std::move(*o);
    // A replaced file answers 204, a new one 201 (RFC 4918 section 9.7.1).
    auto before = fs.Stat(ctx, name);
    if (before && before->Dir) return failed(405, errText("a folder has no content to replace"));
    bool replaced = static_cast<bool>(before);
    auto f = fs.OpenFile(ctx, name, OpenWrite | OpenCreate | OpenTruncate);
    if (!f) {
      int status = base::Is(f.error(), ErrNotExist) ? 409 : writeFailure(f.error(), 404);
      // A body refused by its declared length is never read.
      if (status == 507) w.Header().Set("Connection", "close");
      return failed(status, f.error());
    }
    File& file = **f;
    // A small body is read through a buffer of its own size: no copy
    // buffer of the full size is made (and cleared) for a file of 4 KiB.
    const size_t bufSize = r.content_length >= 0
                               ? static_cast<size_t>(std::clamp<int64_t>(r.content_length + 1, 512,
                                                                         static_cast<int64_t>(base::kCopyBufferSize)))
                               : base::kCopyBufferSize;
    std::unique_ptr<char[]> buf(new char[bufSize]);
    base::Reader& body = r.Body();
    for (;;) {
      auto n = body.Read(buf.get(), bufSize);
      if (!n) {
        file.Abandon();
        return failed(400, n.error());
      }
      if (*n == 0) break;
      if (auto st = file.Write(std::string_view(buf.get(), *n)); !st) {
        file.Abandon();
        int status = writeFailure(st.error(), 405);
        // The rest of the body is not read.
        if (status == 507 || status == 503) w.Header().Set("Connection", "close");
        return failed(status, st.error());
      }
    }
    auto handleInfo = file.Stat();
    if (auto st = file.Close(); !st) return failed(writeFailure(st.error(), 405), st.error());
    if (!handleInfo) return failed(405, handleInfo.error());
    std::optional<FileInfo> stored = file.Stored();
    if (!stored) {
      if (auto now = fs.Stat(ctx, name)) stored = std::move(*now);
    }
    w.Header().Set("ETag", ETagOf(stored ? *stored : *handleInfo));
    if (!replaced) w.Header().Set("Content-Length", "0");
    w.WriteHeader(replaced ? 204 : 201);
    return done(0);
  }

  outcome mkcol(const std::string& name) {
    auto lock = confirm(name, "", false, false);
    if (auto* o = std::get_if<outcome>(&lock)) return std::move(*o);
    if (auto o = preconditionFails(name)) return std::move(*o);
    if (r.content_length > 0) return failed(415, errText("MKCOL takes no body"));
    if (r.content_length < 0) {
      char one;
      auto n = r.Body().Read(&one, 1);
      if (n && *n > 0) return failed(415, errText("MKCOL takes no body"));
    }
    if (auto st = fs.Mkdir(ctx, name); !st) return failed(base::Is(st.error(), ErrNotExist) ? 409 : 405, st.error());
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(201);
    return done(0);
  }

  outcome copyTree(const std::string& src, const std::string& dst, bool overwrite, int depth, int level) {
    if (level > kMaxCopyDepth) return failed(500, errText("folder tree too deep to copy"));
    auto sf = fs.OpenFile(ctx, src, OpenRead);
    if (!sf) return failed(base::Is(sf.error(), ErrNotExist) ? 404 : 500, sf.error());
    onExit closeSrc([&sf] { (void)(*sf)->Close(); });
    auto sfi = (*sf)->Stat();
    if (!sfi) return failed(base::Is(sfi.error(), ErrNotExist) ? 404 : 500, sfi.error());
    bool created = false;
    if (auto dfi = fs.Stat(ctx, dst); dfi) {
      if (!overwrite) return failed(412, base::Error(ErrExist));
      if (auto st = fs.RemoveAll(ctx, dst); !st && !base::Is(st.error(), ErrNotExist)) return failed(403, st.error());
    } else if (base::Is(dfi.error(), ErrNotExist)) {
      created = true;
    } else {
      return failed(403, dfi.error());
    }
    if (sfi->Dir) {
      if (auto st = fs.Mkdir(ctx, dst); !st) return failed(base::Is(st.error(), ErrNotExist) ? 409 : 403, st.error());
      if (depth != 0) {
        auto children = (*sf)->Readdir(0);
        if (!children) return failed(500, children.error());
        for (const FileInfo& c : *children) {
          outcome o = copyTree(joinName(src, c.Name), joinName(dst, c.Name), overwrite, depth, level + 1);
          if (o.err) return o;
        }
      }
    } else {
      auto df = fs.OpenFile(ctx, dst, OpenWrite | OpenCreate | OpenTruncate);
      if (!df) return failed(base::Is(df.error(), ErrNotExist) ? 409 : 403, df.error());
      std::vector<char> buf(base::kCopyBufferSize);
      for (;;) {
        auto n = (*sf)->Read(buf.data(), buf.size());
        if (!n) {
          (*df)->Abandon();
          return failed(500, n.error());
        }
        if (*n == 0) break;
        if (auto st = (*df)->Write(std::string_view(buf.data(), *n)); !st) {
          (*df)->Abandon();
          return failed(writeFailure(st.error(), 500), st.error());
        }
      }
      if (auto st = (*df)->Close(); !st) return failed(writeFailure(st.error(), 500), st.error());
    }
    return done(created ? 201 : 204);
  }

  outcome copyMove(const std::string& src, bool move) {
    std::string hdr = r.header.Get("Destination");
    if (hdr.empty()) return failed(400, errText("no Destination"));
    auto u = base::ParseURL(hdr);
    if (!u) return failed(400, errText("invalid Destination"));
    if (!u->host.empty() && !base::EqualFold(u->host, r.host)) return failed(502, errText("Destination on another host"));
    auto dst = strip(u->path);
    if (!dst || u->path.empty()) return failed(502, errText("Destination outside the handler"));
    if (*dst == src) return failed(403, errText("the destination is the source"));
    if (src == "/" || dst->starts_with(src == "/" ? src : src + "/")) {
      return failed(403, errText("a folder cannot go into itself"));
    }
    bool overwrite = true;
    if (std::string ow = r.header.Get("Overwrite"); !ow.empty()) {
      if (ow == "F") {
        overwrite = false;
      } else if (ow != "T") {
        return failed(400, errText("invalid Overwrite"));
      }
    }
    if (!move) {
      int depth = kInfiniteDepth;
      if (std::string d = r.header.Get("Depth"); !d.empty()) {
        auto parsed = ParseDepth(d);
        if (!parsed || *parsed == 1) return failed(400, errText("COPY takes Depth 0 or infinity"));
        depth = *parsed;
      }
      auto lock = confirm("", *dst, false, true);
      if (auto* o = std::get_if<outcome>(&lock)) return std::move(*o);
      if (auto o = preconditionFails(src)) return std::move(*o);
      outcome o = copyTree(src, *dst, overwrite, depth, 0);
      if (o.err) return o;
      w.Header().Set("Content-Length", "0");
      w.WriteHeader(o.status);
      return done(0);
    }
    if (std::string d = r.header.Get("Depth"); !d.empty()) {
      if (ParseDepth(d) != kInfiniteDepth) return failed(400, errText("MOVE takes Depth: infinity only"));
    }
    auto lock = confirm(src, *dst, true, true);
    if (auto* o = std::get_if<outcome>(&lock)) return std::move(*o);
    if (auto o = preconditionFails(src)) return std::move(*o);
    if (auto sfi = fs.Stat(ctx, src); !sfi) {
      return failed(base::Is(sfi.error(), ErrNotExist) ? 404 : 403, sfi.error());
    }
    bool created = false;
    if (auto dfi = fs.Stat(ctx, *dst); dfi) {
      if (!overwrite) return failed(412, base::Error(ErrExist));
      // What the rename would refuse is refused before the destination goes.
      if (auto st = fs.CheckReplace(ctx, src, *dst); !st) {
        return failed(base::Is(st.error(), ErrConflict) ? 409 : 403, st.error());
      }
    } else if (base::Is(dfi.error(), ErrNotExist)) {
      created = true;
    } else {
      return failed(403, dfi.error());
    }
    if (std::string parent = parentOf(*dst); parent != "/") {
      auto pfi = fs.Stat(ctx, parent);
      if (!pfi || !pfi->Dir) return failed(409, pfi ? errText("the destination's parent is a file") : pfi.error());
    }
    if (!created) {
      if (auto st = fs.RemoveAll(ctx, *dst); !st) return failed(403, st.error());
    }
    if (auto st = fs.Rename(ctx, src, *dst); !st) {
      return failed(base::Is(st.error(), ErrNotExist) || base::Is(st.error(), ErrConflict) ? 409 : 403, st.error());
    }
    std::get<held>(lock).release.run();
    locks().Forget(now(), src);
    w.Header().Set("Content-Length", "0");
    w.WriteHeader(created ? 201 : 204);
    return done(0);
  }

  void writeLockAnswer(const std::string& token, const LockDetails& ld, int status) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>";
    AppendActiveLock(out, h.cfg_.Prefix, token, ld);
    out += "</D:lockdiscovery></D:prop>";
    w.Header().Set("Content-Type", "application/xml; charset=utf-8");
    w.Header().Set("Content-Length", std::to_string(out.size()));
    w.WriteHeader(status);
    (void)w.Write(out);
  }

  outcome lock(const std::string& name) {
    auto duration = ParseTimeout(r.header.Get("Timeout"));
    if (!duration) return failed(400, errText("invalid Timeout"));
    auto body = xmlBody();
    if (auto* o = std::get_if<outcome>(&body)) return std::move(*o);
    auto li = ParseLockInfo(std::get<std::string>(body), xmlOptions());
    if (!li) return failed(400, li.error());
    if (auto o = preconditionFails(name)) return std::move(*o);
    if (!*li) {
      // An empty body refreshes the lock the If header names.
      auto ih = ParseIf(r.header.Get("If"));
      if (!ih) return failed(400, errText("invalid If header"));
      std::string token;
      if (ih->Lists.size() == 1 && ih->Lists[0].Conditions.size() == 1) token = ih->Lists[0].Conditions[0].Token;
      if (token.empty()) return failed(400, errText("a refresh names one lock token"));
      auto ld = locks().Refresh(now(), token, *duration);
      if (!ld) {
        if (base::Is(ld.error(), ErrNoSuchLock)) return failed(412, ld.error());
        return failed(500, ld.error());
      }
      if (!covers(*ld, name)) return failed(412, errText("the lock does not cover the request's resource"));
      writeLockAnswer(token, *ld, 200);
      return done(0);
    }
    const LockInfo& info = **li;
    if (info.Shared || !info.Exclusive || !info.Write) return failed(501, errText("only exclusive write locks"));
    if (info.OwnerXML.size() > h.cfg_.MaxOwnerBytes) return failed(400, errText("lock owner too long"));
    int depth = kInfiniteDepth;
    if (std::string d = r.header.Get("Depth"); !d.empty()) {
      auto parsed = ParseDepth(d);
      if (!parsed || *parsed == 1) return failed(400, errText("LOCK takes Depth 0 or infinity"));
      depth = *parsed;
    }
    LockDetails ld;
    ld.Root = name;
    ld.Duration = *duration;
    ld.OwnerXML = info.OwnerXML;
    ld.ZeroDepth = depth == 0;
    base::Time t = now();
    auto token = locks().Create(t, ld);
    if (!token) {
      if (base::Is(token.error(), ErrLocked)) return failed(423, token.error());
      if (base::Is(token.error(), ErrLockLimit)) return failed(503, token.error());
      return failed(500, token.error());
    }
    bool created = false;
    if (auto fi = fs.Stat(ctx, name); !fi) {
      // Locking an unmapped name makes an empty resource there.
      auto f = fs.OpenFile(ctx, name, OpenWrite | OpenCreate | OpenTruncate);
      base::Status st = f ? (*f)->Close() : base::Status(base::Fail(f.error()));
      if (!st) {
        (void)locks().Unlock(t, *token);
        return failed(base::Is(st.error(), ErrNotExist) ? 409 : 500, st.error());
      }
      created = true;
    }
    w.Header().Set("Lock-Token", "<" + *token + ">");
    writeLockAnswer(*token, ld, created ? 201 : 200);
    return done(0);
  }

  outcome unlock(const std::string& name) {
    auto token = ParseLockToken(r.header.Get("Lock-Token"));
    if (!token) return failed(400, errText("invalid Lock-Token"));
    // The lock must cover the request's resource (RFC 4918 9.11.1).
    auto on = tokensOn(name);
    if (std::find(on.begin(), on.end(), *token) == on.end()) return failed(409, base::Error(ErrNoSuchLock));
    auto st = locks().Unlock(now(), *token);
    if (!st) {
      if (base::Is(st.error(), ErrLocked)) return failed(423, st.error());
      if (base::Is(st.error(), ErrNoSuchLock)) return failed(409, st.error());
      return failed(500, st.error());
    }
    w.WriteHeader(204);
    return done(0);
  }

  Resource resourceOf(std::string name, FileInfo fi, File* open, const PropRequest& req) {
    Resource res{std::move(name), std::move(fi), {}, {}, false};
    DeadPropsHolder* holder = open != nullptr ? open->PropsHolder() : nullptr;
    std::unique_ptr<File> opened;
    if (holder == nullptr && open == nullptr && fs.MayHoldDeadProps(ctx, res.Info)) {
      if (auto f = fs.OpenFile(ctx, res.Name, OpenRead)) {
        opened = std::move(*f);
        holder = opened->PropsHolder();
      }
    }
    if (holder != nullptr) {
      if (auto dead = holder->DeadProps()) res.Dead = std::move(*dead);
    }
    if (opened) (void)opened->Close();
    if (WantsLockDiscovery(req)) {
      res.Locks = locks().Discover(now(), res.Name);
      res.LocksKnown = true;
    }
    return res;
  }

  outcome propfind(const std::string& name) {
    auto fi = fs.Stat(ctx, name);
    if (!fi) return failed(base::Is(fi.error(), ErrNotExist) ? 404 : 405, fi.error());
    int depth = kInfiniteDepth;
    if (std::string d = r.header.Get("Depth"); !d.empty()) {
      auto parsed = ParseDepth(d);
      if (!parsed) return failed(400, errText("invalid Depth"));
      depth = *parsed;
    }
    if (depth == kInfiniteDepth) {
      std::string out =
          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><D:error xmlns:D=\"DAV:\"><D:propfind-finite-depth/></D:error>";
      w.Header().Set("Content-Type", "application/xml; charset=utf-8");
      w.Header().Set("Content-Length", std::to_string(out.size()));
      w.WriteHeader(403);
      (void)w.Write(out);
      return done(0);
    }
    auto body = xmlBody();
    if (auto* o = std::get_if<outcome>(&body)) return std::move(*o);
    auto pf = ParsePropfind(std::get<std::string>(body), xmlOptions());
    if (!pf) return failed(400, pf.error());
    PropRequest req;
    req.K = pf->K == Propfind::AllProp ? PropRequest::AllProp
            : pf->K == Propfind::PropName ? PropRequest::PropName
                                          : PropRequest::Prop;
    req.Names = pf->K == Propfind::Prop ? pf->Props : pf->Include;

    std::unique_ptr<File> dir;
    std::vector<FileInfo> children;
    if (fi->Dir) {
      auto f = fs.OpenFile(ctx, name, OpenRead);
      if (!f) return failed(base::Is(f.error(), ErrNotExist) ? 404 : 500, f.error());
      dir = std::move(*f);
      if (depth == 1) {
        auto list = dir->Readdir(0);
        if (!list) {
          (void)dir->Close();
          return failed(500, list.error());
        }
        children = std::move(*list);
      }
    }
    onExit closeDir([&dir] {
      if (dir) (void)dir->Close();
    });

    w.Header().Set("Content-Type", "application/xml; charset=utf-8");
    w.WriteHeader(207);
    std::string out(kMultistatusOpen);
    out.reserve(kFlushBytes + 4096);
    AppendResponse(out, h.cfg_.Prefix, req, resourceOf(name, *fi, dir.get(), req));
    for (FileInfo& c : children) {
      std::string childName = joinName(name, c.Name);
      AppendResponse(out, h.cfg_.Prefix, req, resourceOf(std::move(childName), std::move(c), nullptr, req));
      if (out.size() >= kFlushBytes) {
        if (auto st = w.Write(out); !st) return failed(0, st.error());
        out.clear();
      }
    }
    out += kMultistatusClose;
    if (auto st = w.Write(out); !st) return failed(0, st.error());
    return done(0);
  }

  outcome proppatch(const std::string& name) {
    auto lock = confirm(name, "", false, false);
    if (auto* o = std::get_if<outcome>(&lock)) return std::move(*o);
    if (auto o = preconditionFails(name)) return std::move(*o);
    auto fi = fs.Stat(ctx, name);
    if (!fi) return failed(base::Is(fi.error(), ErrNotExist) ? 404 : 405, fi.error());
    auto body = xmlBody();
    if (auto* o = std::get_if<outcome>(&body)) return std::move(*o);
    auto patches = ParseProppatch(std::get<std::string>(body), xmlOptions());
    if (!patches) return failed(400, patches.error());
    auto f = fs.OpenFile(ctx, name, OpenWrite);
    if (!f) return failed(base::Is(f.error(), ErrNotExist) ? 404 : 405, f.error());
    onExit closing([&f] { (void)(*f)->Close(); });
    std::vector<Propstat> stats;
    Propstat refused, dependent;
    refused.Status = 403;
    dependent.Status = 424;
    bool anyLive = false;
    for (const Proppatch& p : *patches) {
      for (const Property& prop : p.Props) {
        bool live = prop.N.Space == kDAV;
        anyLive = anyLive || live;
        (live ? refused : dependent).Props.push_back({prop.N, {}});
      }
    }
    DeadPropsHolder* holder = (*f)->PropsHolder();
    if (holder == nullptr || anyLive) {
      if (holder == nullptr) {
        for (Property& p : dependent.Props) refused.Props.push_back(std::move(p));
        dependent.Props.clear();
      }
      stats.push_back(std::move(refused));
      if (!dependent.Props.empty()) stats.push_back(std::move(dependent));
    } else {
      auto patched = holder->Patch(*patches);
      if (!patched) return failed(500, patched.error());
      stats = std::move(*patched);
    }
    std::string out(kMultistatusOpen);
    AppendPropstats(out, Href(h.cfg_.Prefix, name, fi->Dir), stats);
    out += kMultistatusClose;
    w.Header().Set("Content-Type", "application/xml; charset=utf-8");
    w.Header().Set("Content-Length", std::to_string(out.size()));
    w.WriteHeader(207);
    (void)w.Write(out);
    return done(0);
  }

  outcome serve() {
    auto name = strip(r.url.path);
    if (!name) return failed(404, errText("outside the handler's prefix"));
    const std::string& m = r.method;
    if (m == "OPTIONS") return options(*name);
    if (m == "GET" || m == "HEAD") return get(*name);
    if (m == "DELETE") return remove(*name);
    if (m == "PUT") return put(*name);
    if (m == "MKCOL") return mkcol(*name);
    if (m == "COPY") return copyMove(*name, false);
    if (m == "MOVE") return copyMove(*name, true);
    if (m == "LOCK") return lock(*name);
    if (m == "UNLOCK") return unlock(*name);
    if (m == "PROPFIND") return propfind(*name);
    if (m == "PROPPATCH") return proppatch(*name);
    return failed(405, errText("method not allowed"));
  }
};

Handler::Handler(Config cfg, std::shared_ptr<LockSystem> locks) : cfg_(std::move(cfg)), locks_(std::move(locks)) {
  while (cfg_.Prefix.size() > 1 && cfg_.Prefix.back() == '/') cfg_.Prefix.pop_back();
  if (cfg_.Prefix == "/") cfg_.Prefix.clear();
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r, FileSystem& fs) const {
  call c{*this, w, r, fs, r.Context()};
  outcome o = c.serve();
  if (o.status != 0) c.writeError(o.status, o.err ? &*o.err : nullptr);
  if (cfg_.Logger) cfg_.Logger(r, o.err ? &*o.err : nullptr);
}

}  // namespace tavmo::webdav
