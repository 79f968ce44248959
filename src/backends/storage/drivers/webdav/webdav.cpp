#include "backends/storage/drivers/webdav/webdav.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <limits>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/url.h"
#include "lib/http/date.h"
#include "lib/http/response_writer.h"
#include "lib/xml/xml.h"

namespace tavmo::storage::webdav {

namespace {

constexpr size_t kMaxAnswer = size_t{64} << 20;      // a PROPFIND answer held in memory
constexpr size_t kDrainBytes = 64 << 10;              // of a gateway answer, before closing
constexpr auto kLongAnswer = std::chrono::minutes(10);  // COPY, MOVE, DELETE
const stall::Defaults kDefaults{30, 3, 15};

// Methods the server answers only when the work is done.
const std::set<std::string, std::less<>>& longMethods() {
  static const std::set<std::string, std::less<>> m{"COPY", "MOVE", "DELETE"};
  return m;
}
// Methods any retryable failure may repeat.
const std::set<std::string, std::less<>>& repeatableMethods() {
  static const std::set<std::string, std::less<>> m{"PROPFIND", "GET", "HEAD", "OPTIONS"};
  return m;
}

constexpr std::string_view kListBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
    "<D:propfind xmlns:D=\"DAV:\">\n"
    "  <D:prop>\n"
    "    <D:displayname/>\n"
    "    <D:getcontentlength/>\n"
    "    <D:getlastmodified/>\n"
    "    <D:getetag/>\n"
    "    <D:getcontenttype/>\n"
    "    <D:resourcetype/>\n"
    "  </D:prop>\n"
    "</D:propfind>";
constexpr std::string_view kQuotaBody =
    "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
    "<D:propfind xmlns:D=\"DAV:\">\n"
    "  <D:prop>\n"
    "    <D:quota-available-bytes/>\n"
    "    <D:quota-used-bytes/>\n"
    "  </D:prop>\n"
    "</D:propfind>";

// An answer too large to hold; never retried.
struct tooLarge {};

bool is2xx(int s) { return s >= 200 && s < 300; }

std::string lower(std::string_view s) { return base::ToLower(s); }

// A gateway-type answer (502, 503, 504).
base::Error statusError(std::string_view method, int code) {
  std::string phrase(http::StatusText(code));
  return base::Errorf("webdav: {} answered {} {}", lower(method), code, phrase)
      .WithPayload(stall::StatusError{code});
}

std::optional<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// The text of the first child named local (any namespace).
const xml::Element* childNamed(const xml::Element& e, std::string_view local) {
  for (const auto& c : e.Children) {
    if (c.N.Local == local) return &c;
  }
  return nullptr;
}

// The caller's upload body, counting what the transport has taken and
// holding it to its announced size.
class countingReader final : public base::Reader {
 public:
  countingReader(base::Reader& r, int64_t size) : r_(r), size_(size) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    int64_t done = n_.load();
    if (size_ >= 0) {
      if (done >= size_) return 0;
      n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - done));
    }
    auto got = r_.Read(buf, n);
    if (!got) return got;
    if (*got == 0) {
      if (size_ >= 0 && done < size_) {
        return base::Fail(base::Errorf("webdav: the upload ended after {} of its {} bytes", done, size_));
      }
      return 0;
    }
    done += static_cast<int64_t>(*got);
    n_.store(done);
    if (size_ >= 0 && done == size_) TRY(noMore());
    return got;
  }
  // Fails when the body holds more than its announced size.
  base::Status noMore() {
    char c;
    auto more = r_.Read(&c, 1);
    if (!more) return base::Fail(more.error());
    if (*more > 0) return base::Fail(base::Errorf("webdav: the upload runs past its size of {} bytes", size_));
    return base::Ok();
  }
  int64_t count() const { return n_.load(); }

 private:
  base::Reader& r_;
  int64_t size_;
  std::atomic<int64_t> n_{0};
};

