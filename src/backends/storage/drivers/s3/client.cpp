#include "backends/storage/drivers/s3/client.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/url.h"
#include "lib/crypto/hash.h"
#include "lib/xml/xml.h"

namespace tavmo::storage::s3 {

namespace {

const stall::Defaults kDefaults{10, 6, 15};
constexpr auto kLongAnswer = std::chrono::minutes(10);
constexpr size_t kMaxAnswer = size_t{32} << 20;  // a listing page or an error document
constexpr size_t kMaxErrorBody = 64 << 10;
constexpr int kRetryCost = 5;
constexpr int kTimeoutCost = 10;
constexpr int kQuota = 500;

// Error codes the standard retryer repeats beside 5xx answers.
const std::set<std::string, std::less<>>& retryableCodes() {
  static const std::set<std::string, std::less<>> s{
      "Throttling",           "ThrottlingException",     "ThrottledException",
      "RequestThrottledException", "TooManyRequestsException", "ProvisionedThroughputExceededException",
      "TransactionInProgressException", "RequestLimitExceeded", "BandwidthLimitExceeded",
      "LimitExceededException", "RequestThrottled",     "SlowDown",
      "PriorRequestNotComplete", "EC2ThrottledException", "RequestTimeout",
      "RequestTimeoutException", "InternalError"};
  return s;
}

bool timedOut(const base::Error& err) {
  if (stall::AsStall(err)) return true;
  if (const auto* f = base::As<http::TransportFailure>(err); f && f->timeout) return true;
  return base::Is(err, http::kErrClientTimeout);
}

// Names of the error a HEAD (no body) or an empty error answer stands for.
std::string codeOfStatus(int status) {
  switch (status) {
    case 301: return "MovedPermanently";
    case 304: return "NotModified";
    case 400: return "BadRequest";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 412: return "PreconditionFailed";
    case 416: return "InvalidRange";
    default: return "";
  }
}

// "<op>: StatusCode: ...": the status as the stall package reads it inside,
// the S3 error around it.
base::Error apiFailure(std::string_view op, apiError e) {
  std::string text = fmt::format("StatusCode: {}", e.Status);
  if (!e.RequestID.empty()) text += ", RequestID: " + e.RequestID;
  if (!e.Code.empty() || !e.Message.empty()) {
    text += ", api error " + (e.Code.empty() ? std::string("UnknownError") : e.Code);
    if (!e.Message.empty()) text += ": " + e.Message;
  }
  base::Error inner = base::Error(text).WithPayload(stall::StatusError{e.Status});
  return base::Wrap(inner, op).WithPayload(std::move(e));
}

// An error document's code and message (a few fields, never the body).
std::optional<apiError> parseError(std::string_view body, int status) {
  xml::Options o;
  o.MaxBytes = kMaxErrorBody;
  o.MaxDepth = 8;
  auto doc = xml::Parse(body, o);
  if (!doc || doc->Root.N.Local != "Error") return std::nullopt;
  apiError e;
  e.Status = status;
  for (const auto& c : doc->Root.Children) {
    if (c.N.Local == "Code") e.Code = c.Text();
    else if (c.N.Local == "Message") e.Message = c.Text();
    else if (c.N.Local == "RequestId") e.RequestID = c.Text();
  }
  return e;
}

// The caller's body, exactly length bytes of it.
class exact final : public base::Reader {
 public:
  exact(base::Reader& r, int64_t length) : r_(r), left_(length), length_(length) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return 0;
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), left_));
    auto got = r_.Read(buf, n);
    if (!got) return base::Fail(got.error().WithPayload(bodyFault{}));
    if (*got == 0) {
      return base::Fail(base::Errorf("s3: the body ended after {} of its {} bytes", length_ - left_, length_)
                            .WithPayload(bodyFault{}));
    }
    left_ -= static_cast<int64_t>(*got);
    return got;
  }

 private:
  base::Reader& r_;
  int64_t left_;
  int64_t length_;
};

