#include "protocols/s3/answers.h"

#include <ctime>

#include <fmt/format.h>

#include "backends/storage/storage.h"
#include "base/log.h"
#include "base/strings.h"
#include "lib/xml/xml.h"
#include "protocols/s3/endpoint.h"

namespace tavmo::s3 {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void setCommon(http::ResponseWriter& w, const http::Request& r) {
  w.Header().Set("Content-Type", "application/xml");
  w.Header().Set("x-amz-request-id", RequestID(r));
}

std::string escapeBytes(std::string_view s, bool (*keep)(unsigned char)) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHexDigits[c >> 4];
      out += kHexDigits[c & 15];
    }
  }
  return out;
}

bool alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool queryKeep(unsigned char c) { return alnum(c) || c == '-' || c == '_' || c == '.' || c == '~'; }
bool segmentKeep(unsigned char c) {
  return queryKeep(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
}

}  // namespace

xml::Writer S3Doc() { return xml::Writer({}, false); }

std::string RequestID(const http::Request& r) {
  std::string id = r.header.Get("X-Amz-Request-Id");
  if (id.empty()) id = r.header.Get("X-Request-Id");
  return id;
}

std::string AmzTime(base::Time t) {
  int64_t ms = base::UnixMillis(t);
  time_t secs = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms - static_cast<int64_t>(secs) * 1000));
}

void WriteError(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                std::string_view message) {
  w.Header().Del("Content-Length");
  setCommon(w, r);
  xml::Writer x({}, false);
  x.Open("", "Error").Leaf("", "Code", code).Leaf("", "Message", message);
  if (!r.url.path.empty()) x.Leaf("", "Resource", r.url.path);
  if (std::string id = RequestID(r); !id.empty()) x.Leaf("", "RequestId", id);
  std::string doc = x.Take();
  w.WriteHeader(status);
  if (auto st = w.Write(doc); !st) base::DefaultLogger().Debug("s3api: encode error body", {{"err", st.error()}});
}

void WriteXML(http::ResponseWriter& w, const http::Request& r, int status, std::string_view doc) {
  setCommon(w, r);
  w.WriteHeader(status);
  if (!w.Write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")) return;
  if (auto st = w.Write(doc); !st) base::DefaultLogger().Debug("s3api: encode body", {{"err", st.error()}});
}

void ObjectError(http::ResponseWriter& w, const http::Request& r, bool with_body, int status, std::string_view code,
                 std::string_view message) {
  if (with_body) return WriteError(w, r, status, code, message);
  WriteEmpty(w, r, status);
}

void WriteEmpty(http::ResponseWriter& w, const http::Request& r, int status) {
  w.Header().Set("x-amz-request-id", RequestID(r));
  w.WriteHeader(status);
}

StorageAnswer StorageAnswerFor(const base::Error& err) {
  if (base::Is(err, storage::ErrNotFound)) return {404, "NoSuchKey", "the specified key does not exist"};
  if (storage::IsNameTooLong(&err)) return {400, "KeyTooLongError", "a name in this key is too long for this storage"};
  if (base::Is(err, storage::ErrReadOnly)) return {403, "AccessDenied", "this bucket is read-only"};
  if (base::Is(err, storage::ErrUnsupported)) return {501, "NotImplemented", "this storage does not support the operation"};
  if (base::Is(err, storage::ErrUnavailable)) {
    return {503, "ServiceUnavailable", "the storage cannot be reached now; please retry shortly"};
  }
  return {500, "InternalError", "the storage could not complete the request"};
}

void StorageFailed(http::ResponseWriter& w, const http::Request& r, bool with_body, const base::Error& err) {
  StorageAnswer a = StorageAnswerFor(err);
  if (a.Status >= 500) {
    base::DefaultLogger().Warn("s3api: storage error", {{"method", r.method}, {"path", r.url.path}, {"err", err}});
  }
  if (a.Status == 503) w.Header().Set("Retry-After", "5");
  ObjectError(w, r, with_body, a.Status, a.Code, a.Message);
}

std::optional<std::string> RefusedRequestBody(std::string_view domain, std::string_view base_path, int status,
                                              std::string_view target, std::string_view host) {
  std::string_view path = target.substr(0, target.find('?'));
  if (size_t scheme = path.find("://"); scheme != std::string_view::npos) {
    size_t slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view("/") : path.substr(slash);
  }
  bool mounted = path.starts_with(base_path) && (path.substr(base_path.size()) == "/s3" ||
                                                  path.substr(base_path.size()).starts_with("/s3/"));
  if (!mounted && !HostMatches(domain, host)) return std::nullopt;
  std::string_view code = "InvalidRequest", message = "the request could not be read";
  if (status == 400) {
    code = "InvalidURI";
    message = "the request target cannot be read: it is malformed or holds a NUL byte";
  } else if (status == 414) {
    code = "KeyTooLongError";
    message = "the request target is too long";
  } else if (status == 431) {
    code = "MetadataTooLarge";
    message = "the request's header fields are too large";
  }
  xml::Writer x({}, false);
  x.Open("", "Error").Leaf("", "Code", code).Leaf("", "Message", message).Close();
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + x.Take();
}

void WriteNotKept(http::ResponseWriter& w, const http::Request& r, int64_t storage, std::string_view key,
                   const base::Error& cause) {
  base::DefaultLogger().Warn("s3: write refused: the existing object could not be kept as a version",
                             {{"storage", storage}, {"key", std::string(key)}, {"err", cause}});
  WriteError(w, r, 503, "ServiceUnavailable",
             "the existing object could not be kept as a version, so it was not replaced; try again shortly");
}

void WriteFailed(http::ResponseWriter& w, const http::Request& r, const base::Context& ctx, storage::Driver& drv,
                 std::string_view key, const base::Error& err) {
  std::string_view path = key.ends_with('/') ? key.substr(0, key.size() - 1) : key;
  if (auto at = drv.Stat(ctx, path); at && at->Kind == storage::KindDir && !key.ends_with('/')) {
    return WriteError(w, r, 409, "InvalidRequest", "the key names a folder that holds other objects; delete them first");
  } else if (at && at->Kind != storage::KindDir && key.ends_with('/')) {
    return WriteError(w, r, 409, "InvalidRequest", "the key names a folder, but an object holds that name");
  }
  for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    auto above = drv.Stat(ctx, path.substr(0, slash));
    if (!above) break;
    if (above->Kind != storage::KindDir) {
      return WriteError(w, r, 409, "InvalidRequest",
                        "the key needs a folder at \"" + std::string(path.substr(0, slash)) +
                            "\", but an object holds that name");
    }
  }
  StorageFailed(w, r, true, err);
}

std::string URLEncodeKey(std::string_view key) {
  return escapeBytes(key, [](unsigned char c) { return queryKeep(c) || c == '/'; });
}

std::string EscapeKeyPath(std::string_view key) {
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = key.find('/', start);
    out += escapeBytes(key.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start),
                       segmentKeep);
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

}  // namespace tavmo::s3