// A non-owning view of a reader, for the HTTP client's shared body.
class readerRef final : public base::Reader {
 public:
  explicit readerRef(base::Reader& r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  base::Reader& r_;
};

// An answer body streamed to the caller: each read under the answer
// limit, optionally cut to a length; closing ends the transfer.
class body final : public base::ReadCloser {
 public:
  body(http::ClientResponse resp, base::Duration limit, base::CancelFunc cancel)
      : in_(std::move(resp), limit, std::move(cancel)) {}
  void limit(int64_t n) { left_ = n; }
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return 0;
    if (left_ > 0) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    auto got = in_.Read(buf, n);
    if (got && left_ > 0) left_ -= static_cast<int64_t>(*got);
    return got;
  }
  base::Status Close() override { return in_.Close(); }
  // Reads and drops at most n bytes.
  void drain(size_t n) {
    char buf[16384];
    while (n > 0) {
      auto got = Read(buf, std::min(n, sizeof buf));
      if (!got || *got == 0) return;
      n -= *got;
    }
  }

 private:
  stall::AnswerBody in_;
  int64_t left_ = -1;
};

class emptyBody final : public base::ReadCloser {
 public:
  base::Result<size_t> Read(char*, size_t) override { return 0; }
  base::Status Close() override { return base::Ok(); }
};

storage::Object toObject(const Prop& p) {
  storage::Object o;
  if (p.Collection) {
    o.Kind = std::string(storage::KindDir);
  } else {
    o.Kind = std::string(storage::KindFile);
    o.Size = parseInt(p.ContentLen).value_or(0);
    if (auto t = http::ParseHTTPDate(p.LastModified)) o.Mtime = *t;
  }
  o.Mime = p.ContentType;
  o.Etag = p.ETag;
  return o;
}

// The storage path of an href: decoded, its scheme and host dropped when
// absolute, basePath and surrounding slashes removed.
std::string hrefKey(std::string_view href, std::string_view basePath) {
  std::string raw(href);
  if (auto u = base::ParseURL(raw); u && u->IsAbs()) raw = u->EscapedPath();
  auto decoded = base::PathUnescape(raw);
  std::string p = decoded ? *decoded : std::string();
  if (!basePath.empty() && std::string_view(p).starts_with(basePath)) p.erase(0, basePath.size());
  std::string_view v = p;
  while (!v.empty() && v.front() == '/') v.remove_prefix(1);
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

std::string keyOf(std::string_view path) {
  std::string c = base::CleanPath("/" + std::string(path));
  size_t i = c.find_first_not_of('/');
  return i == std::string::npos ? std::string() : c.substr(i);
}

}  // namespace

// ---- the multistatus record ----

base::Result<std::vector<Response>> ParseMultistatus(std::string_view text) {
  xml::Options opt;
  opt.MaxBytes = kMaxAnswer;
  opt.MaxDepth = 64;
  auto doc = xml::Parse(text, opt);
  if (!doc) return base::Fail(doc.error());
  if (doc->Root.N.Local != "multistatus") {
    return base::Fail(base::Errorf("expected element type <multistatus> but have <{}>", doc->Root.N.Local));
  }
  std::vector<Response> out;
  for (const auto& r : doc->Root.Children) {
    if (r.N.Local != "response") continue;
    Response resp;
    if (const auto* h = childNamed(r, "href")) resp.Href = h->Text();
    for (const auto& ps : r.Children) {
      if (ps.N.Local != "propstat") continue;
      const auto* prop = childNamed(ps, "prop");
      if (prop == nullptr) continue;
      Prop& p = resp.Propstat;
      for (const auto& e : prop->Children) {
        const std::string& n = e.N.Local;
        if (n == "displayname") p.DisplayName = e.Text();
        else if (n == "getcontentlength") p.ContentLen = e.Text();
        else if (n == "getlastmodified") p.LastModified = e.Text();
        else if (n == "getetag") p.ETag = e.Text();
        else if (n == "getcontenttype") p.ContentType = e.Text();
        else if (n == "resourcetype" && childNamed(e, "collection") != nullptr) p.Collection = true;
      }
    }
    out.push_back(std::move(resp));
  }
  return out;
}