// The rest of a body, at most max bytes (more is an error).
base::Result<std::string> readAll(base::Reader& body, size_t max) {
  std::string data;
  for (;;) {
    size_t old = data.size();
    if (old > max) return base::Fail(base::Errorf("s3: the answer is larger than {} bytes", max).WithPayload(bodyFault{}));
    data.resize(old + 65536);
    auto n = body.Read(data.data() + old, 65536);
    if (!n) return base::Fail(n.error());
    data.resize(old + *n);
    if (*n == 0) return data;
  }
}

}  // namespace

// ---- policy ----

bool longAnswer(std::string_view op) {
  return op == "CopyObject" || op == "UploadPartCopy" || op == "CompleteMultipartUpload";
}

base::Duration policy::answerLimit(std::string_view op) const {
  if (longAnswer(op)) return std::max<base::Duration>(AttemptTimeout, kLongAnswer);
  return AttemptTimeout;
}

policy policyFrom(const storage::Config& config) {
  policy p;
  static_cast<stall::Policy&>(p) = stall::Settings::Of(config).Policy(kDefaults);
  if (config.is_object()) {
    auto it = config.find("insecure_skip_tls_verify");
    p.skipTLSVerify = it != config.end() && it->is_boolean() && it->get<bool>();
  }
  return p;
}

// ---- retryer ----

bool refusedByTLS(const base::Error& err) { return stall::RefusedByTLS(err); }

bool budgetRetryer::IsErrorRetryable(const base::Error& err) const {
  if (refusedByTLS(err)) return false;
  if (base::As<bodyFault>(err) != nullptr) return false;
  if (base::Is(err, base::kErrCanceled) || base::Is(err, base::kErrDeadlineExceeded)) return false;
  if (stall::AsStall(err) != nullptr) return true;  // stalls declare themselves retryable
  if (const auto* a = base::As<apiError>(err)) {
    if (a->Status >= 500 || a->Status == 429) return true;
    return retryableCodes().contains(a->Code);
  }
  if (const auto* l = base::As<stall::LookupError>(err)) return !l->NotFound;
  if (const auto* f = base::As<http::TransportFailure>(err)) return !(f->op == "lookup" && f->not_found);
  if (base::Is(err, base::kErrUnexpectedEOF)) return true;
  return base::As<stall::NetError>(err) != nullptr;
}

base::Result<std::function<void()>> budgetRetryer::GetRetryToken(const base::Context&, const base::Error& err,
                                                                const opClock* c) {
  if (c != nullptr && c->Clock.Room() < base::Duration(0)) {
    return base::Fail(base::Wrap(err, "retry time used up").WithPayload(retriesStoppedError{"retry time used up"}));
  }
  int cost = timedOut(err) ? kTimeoutCost : kRetryCost;
  int have = tokens_.load();
  for (;;) {
    if (have < cost) {
      std::string why = fmt::format("retries paused after many failures (retry quota exceeded, {} available, {} requested)",
                                    have, cost);
      return base::Fail(base::Wrap(err, why).WithPayload(retriesStoppedError{why}));
    }
    if (tokens_.compare_exchange_weak(have, have - cost)) break;
  }
  return std::function<void()>([this, cost] {
    int held = tokens_.load();
    while (!tokens_.compare_exchange_weak(held, std::min(kQuota, held + cost))) {
    }
  });
}

base::Result<base::Duration> budgetRetryer::RetryDelay(int attempt, const base::Error&, const opClock* c) const {
  base::Duration d = stall::backoff(attempt);
  if (c != nullptr) d = std::max(base::Duration(0), std::min(d, c->Clock.Room()));
  return d;
}

void budgetRetryer::Succeeded() {
  int have = tokens_.load();
  while (have < kQuota && !tokens_.compare_exchange_weak(have, have + 1)) {
  }
}

// ---- the client ----

client::client(clientOptions o) : opts_(std::move(o)), retryer_(opts_.pol.MaxAttempts) {}

