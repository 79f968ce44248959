#include "backends/storageplugin/client.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "backends/storageplugin/wire.h"
#include "base/strings.h"
#include "base/url.h"
#include "edge/outbound/outbound.h"
#include "lib/http/client.h"
#include "lib/json/json.h"

namespace tavmo::storageplugin {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1 << 20;
constexpr size_t kControlLimit = kMiB;
constexpr size_t kListLimit = 64 * kMiB;
constexpr size_t kErrorBodyLimit = 64 << 10;
constexpr size_t kDrainLimit = kMiB;
constexpr size_t kWatchLineLimit = kMiB;
constexpr size_t kWatchBuffer = 64 << 10;
constexpr size_t kWatchQueue = 64;

std::shared_ptr<http::Client> makeTransport(const std::string& network, const std::string& dial,
                                            const std::string& base, const Resolver& resolver) {
  http::ClientOptions o;
  o.redirects = http::RedirectMode::kNone;
  o.max_idle_connections = 16;
  o.idle_timeout = 90s;
  o.proxy_from_environment = false;
  if (network == "unix") {
    o.unix_socket = dial;
    o.connect_timeout = base::Duration(0);
  } else {
    o.connect_timeout = 10s;
    if (base.starts_with("http://")) {
      o.address_guard = &privateOnly;
      o.resolver = resolver;
    }
  }
  return std::make_shared<http::Client>(std::move(o));
}

// A reader over the caller's body, which stays the caller's.
class borrowedBody final : public base::Reader {
 public:
  explicit borrowedBody(base::Reader& r) : r_(r) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }

 private:
  base::Reader& r_;
};

// An open answer body; closing it ends the transfer.
class answerBody final : public base::ReadCloser {
 public:
  explicit answerBody(http::ClientResponse resp) : resp_(std::move(resp)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!resp_) return base::Fail(base::kErrClosed);
    return resp_->body().Read(buf, n);
  }
  base::Status Close() override {
    resp_.reset();
    return base::Ok();
  }

 private:
  std::optional<http::ClientResponse> resp_;
};