namespace {

// The quota properties of the first response, last non-empty text of each.
base::Result<std::pair<std::string, std::string>> parseQuota(std::string_view text) {
  xml::Options opt;
  opt.MaxBytes = kMaxAnswer;
  opt.MaxDepth = 64;
  auto doc = xml::Parse(text, opt);
  if (!doc) return base::Fail(doc.error());
  std::string avail, used;
  const auto* first = childNamed(doc->Root, "response");
  if (first == nullptr) return std::pair{avail, used};
  for (const auto& ps : first->Children) {
    if (ps.N.Local != "propstat") continue;
    const auto* prop = childNamed(ps, "prop");
    if (prop == nullptr) continue;
    if (const auto* a = childNamed(*prop, "quota-available-bytes"); a && !a->Text().empty()) avail = a->Text();
    if (const auto* u = childNamed(*prop, "quota-used-bytes"); u && !u->Text().empty()) used = u->Text();
  }
  return std::pair{avail, used};
}

std::optional<int64_t> quotaNumber(const std::string& s) {
  auto v = parseInt(base::TrimSpace(s));
  if (!v || *v < 0) return std::nullopt;
  return v;
}

}  // namespace

// ---- descriptor and registration ----

storage::Descriptor WebDAVDescriptor() {
  storage::Descriptor d;
  d.Driver = "webdav";
  d.Label = "WebDAV";
  d.I18nKey = "storages.driver.webdav";
  storage::Field url = NewField("url", FieldString, "Base URL", "url", "");
  url.HelpI18nKey.clear();
  url.Required = true;
  url.Monospace = true;
  url.Placeholder = "https://cloud.example.com/remote.php/dav/files/me/";
  storage::Field user = NewField("user", FieldString, "User", "user", "");
  user.HelpI18nKey.clear();
  user.Required = true;
  user.Aliases = {"username"};
  storage::Field pass = NewField("password", FieldPassword, "Password", "password", "");
  pass.HelpI18nKey.clear();
  pass.Secret = true;
  storage::Field root = NewField("root", FieldString, "Base path", "root",
                                 "Sub-folder under the base URL. Required: tavmo never takes ownership of the share root.");
  root.Required = true;
  root.Monospace = true;
  root.Root = true;
  root.Placeholder = "vesmora";
  root.Aliases = {"base_path", "remote_path"};
  d.Fields = {url, user, pass, root, InsecureSkipTLSVerifyField()};
  auto retry = stall::Fields(
      kDefaults, stall::ServerFieldTexts("storages.fieldHelp.webdavAttemptTimeout",
                                         "Copies, moves and deletes wait up to 10 minutes for the answer, because "
                                         "the server answers them only when the work is done."));
  d.Fields.insert(d.Fields.end(), retry.begin(), retry.end());
  return d;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterDescriptor(WebDAVDescriptor());
    storage::Register("webdav", [] { return std::make_shared<Driver>(); });
  });
}

// ---- the driver ----

struct Driver::request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string_view> fixed;  // resent whole on every attempt
  std::shared_ptr<countingReader> stream;
  int64_t size = -1;
  bool readAll = false;
};

struct Driver::answer {
  int status = 0;
  http::Headers headers;
  std::string data;            // read in full
  std::unique_ptr<body> open;  // streamed
};

storage::Capabilities Driver::Capabilities() const {
  storage::Capabilities c;
  c.Read = c.Range = c.Write = c.Move = c.Copy = c.Delete = c.Mkdir = true;
  return c;
}