base::Result<std::unique_ptr<client>> client::New(clientOptions o) {
  std::unique_ptr<client> c(new client(std::move(o)));
  const auto& opts = c->opts_;
  if (opts.endpoint.empty()) {
    c->scheme_ = "https";
    c->host_ = "s3." + opts.region + ".amazonaws.com";
  } else {
    auto u = base::ParseURL(opts.endpoint);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) {
      return base::Fail(base::Errorf("s3: bad endpoint {}: no http:// or https:// address with a host",
                                     base::Quote(http::RedactURL(opts.endpoint))));
    }
    c->scheme_ = u->scheme;
    c->host_ = u->host;
    c->basePath_ = u->path;
    while (!c->basePath_.empty() && c->basePath_.back() == '/') c->basePath_.pop_back();
  }
  http::ClientOptions h;
  h.redirects = http::RedirectMode::kNone;
  // Connecting and the TLS handshake share the attempt timeout.
  h.connect_timeout = opts.pol.AttemptTimeout;
  h.insecure_skip_verify = opts.pol.skipTLSVerify;
  h.tcp_keepalive = base::seconds(30);
  h.idle_timeout = base::seconds(90);
  h.user_agent = "tavmo-s3";
  if (opts.guard != nullptr) h.address_guard = *opts.guard;
  c->http_ = std::make_unique<http::Client>(std::move(h));
  return c;
}

std::string client::urlOf(std::string_view key, std::string* host, std::string* path) const {
  std::string h = host_, p = basePath_;
  if (opts_.pathStyle) {
    p += "/" + opts_.bucket;
  } else {
    h = opts_.bucket + "." + host_;
  }
  p += "/" + std::string(key);
  std::string wire = sigv4::EscapePath(p);
  if (host) *host = h;
  if (path) *path = wire;
  return scheme_ + "://" + h + wire;
}

std::string client::Presign(const call& c, base::Duration expires) const {
  sigv4::Request r;
  r.Method = c.method;
  r.Scheme = scheme_;
  urlOf(c.key, &r.Host, &r.Path);
  r.Query = c.query;
  if (opts_.accessKey.empty()) {
    std::string url = scheme_ + "://" + r.Host + r.Path;
    std::string q = sigv4::CanonicalQuery(r.Query);
    return q.empty() ? url : url + "?" + q;
  }
  sigv4::Credentials cr{opts_.accessKey, std::string(opts_.secretKey.view()), ""};
  std::string url = sigv4::Presign(r, cr, sigv4::Scope{opts_.region, "s3"}, expires, base::Now());
  crypto::Cleanse(cr.SecretAccessKey);
  return url;
}

base::Result<answer> client::Do(const base::Context& ctx, call& c) { return operation(ctx, c); }

// The operation clock: a lasting outage becomes the unavailability error.
base::Result<answer> client::operation(const base::Context& ctx, call& c) {
  opClock clock{stall::Clock(opts_.pol), c.op, std::nullopt};
  auto got = retryLoop(ctx, clock, c);
  if (got) return got;
  const base::Error& err = got.error();
  // A TLS refusal is no outage, whatever the transport calls it.
  if (ctx.Done() || refusedByTLS(err)) return got;
  if (!stall::Reason(opts_.pol, err)) return got;
  return base::Fail(stall::Unavailable(opts_.pol, "s3 endpoint " + opts_.display, clock.Clock, err,
                                       clock.last ? *clock.last : err));
}

base::Result<answer> client::retryLoop(const base::Context& ctx, opClock& clock, call& c) {
  auto* seeker = dynamic_cast<base::Seeker*>(c.body);
  int64_t start = 0;
  if (c.body != nullptr) {
    if (seeker == nullptr) return base::Fail(base::Error("s3: the request body cannot be rewound").WithPayload(bodyFault{}));
    auto at = seeker->Seek(0, base::Whence::kCurrent);
    if (!at) return base::Fail(base::Wrap(at.error(), "s3: request body").WithPayload(bodyFault{}));
    start = *at;
  }
  std::function<void()> release;
  for (int n = 1;; ++n) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    if (n > 1 && c.body != nullptr) {
      if (auto at = seeker->Seek(start, base::Whence::kStart); !at) {
        return base::Fail(base::Wrap(at.error(), "s3: rewinding the request body").WithPayload(bodyFault{}));
      }
    }
    auto got = attempt(ctx, clock, c);
    if (got) {
      if (release) release();
      else if (n == 1) retryer_.Succeeded();
      return got;
    }
    const base::Error& err = got.error();
    if (ctx.Done() || !retryer_.IsErrorRetryable(err) || n >= retryer_.MaxAttempts()) return got;
    auto token = retryer_.GetRetryToken(ctx, err, &clock);
    if (!token) return base::Fail(token.error());
    release = std::move(*token);
    auto delay = retryer_.RetryDelay(n, err, &clock);
    if (!delay) return base::Fail(delay.error());
    if (ctx.WaitFor(*delay)) return got;
  }
}