// Where the first JSON value of s ends, or npos when it does not end
// within s.
size_t firstValueEnd(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i >= n) return std::string_view::npos;
  char c = s[i];
  if (c == '{' || c == '[') {
    int depth = 0;
    bool inText = false;
    for (; i < n; ++i) {
      char ch = s[i];
      if (inText) {
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          inText = false;
        }
        continue;
      }
      if (ch == '"') {
        inText = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if ((ch == '}' || ch == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  if (c == '"') {
    for (++i; i < n; ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t j = i;
  while (j < n && !std::isspace(static_cast<unsigned char>(s[j])) && s[j] != ',' && s[j] != ']' && s[j] != '}') ++j;
  return j < n ? j : std::string_view::npos;
}

std::string textBody(http::ClientResponse& resp, size_t limit) {
  std::string out;
  base::LimitReader lr(resp.body(), static_cast<int64_t>(limit));
  char buf[16384];
  for (;;) {
    auto n = lr.Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// readError: the first 64 KiB of an error answer as a pluginError.
base::Error readError(http::ClientResponse& resp) {
  std::string text = textBody(resp, kErrorBodyLimit);
  std::string code, message;
  if (wire::ErrorBody(text, code, message)) return newPluginError(resp.status(), std::move(code), std::move(message));
  return newPluginError(resp.status(), "", std::string(base::TrimSpace(text)));
}

// decodeLimited: one JSON value within limit bytes of the body.
base::Result<json> decodeLimited(http::ClientResponse& resp, size_t limit) {
  std::string text;
  base::LimitReader lr(resp.body(), static_cast<int64_t>(limit) + 1);
  std::string buf(std::min<size_t>(limit + 1, 256 << 10), '\0');
  for (;;) {
    auto n = lr.Read(buf.data(), buf.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    text.append(buf.data(), *n);
  }
  auto tooLarge = [&] {
    return newPluginError(resp.status(), "invalid", fmt::format("response body larger than {} MiB", limit / kMiB));
  };
  if (text.size() > limit) {
    size_t end = firstValueEnd(std::string_view(text).substr(0, limit));
    if (end == std::string_view::npos) return base::Fail(tooLarge());
    text.resize(end);
  }
  auto whole = tavmo::json::Parse(text);
  if (whole) return whole;
  // Data after the first value is not looked at.
  size_t end = firstValueEnd(text);
  if (end != std::string_view::npos && end < text.size()) {
    if (auto first = tavmo::json::Parse(std::string_view(text).substr(0, end))) return first;
  }
  return base::Fail(whole.error());
}

void drain(http::ClientResponse& resp) {
  base::LimitReader lr(resp.body(), static_cast<int64_t>(kDrainLimit));
  base::DiscardWriter sink;
  (void)base::Copy(base::Background(), sink, lr);
}

std::string segment(std::string_view id) { return base::PathEscape(id); }

std::string instancePath(std::string_view id, std::string_view op) {
  std::string p = "/v1/instances/" + segment(id);
  if (!op.empty()) p += "/" + std::string(op);
  return p;
}

base::Values pathQuery(std::string_view path) {
  base::Values q;
  q.Set("path", path);
  return q;
}

// The JSON text of a request record; a text that is not UTF-8 cannot be
// sent (replacing its bytes would name another file).
base::Result<std::string> encode(const json& j) {
  try {
    return j.dump();
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("the request cannot be written as JSON: {}", tavmo::json::StripPrefix(e.what())));
  }
}

// The forwarding task of a watch: lines of the body, "data:" lines as
// events, until the body ends, a line is too long or ctx ends.
void readEvents(const base::Context& ctx, http::ClientResponse& resp, Chan<Event>& chan) {
  std::string pending;
  std::string buf(kWatchBuffer, '\0');
  auto line = [&](std::string_view l) -> bool {
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (!l.starts_with("data:")) return true;
    auto j = tavmo::json::Parse(base::TrimSpace(l.substr(5)));
    if (!j) return true;
    auto ev = wire::WatchEvent(*j);
    if (!ev) return true;
    return chan.Push(ctx, std::move(*ev));
  };
  for (;;) {
    auto n = resp.body().Read(buf.data(), buf.size());
    if (!n || *n == 0) break;
    pending.append(buf.data(), *n);
    size_t start = 0;
    bool more = true;
    for (size_t nl; more && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      more = nl - start <= kWatchLineLimit && line(std::string_view(pending).substr(start, nl - start));
    }
    if (!more) return;
    pending.erase(0, start);
    if (pending.size() > kWatchLineLimit) return;
  }
  if (!pending.empty() && pending.size() <= kWatchLineLimit) line(pending);
}

}  // namespace

EventStream::~EventStream() {
  chan_->Leave();
  if (cancel_) cancel_();
}

base::Status privateOnly(std::string_view host, const std::vector<std::string>& addrs) {
  if (addrs.empty()) return base::Fail(base::Wrapf(base::Error(kErrNotPrivate), "{} does not resolve", host));
  for (const auto& a : addrs) {
    if (!outbound::Private(outbound::ParseIP(a))) {
      return base::Fail(base::Wrapf(base::Error(kErrNotPrivate), "{} resolves to {}", host, a));
    }
  }
  return base::Ok();
}

// One exchange: the request built (newRequest), sent, and its answer when
// it is a success; prefix words the transport failures.
struct Client::Call {
  const Client& c;
  http::ClientRequest req;
  std::string prefix;

  Call(const Client& client, std::string method, std::string_view path, const base::Values* query)
      : c(client) {
    req.method = std::move(method);
    req.url = c.base_ + std::string(path);
    if (query != nullptr && !query->empty()) req.url += "?" + query->Encode();
    req.headers.Set("Authorization", "Bearer " + std::string(c.token_.view()));
    req.headers.Set("Accept", "application/json, */*");
    // Headers of the answer within 60 seconds of the request having gone.
    req.answer_timeout = 60s;
    prefix = fmt::format("plugin: {} {}", req.method, path);
  }

  base::Status JSONBody(const json& body) {
    auto text = encode(body);
    if (!text) return base::Fail(base::Wrap(text.error(), prefix));
    req.headers.Set("Content-Type", "application/json");
    req.content_length = static_cast<int64_t>(text->size());
    req.body = std::make_shared<base::StringReader>(std::move(*text));
    return base::Ok();
  }

  // The caller's bytes as the body, the size in X-Tavmo-Size (and as the
  // length when known; chunked otherwise).
  void StreamBody(base::Reader& body, int64_t size) {
    req.headers.Set("Content-Type", "application/octet-stream");
    req.headers.Set("X-Tavmo-Size", std::to_string(size < 0 ? -1 : size));
    req.body = std::make_shared<borrowedBody>(body);
    req.content_length = size < 0 ? -1 : size;
  }

  base::Result<http::ClientResponse> Send(const base::Context& ctx) {
    auto t = c.transport();
    auto resp = t->Do(ctx, std::move(req));
    if (!resp) return base::Fail(base::Wrap(resp.error(), prefix));
    int status = resp->status();
    if (status >= 300 && status < 400) return base::Fail(base::Wrap(base::Error(kErrRedirect), prefix));
    if (status < 200 || status > 299) return base::Fail(readError(*resp));
    return std::move(*resp);
  }

  // doJSONLimited: the decoded answer within limit, or (limit 0) the
  // answer drained.
  base::Result<json> Do(const base::Context& ctx, size_t limit) {
    auto resp = TRY(Send(ctx));
    if (limit == 0) {
      drain(resp);
      return json();
    }
    return decodeLimited(resp, limit);
  }
};

Client::Client(std::string network, std::string dial, std::string base, crypto::Secret token, Resolver resolver)
    : network_(std::move(network)),
      dial_(std::move(dial)),
      base_(std::move(base)),
      token_(std::move(token)),
      resolver_(std::move(resolver)) {
  http_ = makeTransport(network_, dial_, base_, resolver_);
}

Client::~Client() = default;

std::shared_ptr<http::Client> Client::transport() const {
  std::lock_guard lock(mu_);
  return http_;
}

void Client::Close() {
  auto fresh = makeTransport(network_, dial_, base_, resolver_);
  std::lock_guard lock(mu_);
  http_ = std::move(fresh);
}

std::shared_ptr<Client> NewClient(std::string network, std::string dial, std::string base, crypto::Secret token) {
  return std::make_shared<Client>(std::move(network), std::move(dial), std::move(base), std::move(token));
}

base::Result<DescribeResponse> Client::Describe(const base::Context& ctx) const {
  Call call(*this, "GET", "/v1/describe", nullptr);
  json j = TRY(call.Do(ctx, kControlLimit));
  DescribeResponse d = TRY(wire::Describe(j));
  TRY(ValidateDescribe(d));
  return d;
}

base::Result<std::string> Client::SelfTest(const base::Context& ctx) const {
  Call call(*this, "POST", "/v1/selftest", nullptr);
  json j = TRY(call.Do(ctx, kControlLimit));
  std::string id = TRY(wire::Text(j, "instance"));
  if (id.empty()) return base::Fail(base::Error("plugin: selftest returned no instance"));
  return id;
}

base::Result<std::string> Client::CreateInstance(const base::Context& ctx, const nlohmann::json& config) const {
  Call call(*this, "POST", "/v1/instances", nullptr);
  TRY(call.JSONBody(json{{"config", config.is_null() ? json::object() : config}}));
  json j = TRY(call.Do(ctx, kControlLimit));
  std::string id = TRY(wire::Text(j, "instance"));
  if (id.empty()) return base::Fail(base::Error("plugin: instance created without an id"));
  return id;
}

base::Status Client::DeleteInstance(const base::Context& ctx, std::string_view id) const {
  Call call(*this, "DELETE", instancePath(id, ""), nullptr);
  TRY(call.Do(ctx, 0));
  return base::Ok();
}

base::Result<std::vector<Object>> Client::List(const base::Context& ctx, std::string_view id,
                                               std::string_view folder) const {
  base::Values q = pathQuery(folder);
  Call call(*this, "GET", instancePath(id, "list"), &q);
  json j = TRY(call.Do(ctx, kListLimit));
  return wire::Entries(j);
}

base::Result<Object> Client::Stat(const base::Context& ctx, std::string_view id, std::string_view path) const {
  base::Values q = pathQuery(path);
  Call call(*this, "GET", instancePath(id, "stat"), &q);
  json j = TRY(call.Do(ctx, kControlLimit));
  return wire::Entry(j);
}

base::Result<storage::Reader> Client::Read(const base::Context& ctx, std::string_view id, std::string_view path,
                                           int64_t offset, int64_t length) const {
  if (length == 0) return storage::Reader(std::make_unique<storage::EmptyReadCloser>());
  base::Values q = pathQuery(path);
  Call call(*this, "GET", instancePath(id, "read"), &q);
  call.prefix = fmt::format("plugin: read {}", path);
  if (offset > 0 || length > 0) {
    std::string range = length > 0 ? fmt::format("bytes={}-{}", offset, offset + length - 1)
                                   : fmt::format("bytes={}-", offset);
    call.req.headers.Set("Range", range);
  }
  auto resp = TRY(call.Send(ctx));
  return storage::Reader(std::make_unique<answerBody>(std::move(resp)));
}

base::Status Client::Write(const base::Context& ctx, std::string_view id, std::string_view path, base::Reader& body,
                           int64_t size) const {
  base::Values q = pathQuery(path);
  Call call(*this, "PUT", instancePath(id, "write"), &q);
  call.prefix = fmt::format("plugin: write {}", path);
  call.StreamBody(body, size);
  auto resp = TRY(call.Send(ctx));
  base::DiscardWriter sink;
  auto n = base::Copy(ctx, sink, resp.body());
  if (!n) return base::Fail(base::Wrap(n.error(), call.prefix));
  return base::Ok();
}

namespace {

base::Status jsonCall(const Client& c, const base::Context& ctx, std::string_view path, const json& body) {
  Client::Call call(c, "POST", path, nullptr);
  TRY(call.JSONBody(body));
  TRY(call.Do(ctx, 0));
  return base::Ok();
}

}  // namespace

base::Status Client::Move(const base::Context& ctx, std::string_view id, std::string_view src,
                          std::string_view dst) const {
  return jsonCall(*this, ctx, instancePath(id, "move"), json{{"src", src}, {"dst", dst}});
}

base::Status Client::Copy(const base::Context& ctx, std::string_view id, std::string_view src,
                          std::string_view dst) const {
  return jsonCall(*this, ctx, instancePath(id, "copy"), json{{"src", src}, {"dst", dst}});
}

base::Status Client::Delete(const base::Context& ctx, std::string_view id, std::string_view path) const {
  return jsonCall(*this, ctx, instancePath(id, "delete"), json{{"path", path}});
}

base::Status Client::Mkdir(const base::Context& ctx, std::string_view id, std::string_view path) const {
  return jsonCall(*this, ctx, instancePath(id, "mkdir"), json{{"path", path}});
}

base::Status Client::SetMtime(const base::Context& ctx, std::string_view id, std::string_view path,
                              base::Time t) const {
  return jsonCall(*this, ctx, instancePath(id, "set-mtime"), json{{"path", path}, {"mtime", base::FormatRFC3339Nano(t)}});
}

base::Result<PresignResponse> Client::PresignUpload(const base::Context& ctx, std::string_view id,
                                                    std::string_view path, int64_t size) const {
  Call call(*this, "POST", instancePath(id, "presign-upload"), nullptr);
  json body{{"path", path}};
  if (size != 0) body["size"] = size;
  TRY(call.JSONBody(body));
  json j = TRY(call.Do(ctx, kControlLimit));
  return wire::Presign(j);
}

base::Result<PresignResponse> Client::PresignDownload(const base::Context& ctx, std::string_view id,
                                                      std::string_view path, base::Duration ttl) const {
  Call call(*this, "POST", instancePath(id, "presign-download"), nullptr);
  json body{{"path", path}};
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(ttl).count();
  if (secs != 0) body["ttl_s"] = secs;
  TRY(call.JSONBody(body));
  json j = TRY(call.Do(ctx, kControlLimit));
  return wire::Presign(j);
}

base::Result<MultipartInitResponse> Client::InitMultipart(const base::Context& ctx, std::string_view id,
                                                          std::string_view path, int64_t totalSize,
                                                          int partCount) const {
  Call call(*this, "POST", instancePath(id, "multipart/init"), nullptr);
  TRY(call.JSONBody(json{{"path", path}, {"total_size", totalSize}, {"part_count", partCount}}));
  json j = TRY(call.Do(ctx, kControlLimit));
  return wire::MultipartInit(j);
}

base::Result<std::string> Client::UploadPart(const base::Context& ctx, std::string_view id, std::string_view path,
                                             std::string_view uploadID, int partNumber, base::Reader& body,
                                             int64_t size) const {
  base::Values q;
  q.Set("part", std::to_string(partNumber));
  q.Set("path", path);
  q.Set("upload_id", uploadID);
  Call call(*this, "PUT", instancePath(id, "multipart/part"), &q);
  call.prefix = fmt::format("plugin: upload part {}", partNumber);
  call.StreamBody(body, size);
  auto resp = TRY(call.Send(ctx));
  json j = TRY(decodeLimited(resp, kControlLimit));
  return wire::Text(j, "etag");
}

base::Status Client::CompleteMultipart(const base::Context& ctx, std::string_view id, std::string_view path,
                                       std::string_view uploadID, const std::vector<MultipartPart>& parts) const {
  json body{{"path", path}, {"upload_id", uploadID}};
  if (!parts.empty()) {
    json list = json::array();
    for (const auto& p : parts) list.push_back(json{{"part_number", p.PartNumber}, {"etag", p.Etag}});
    body["parts"] = std::move(list);
  }
  return jsonCall(*this, ctx, instancePath(id, "multipart/complete"), body);
}

base::Status Client::AbortMultipart(const base::Context& ctx, std::string_view id, std::string_view path,
                                    std::string_view uploadID) const {
  return jsonCall(*this, ctx, instancePath(id, "multipart/abort"), json{{"path", path}, {"upload_id", uploadID}});
}

base::Result<std::shared_ptr<EventStream>> Client::Watch(const base::Context& ctx, std::string_view id) const {
  auto [wctx, cancel] = base::WithCancel(ctx);
  Call call(*this, "GET", instancePath(id, "watch"), nullptr);
  call.prefix = "plugin: watch";
  call.req.headers.Set("Accept", "text/event-stream");
  auto resp = call.Send(wctx);
  if (!resp) {
    cancel();
    return base::Fail(resp.error());
  }
  auto chan = std::make_shared<Chan<Event>>(kWatchQueue);
  auto body = std::make_shared<http::ClientResponse>(std::move(*resp));
  std::thread([wctx = wctx, chan, body]() mutable {
    readEvents(wctx, *body, *chan);
    body.reset();
    chan->Close();
  }).detach();
  return std::make_shared<EventStream>(chan, cancel);
}

}  // namespace tavmo::storageplugin