base::Status Driver::Init(const base::Context& ctx, const Config& config) {
  std::string url = ConfigString(config, "url");
  std::string user = ConfigString(config, "user", {"username"});
  std::string password = ConfigString(config, "password");
  std::string root = ConfigString(config, "root", {"base_path", "remote_path"});
  if (url.empty() || user.empty()) return base::Fail("webdav: url and user required");
  auto u = base::ParseURL(url);
  if (!u) return base::Fail(base::Wrap(u.error(), "webdav: bad url"));
  if ((u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) {
    return base::Fail(base::Errorf("webdav: bad url: {} is no http:// or https:// address with a host",
                                   base::Quote(u->Redacted())));
  }
  scheme_ = u->scheme;
  host_ = u->host;
  basePath_ = base::JoinPath({u->path, root});
  if (basePath_ == "." ) basePath_.clear();
  while (!basePath_.empty() && basePath_.back() == '/') basePath_.pop_back();
  user_ = user;
  {
    std::string creds = user + ":" + password;
    std::string header = "Basic " + base::Base64Encode(creds);
    crypto::Cleanse(creds);
    crypto::Cleanse(password);
    authorization_ = crypto::Secret::Take(std::move(header));
  }
  policy_ = stall::Settings::Of(config).Policy(kDefaults);
  auto skip = config.is_object() ? config.find("insecure_skip_tls_verify") : config.end();
  skipTLSVerify_ = config.is_object() && skip != config.end() && skip->is_boolean() && skip->get<bool>();

  http::ClientOptions o;
  o.redirects = http::RedirectMode::kNone;
  o.connect_timeout = policy_.AttemptTimeout;
  o.tcp_keepalive = base::seconds(30);
  o.idle_timeout = base::seconds(90);
  o.insecure_skip_verify = skipTLSVerify_;
  o.proxy_from_environment = true;
  if (const auto* guard = storage::DialGuardOf(ctx)) o.address_guard = *guard;
  client_ = std::make_unique<http::Client>(std::move(o));
  what_ = "webdav server " + scheme_ + "://" + host_;
  return base::Ok();
}

std::string Driver::urlFor(std::string_view path) const {
  std::string p = base::JoinPath({basePath_, keyOf(path)});
  if (p.empty() || p == ".") p = "/";
  if (p.front() != '/') p = "/" + p;
  return scheme_ + "://" + host_ + base::EscapePath(p);
}

bool Driver::retryable(const request& req, const base::Error& err) const {
  if (stall::RefusedByTLS(err)) return false;
  if (const auto* l = base::As<stall::LookupError>(err); l && l->NotFound) return false;
  if (base::As<tooLarge>(err) != nullptr) return false;
  bool notSent = base::Contains(err.message(), "TLS handshake timeout");
  if (const auto* n = base::As<stall::NetError>(err); n && n->Op == "dial") notSent = true;
  if (req.stream) return notSent && req.stream->count() == 0;
  return notSent || base::As<stall::StatusError>(err) != nullptr || repeatableMethods().contains(req.method);
}

base::Result<Driver::answer> Driver::attempt(const base::Context& ctx, request& req) {
  http::ClientRequest hr;
  hr.method = req.method;
  hr.url = urlFor(req.path);
  for (const auto& [k, v] : req.headers) hr.headers.Add(k, v);
  hr.headers.Set("Authorization", std::string(authorization_.view()));
  int64_t allowanceLen = 0;
  if (req.fixed) {
    hr.body = std::make_shared<base::StringReader>(std::string(*req.fixed));
    hr.content_length = static_cast<int64_t>(req.fixed->size());
    allowanceLen = hr.content_length;
  } else if (req.stream) {
    hr.body = req.stream;
    hr.content_length = req.size;
    allowanceLen = req.size > 0 ? req.size : std::numeric_limits<int64_t>::max();
    hr.send_timeout = policy_.SendStall();
  }
  base::Duration answerLimit = longMethods().contains(req.method) ? base::Duration(kLongAnswer) : policy_.AttemptTimeout;
  hr.answer_timeout = answerLimit + stall::BodyAllowance(allowanceLen);

  auto [actx, cancel] = base::WithCancel(ctx);
  auto resp = client_->Do(actx, std::move(hr));
  if (!resp) {
    cancel();
    return base::Fail(stall::FromHTTP(resp.error()));
  }
  answer a;
  a.status = resp->status();
  a.headers = resp->headers();
  auto b = std::make_unique<body>(std::move(*resp), answerLimit, cancel);
  if (a.status == 502 || a.status == 503 || a.status == 504) {
    b->drain(kDrainBytes);
    return base::Fail(statusError(req.method, a.status));
  }
  if (req.readAll) {
    // Held whole, so that an answer that stops halfway is a failed attempt.
    std::string& data = a.data;
    for (;;) {
      size_t old = data.size();
      if (old > kMaxAnswer) {
        return base::Fail(base::Error("webdav: the answer is larger than 64 MiB").WithPayload(tooLarge{}));
      }
      data.resize(old + 65536);
      auto n = b->Read(data.data() + old, 65536);
      if (!n) return base::Fail(n.error());
      data.resize(old + *n);
      if (*n == 0) break;
    }
    return a;
  }
  a.open = std::move(b);
  return a;
}

base::Result<Driver::answer> Driver::exchange(const base::Context& ctx, request& req) {
  std::optional<answer> got;
  auto out = stall::Do(
      policy_, ctx, [&](const base::Error& err) { return retryable(req, err); },
      [&](const base::Context& c) -> base::Status {
        got = TRY(attempt(c, req));
        return base::Ok();
      });
  if (!out.Err) return std::move(*got);
  if (ctx.Done()) return base::Fail(*out.Err);
  return base::Fail(stall::Unavailable(policy_, what_, out.Clock, *out.Err));
}

base::Result<Driver::answer> Driver::propfind(const base::Context& ctx, std::string_view path, std::string_view depth,
                                              std::string_view bodyText) {
  request req;
  req.method = "PROPFIND";
  req.path = std::string(path);
  req.headers = {{"Depth", std::string(depth)}, {"Content-Type", "application/xml; charset=\"utf-8\""}};
  req.fixed = bodyText;
  req.readAll = true;
  return exchange(ctx, req);
}

base::Result<std::vector<Object>> Driver::List(const base::Context& ctx, std::string_view folder) {
  auto a = TRY(propfind(ctx, folder, "1", kListBody));
  if (a.status == 404) return base::Fail(storage::ErrNotFound);
  if (a.status != 207) return base::Fail(base::Errorf("webdav: list http {}", a.status));
  auto responses = ParseMultistatus(a.data);
  if (!responses) return base::Fail(base::Wrap(responses.error(), "webdav: parse"));
  std::string self = keyOf(folder);
  std::vector<Object> out;
  for (const auto& r : *responses) {
    std::string key = hrefKey(r.Href, basePath_);
    if (key == self) continue;
    std::string name = key.substr(key.find_last_of('/') == std::string::npos ? 0 : key.find_last_of('/') + 1);
    if (name.empty()) continue;
    Object o = toObject(r.Propstat);
    o.Name = name;
    o.Path = base::JoinPath({folder, name});
    out.push_back(std::move(o));
  }
  return out;
}

base::Result<Object> Driver::Stat(const base::Context& ctx, std::string_view path) {
  auto a = TRY(propfind(ctx, path, "0", kListBody));
  if (a.status == 404) return base::Fail(storage::ErrNotFound);
  auto responses = ParseMultistatus(a.data);
  if (!responses) {
    // A refusal (401, 403 ...) is named as such, not as a parse failure.
    if (a.status != 207 && a.status != 200) return base::Fail(base::Errorf("webdav: stat http {}", a.status));
    return base::Fail(responses.error());
  }
  if (responses->empty()) return base::Fail(storage::ErrNotFound);
  Object o = toObject(responses->front().Propstat);
  o.Path = std::string(path);
  o.Name = base::PathBase(path);
  return o;
}

base::Result<storage::Space> Driver::Space(const base::Context& ctx, std::string_view) {
  auto a = TRY(propfind(ctx, "", "0", kQuotaBody));
  if (a.status == 404) return base::Fail(storage::ErrNotFound);
  if (a.status != 207) return base::Fail(base::Errorf("webdav: quota http {}", a.status));
  auto q = parseQuota(a.data);
  if (!q) return base::Fail(base::Wrap(q.error(), "webdav: parse"));
  auto avail = quotaNumber(q->first);
  if (!avail) return base::Fail(storage::ErrUnsupported);
  int64_t used = quotaNumber(q->second).value_or(0);
  storage::Space s;
  s.Total = static_cast<uint64_t>(*avail) + static_cast<uint64_t>(used);
  s.Used = static_cast<uint64_t>(used);
  s.Free = static_cast<uint64_t>(*avail);
  s.Volume = "webdav://" + user_ + "@" + host_;
  return s;
}

base::Result<storage::Reader> Driver::Read(const base::Context& ctx, std::string_view path) {
  request req;
  req.method = "GET";
  req.path = std::string(path);
  auto a = TRY(exchange(ctx, req));
  if (a.status == 404) return base::Fail(storage::ErrNotFound);
  if (!is2xx(a.status)) return base::Fail(base::Errorf("webdav: read http {}", a.status));
  return storage::Reader(std::move(a.open));
}

base::Result<storage::Reader> Driver::ReadRange(const base::Context& ctx, std::string_view path, int64_t offset,
                                                int64_t length) {
  if (offset < 0) return base::Fail(base::Errorf("webdav: negative range offset {}", offset));
  if (length == 0) return storage::Reader(std::make_unique<emptyBody>());
  std::string range = length < 0 ? fmt::format("bytes={}-", offset) : fmt::format("bytes={}-{}", offset, offset + length - 1);
  request req;
  req.method = "GET";
  req.path = std::string(path);
  req.headers = {{"Range", range}};
  auto a = TRY(exchange(ctx, req));
  switch (a.status) {
    case 206:
      break;
    case 200:
      if (offset > 0) {
        return base::Fail(base::Errorf("webdav: server ignored Range {} (answered 200); refusing to serve wrong bytes",
                                       range));
      }
      break;
    case 404:
      return base::Fail(storage::ErrNotFound);
    case 416:
      return storage::Reader(std::make_unique<emptyBody>());
    default:
      return base::Fail(base::Errorf("webdav: read range http {}", a.status));
  }
  if (length > 0) a.open->limit(length);
  return storage::Reader(std::move(a.open));
}

base::Status Driver::makeParents(const base::Context& ctx, std::string_view path) {
  std::string key = keyOf(path);
  size_t slash = key.find_last_of('/');
  if (slash == std::string::npos) return base::Ok();
  std::string parent = key.substr(0, slash);
  auto st = Stat(ctx, parent);
  if (st) return base::Ok();
  if (!base::Is(st.error(), storage::ErrNotFound)) return base::Fail(st.error());
  for (size_t i = 0; i <= parent.size(); ++i) {
    if (i < parent.size() && parent[i] != '/') continue;
    TRY(Mkdir(ctx, parent.substr(0, i)));
  }
  return base::Ok();
}

base::Status Driver::Write(const base::Context& ctx, std::string_view path, base::Reader& r, int64_t size) {
  TRY(makeParents(ctx, path));
  request req;
  req.method = "PUT";
  req.path = std::string(path);
  req.size = size;
  req.stream = std::make_shared<countingReader>(r, size);
  if (size == 0) TRY(req.stream->noMore());
  auto a = TRY(exchange(ctx, req));
  if (!is2xx(a.status)) return base::Fail(base::Errorf("webdav: write http {}", a.status));
  return base::Ok();
}

base::Status Driver::transfer(const base::Context& ctx, std::string_view method, std::string_view from,
                              std::string_view to) {
  TRY(makeParents(ctx, to));
  request req;
  req.method = std::string(method);
  req.path = std::string(from);
  req.headers = {{"Destination", urlFor(to)}, {"Overwrite", "T"}};
  auto a = TRY(exchange(ctx, req));
  if (!is2xx(a.status)) return base::Fail(base::Errorf("webdav: {} http {}", lower(method), a.status));
  return base::Ok();
}

base::Status Driver::Move(const base::Context& ctx, std::string_view from, std::string_view to) {
  return transfer(ctx, "MOVE", from, to);
}

base::Status Driver::Copy(const base::Context& ctx, std::string_view from, std::string_view to) {
  return transfer(ctx, "COPY", from, to);
}

base::Status Driver::Delete(const base::Context& ctx, std::string_view path) {
  request req;
  req.method = "DELETE";
  req.path = std::string(path);
  auto a = TRY(exchange(ctx, req));
  if (a.status != 404 && !is2xx(a.status)) return base::Fail(base::Errorf("webdav: delete http {}", a.status));
  return base::Ok();
}

base::Status Driver::Mkdir(const base::Context& ctx, std::string_view path) {
  request req;
  req.method = "MKCOL";
  req.path = std::string(path);
  auto a = TRY(exchange(ctx, req));
  if (a.status != 405 && !is2xx(a.status)) return base::Fail(base::Errorf("webdav: mkdir http {}", a.status));
  return base::Ok();
}

}  // namespace tavmo::storage::webdav