// One attempt: the answer watch over the round trip, the failure recorded
// on the clock.
base::Result<answer> client::attempt(const base::Context& ctx, opClock& clock, call& c) {
  ++clock.Clock.Attempts;
  int64_t length = c.body != nullptr ? c.length : static_cast<int64_t>(c.fixed.size());
  base::Duration watch = opts_.pol.answerLimit(c.op) + stall::BodyAllowance(std::max<int64_t>(length, 0));
  auto began = std::chrono::steady_clock::now();
  auto got = roundTrip(ctx, c, watch);
  if (got) return got;
  clock.Clock.Failed(began, got.error());
  clock.last = got.error();
  return got;
}

base::Result<answer> client::roundTrip(const base::Context& ctx, call& c, base::Duration answerWatch) {
  sigv4::Request r;
  r.Method = c.method;
  r.Scheme = scheme_;
  urlOf(c.key, &r.Host, &r.Path);
  r.Query = c.query;
  r.Headers = c.headers;
  http::ClientRequest hr;
  hr.method = c.method;
  hr.answer_timeout = answerWatch;
  if (c.body != nullptr) {
    r.PayloadHash = std::string(sigv4::kUnsignedPayload);
    hr.body = std::make_shared<exact>(*c.body, c.length);
    hr.content_length = c.length;
    hr.send_timeout = opts_.pol.SendStall();
  } else if (!c.fixed.empty() || c.method == "PUT" || c.method == "POST") {
    r.PayloadHash = c.fixed.empty() ? std::string(sigv4::kEmptySHA256) : crypto::Sha256Hex(c.fixed);
    hr.body = std::make_shared<base::StringReader>(c.fixed);
    hr.content_length = static_cast<int64_t>(c.fixed.size());
    if (!c.fixed.empty()) hr.send_timeout = opts_.pol.SendStall();
  }
  if (opts_.accessKey.empty()) {
    std::string q = sigv4::CanonicalQuery(r.Query);
    hr.url = scheme_ + "://" + r.Host + r.Path + (q.empty() ? "" : "?" + q);
    for (const auto& [k, v] : r.Headers) hr.headers.Add(k, v);
  } else {
    sigv4::Credentials cr{opts_.accessKey, std::string(opts_.secretKey.view()), ""};
    sigv4::Signed s = sigv4::Sign(r, cr, sigv4::Scope{opts_.region, "s3"}, base::Now());
    crypto::Cleanse(cr.SecretAccessKey);
    hr.url = std::move(s.URL);
    for (const auto& [k, v] : s.Headers) hr.headers.Add(k, v);
  }

  auto [actx, cancel] = base::WithCancel(ctx);
  auto resp = http_->Do(actx, std::move(hr));
  if (!resp) {
    cancel();
    return base::Fail(base::Wrap(stall::FromHTTP(resp.error()), c.op));
  }
  answer a;
  a.status = resp->status();
  a.headers = resp->headers();
  // The body guard: every read of the answer under the answer limit.
  auto body = std::make_unique<stall::AnswerBody>(std::move(*resp), opts_.pol.answerLimit(c.op), cancel);
  bool ok = a.status >= 200 && a.status < 300;
  if (!ok || (!c.stream && c.method != "HEAD")) {
    auto data = readAll(*body, ok ? kMaxAnswer : kMaxErrorBody);
    if (!data) return base::Fail(base::Wrap(data.error(), c.op));
    if (!ok || longAnswer(c.op)) {
      auto e = parseError(*data, a.status);
      if (ok && !e) {
        a.data = std::move(*data);
        return a;
      }
      if (!e) e = apiError{a.status, codeOfStatus(a.status), "", ""};
      if (e->RequestID.empty()) e->RequestID = a.headers.Get("x-amz-request-id");
      return base::Fail(apiFailure(c.op, std::move(*e)));
    }
    a.data = std::move(*data);
    return a;
  }
  if (c.stream) a.body = std::move(body);
  return a;
}

}  // namespace tavmo::storage::s3
