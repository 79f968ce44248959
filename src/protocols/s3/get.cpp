// GetObject and HeadObject: the whole object or one byte range, with
// conditional requests, and folders presented as folder markers.
#include <charconv>

#include "access/linkscope/linkscope.h"
#include "base/log.h"
#include "base/strings.h"
#include "kit/syspath/syspath.h"
#include "lib/http/date.h"
#include "protocols/s3/answers.h"
#include "protocols/s3/handler.h"

namespace tavmo::s3 {

namespace {

const base::Sentinel kErrUnsatisfiable{"s3api: unsatisfiable range"};

bool parseDecimal(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

void setObjectHeaders(http::ResponseWriter& w, std::string_view etag, const storage::Object& obj) {
  auto& h = w.Header();
  h.Set("Content-Length", std::to_string(obj.Size));
  if (!etag.empty()) h.Set("ETag", etag);
  if (!obj.Mime.empty()) h.Set("Content-Type", obj.Mime);
  if (!base::IsZero(obj.Mtime)) h.Set("Last-Modified", http::HTTPDate(obj.Mtime));
  h.Set("Accept-Ranges", "bytes");
}

}  // namespace

base::Result<std::optional<ByteRange>> ParseRange(std::string_view header, int64_t size) {
  std::string_view h = base::TrimSpace(header);
  if (h.empty()) return std::optional<ByteRange>();
  if (!h.starts_with("bytes=")) return base::Fail("unsupported range unit");
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return base::Fail("multi-range not supported");
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return base::Fail("malformed range");
  std::string_view first = h.substr(0, dash), last = h.substr(dash + 1);
  if (!first.empty()) {
    int64_t start = 0;
    if (!parseDecimal(first, start) || start < 0) return base::Fail("malformed range start");
    if (start >= size) return base::Fail(kErrUnsatisfiable);
    int64_t end = size - 1;
    if (!last.empty()) {
      if (!parseDecimal(last, end) || end < start) return base::Fail("malformed range end");
      end = std::min(end, size - 1);
    }
    return std::optional<ByteRange>(ByteRange{start, end - start + 1});
  }
  int64_t suffix = 0;
  if (!parseDecimal(last, suffix) || suffix <= 0) return base::Fail("malformed suffix range");
  if (size == 0) return base::Fail(kErrUnsatisfiable);
  int64_t length = std::min(size, suffix);
  return std::optional<ByteRange>(ByteRange{size - length, length});
}

bool IsUnsatisfiable(const base::Error& err) { return base::Is(err, kErrUnsatisfiable); }

bool ETagMatches(std::string_view header, std::string_view etag) {
  std::string_view h = base::TrimSpace(header);
  if (h == "*") return !etag.empty();
  // Clients send the tags they were given, quoted or not.
  std::string_view want = base::Trim(etag, "\"");
  if (want.empty()) return false;
  for (const std::string& raw : base::Split(h, ",")) {
    std::string_view e = base::TrimSpace(raw);
    if (e.starts_with("W/")) e.remove_prefix(2);
    if (base::Trim(e, "\"") == want) return true;
  }
  return false;
}

int WritePreconditionFailed(const http::Headers& h, bool exists, std::string_view etag, base::Time mtime) {
  if (h.Has("If-Match")) {
    // "*" and a tag both need an object there; a tag also its value.
    if (!exists) return 412;
    if (base::TrimSpace(h.Get("If-Match")) != "*" && !ETagMatches(h.Get("If-Match"), etag)) return 412;
  } else if (std::string v = h.Get("If-Unmodified-Since"); !v.empty() && exists && !base::IsZero(mtime)) {
    if (auto since = http::ParseHTTPDate(v); since && mtime > *since + base::seconds(1)) return 412;
  }
  if (h.Has("If-None-Match") && exists) {
    if (base::TrimSpace(h.Get("If-None-Match")) == "*" || ETagMatches(h.Get("If-None-Match"), etag)) return 412;
  }
  return 0;
}

bool AsksWritePrecondition(const http::Headers& h) {
  return h.Has("If-Match") || h.Has("If-None-Match") || h.Has("If-Unmodified-Since");
}

int CopySourcePreconditionFailed(const http::Headers& h, std::string_view etag, base::Time mtime) {
  http::Headers asGet;
  for (auto [from, to] : {std::pair{"X-Amz-Copy-Source-If-Match", "If-Match"},
                          std::pair{"X-Amz-Copy-Source-If-None-Match", "If-None-Match"},
                          std::pair{"X-Amz-Copy-Source-If-Modified-Since", "If-Modified-Since"},
                          std::pair{"X-Amz-Copy-Source-If-Unmodified-Since", "If-Unmodified-Since"}}) {
    if (h.Has(from)) asGet.Set(to, h.Get(from));
  }
  // What would make a read answer 304 stops a copy as well.
  return PreconditionFailed(asGet, etag, mtime) != 0 ? 412 : 0;
}

int PreconditionFailed(const http::Headers& h, std::string_view etag, base::Time mtime) {
  // A date counts when it reads in one of the HTTP forms; the second
  // allowed for is the resolution of the dates themselves.
  auto date = [&](const char* name) -> std::optional<base::Time> {
    std::string v = h.Get(name);
    if (v.empty()) return std::nullopt;
    auto t = http::ParseHTTPDate(v);
    if (!t) return std::nullopt;
    return *t;
  };
  if (h.Has("If-Match")) {
    if (!ETagMatches(h.Get("If-Match"), etag)) return 412;
  } else if (auto since = date("If-Unmodified-Since"); since && mtime > *since + base::seconds(1)) {
    return 412;
  }
  if (h.Has("If-None-Match")) {
    if (ETagMatches(h.Get("If-None-Match"), etag)) return 304;
  } else if (auto since = date("If-Modified-Since"); since && !(mtime > *since + base::seconds(1))) {
    return 304;
  }
  return 0;
}

bool Handler::readable(const PrincipalPtr& p, const acl::Set& set, std::string_view key) const {
  if (syspath::InDir(key)) return false;
  if (!withinConfinement(p, key)) return false;
  return set.Effective(key) > acl::LevelNone;
}

bool Handler::withinConfinement(const PrincipalPtr& p, std::string_view key) const {
  if (!p->Confine || p->Confine->Rel.empty()) return true;
  const std::string& rel = p->Confine->Rel;
  return key == rel || (key.size() > rel.size() && key.starts_with(rel) && key[rel.size()] == '/');
}

void Handler::headDirectoryMarker(http::ResponseWriter& w, http::Request& r, storage::Driver& drv, bool with_body,
                                  std::string_view key) {
  std::string_view folder = key.substr(0, key.size() - 1);
  auto obj = drv.Stat(r.Context(), folder);
  if (!obj || obj->Kind != storage::KindDir) {
    return ObjectError(w, r, with_body, 404, "NoSuchKey", "the specified key does not exist");
  }
  auto& h = w.Header();
  h.Set("Content-Length", "0");
  h.Set("ETag", std::string(kEmptyETag));
  h.Set("Content-Type", "application/x-directory");
  if (!base::IsZero(obj->Mtime)) h.Set("Last-Modified", http::HTTPDate(obj->Mtime));
  h.Set("Accept-Ranges", "bytes");
  WriteEmpty(w, r, 200);
}

void Handler::getObject(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const model::Storage& st,
                        const std::string& key, bool with_body) {
  const base::Context& ctx = r.Context();
  auto set = p->ACL(ctx, &st);
  if (!set) return ObjectError(w, r, with_body, 500, "InternalError", set.error().message());
  if (!readable(p, *set, key)) return ObjectError(w, r, with_body, 404, "NoSuchKey", "the specified key does not exist");
  if (with_body && !set->AllowsAt(key, "files.download")) {
    return ObjectError(w, r, with_body, 403, "AccessDenied",
                       "permission denied: your account lacks the files.download permission");
  }
  auto drv = driverOf(st);
  if (!drv) return ObjectError(w, r, with_body, 500, "InternalError", "storage unavailable");
  if (key.ends_with('/')) return headDirectoryMarker(w, r, **drv, with_body, key);
  if (!cfg_.Body) return ObjectError(w, r, with_body, 500, "InternalError", "storage unavailable");
  auto src = cfg_.Body->Resolve(ctx, *drv, st.ID, key, nullptr);
  if (!src) return StorageFailed(w, r, with_body, src.error());
  auto obj = src->Stat(ctx);
  if (!obj) return StorageFailed(w, r, with_body, obj.error());
  if (obj->Kind == storage::KindDir || !linkscope::Opens(*obj)) {
    return ObjectError(w, r, with_body, 404, "NoSuchKey", "the specified key does not exist");
  }
  std::string etag = ETagFor(ctx, &*src, st.ID, key, *obj);
  if (int status = PreconditionFailed(r.header, etag, obj->Mtime); status == 412) {
    return ObjectError(w, r, with_body, 412, "PreconditionFailed", "the precondition you specified did not hold");
  } else if (status == 304) {
    if (!etag.empty()) w.Header().Set("ETag", etag);
    return WriteEmpty(w, r, 304);
  }
  setObjectHeaders(w, etag, *obj);
  w.Header().Set("x-amz-request-id", RequestID(r));
  if (!with_body) {
    w.WriteHeader(200);
    return;
  }
  storage::Reader body;
  int status = 200;
  auto range = ParseRange(r.header.Get("Range"), obj->Size);
  if (!range && IsUnsatisfiable(range.error())) {
    w.Header().Set("Content-Range", "bytes */" + std::to_string(obj->Size));
    return WriteError(w, r, 416, "InvalidRange", "the requested range is not satisfiable");
  }
  bool ranged = range && *range;
  // A file of the server's own disk goes out without being copied
  // through the process (sendfile).
  if (auto local = src->LocalFile(ctx); local && *local) {
    int64_t off = ranged ? (*range)->off : 0, len = ranged ? (*range)->length : obj->Size;
    if (ranged) {
      w.Header().Set("Content-Length", std::to_string(len));
      w.Header().Set("Content-Range", "bytes " + std::to_string(off) + "-" + std::to_string(off + len - 1) + "/" +
                                          std::to_string(obj->Size));
    }
    w.WriteHeader(ranged ? 206 : 200);
    if (auto sent = w.WriteFile((*local)->fd(), off, len); !sent) {
      base::DefaultLogger().Debug("s3api: body copy interrupted", {{"path", r.url.path}, {"err", sent.error()}});
    }
    return;
  }
  if (ranged && src->CanRange()) {
    auto rr = src->ReadRange(ctx, (*range)->off, (*range)->length);
    if (!rr) return StorageFailed(w, r, true, rr.error());
    body = std::move(*rr);
    w.Header().Set("Content-Length", std::to_string((*range)->length));
    w.Header().Set("Content-Range", "bytes " + std::to_string((*range)->off) + "-" +
                                        std::to_string((*range)->off + (*range)->length - 1) + "/" +
                                        std::to_string(obj->Size));
    status = 206;
  } else {
    auto whole = src->Open(ctx);
    if (!whole) return StorageFailed(w, r, true, whole.error());
    body = std::move(*whole);
  }
  w.WriteHeader(status);
  copyBody(w, *body, r);
  (void)body->Close();
}

void Handler::copyBody(http::ResponseWriter& w, base::Reader& body, const http::Request& r) {
  class answerSink final : public base::Writer {
   public:
    explicit answerSink(http::ResponseWriter& w) : w_(w) {}
    base::Status Write(std::string_view data) override { return w_.Write(data); }

   private:
    http::ResponseWriter& w_;
  } sink(w);
  if (auto copied = base::Copy(r.Context(), sink, body); !copied) {
    base::DefaultLogger().Debug("s3api: body copy interrupted", {{"path", r.url.path}, {"err", copied.error()}});
  }
}

}  // namespace tavmo::s3
