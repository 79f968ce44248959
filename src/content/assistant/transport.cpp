#include "content/assistant/transport.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "lib/http/date.h"
#include "lib/json/json.h"

namespace tavmo::assistant {

// ---- the answer ----

// Reads the answer's body; the attempt's own time limit running out reads
// as the provider being too slow, which the stream readers report as a
// broken stream, not as the end of the caller's context.
class Answer::Body final : public base::Reader {
 public:
  Body(http::ClientResponse& resp, base::Context request, base::Duration limit)
      : resp_(resp), request_(std::move(request)), limit_(limit) {}

  base::Result<size_t> Read(char* buf, size_t n) override {
    auto r = resp_.body().Read(buf, n);
    if (!r && !request_.Done() && base::Is(r.error(), base::kErrDeadlineExceeded)) {
      return base::Fail(base::Errorf("the answer did not end within {}", base::FormatDuration(limit_)));
    }
    return r;
  }

 private:
  http::ClientResponse& resp_;
  base::Context request_;
  base::Duration limit_;
};

Answer::Answer(http::ClientResponse resp, base::Context request, base::CancelFunc cancel, base::Duration limit)
    : resp_(std::make_unique<http::ClientResponse>(std::move(resp))),
      body_(std::make_unique<Body>(*resp_, std::move(request), limit)),
      cancel_(std::move(cancel)) {}
Answer::Answer(Answer&& o) noexcept
    : resp_(std::move(o.resp_)), body_(std::move(o.body_)), cancel_(std::exchange(o.cancel_, nullptr)) {}
Answer& Answer::operator=(Answer&& o) noexcept {
  if (this != &o) {
    end();
    resp_ = std::move(o.resp_);
    body_ = std::move(o.body_);
    cancel_ = std::exchange(o.cancel_, nullptr);
  }
  return *this;
}
Answer::~Answer() { end(); }

void Answer::end() {
  body_.reset();
  resp_.reset();
  if (cancel_) std::exchange(cancel_, nullptr)();
}

int Answer::status() const { return resp_->status(); }
const http::Headers& Answer::headers() const { return resp_->headers(); }
base::Reader& Answer::body() { return *body_; }

std::shared_ptr<const http::Client> NewHTTPClient(const std::string& ca_file) {
  http::ClientOptions o;
  o.redirects = http::RedirectMode::kNone;
  o.ca_file = ca_file;
  o.proxy_from_environment = true;
  return std::make_shared<const http::Client>(std::move(o));
}

// ---- the transport ----

namespace {

bool retriedStatus(int status) {
  switch (status) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504:
    case 529:
      return true;
    default:
      return false;
  }
}

constexpr std::string_view kRedirectWords = "the provider's address redirects elsewhere, and redirects are not followed";

}  // namespace

transport::transport(std::shared_ptr<const http::Client> client, std::string_view key, int retries,
                     base::Duration timeout)
    : client_(std::move(client)), key_(key), retries_(std::max(0, retries)), timeout_(timeout) {}

std::string transport::redact(std::string_view text) const {
  std::string_view k = base::TrimSpace(key_.view());
  if (k.size() < 4) return std::string(text);
  return base::ReplaceAll(text, k, "***");
}

base::Status transport::wait(const base::Context& ctx, base::Duration d) const {
  if (sleep) return sleep(ctx, d);
  return base::Sleep(ctx, d);
}

ProviderError transport::answerError(std::string_view kind, http::ClientResponse& resp) const {
  std::string body;
  char buf[4096];
  while (body.size() < kMaxErrorBody) {
    auto n = resp.body().Read(buf, std::min(sizeof buf, kMaxErrorBody - body.size()));
    if (!n || *n == 0) break;
    body.append(buf, *n);
  }
  return ProviderError{std::string(kind), resp.status(), redact(errorWords(body))};
}

base::Result<Answer> transport::doRequest(const base::Context& ctx, std::string_view kind,
                                          const RequestBuilder& build) const {
  std::optional<ProviderError> last;
  for (int attempt = 0; attempt <= retries_; ++attempt) {
    auto req = build();
    if (!req) return base::Fail(req.error());
    auto [actx, cancel] = timeout_.count() > 0 ? base::WithTimeout(ctx, timeout_) : base::WithCancel(ctx);
    auto resp = client_->Do(actx, std::move(*req));
    const bool last_attempt = attempt == retries_;
    std::optional<base::Duration> pause;
    if (!resp) {
      cancel();
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      std::string text = base::Is(resp.error(), base::kErrDeadlineExceeded)
                             ? fmt::format("no answer within {}", base::FormatDuration(timeout_))
                             : resp.error().message();
      last = ProviderError{std::string(kind), 0, redact(text)};
      if (!last_attempt) pause = retryAfter(nullptr, attempt);
    } else {
      int status = resp->status();
      if (status >= 200 && status <= 299) return Answer(std::move(*resp), ctx, std::move(cancel), timeout_);
      if (status >= 300 && status <= 399) {
        last = ProviderError{std::string(kind), status, std::string(kRedirectWords)};
      } else {
        last = answerError(kind, *resp);
      }
      cancel();
      if (!retriedStatus(status) || last_attempt) return base::Fail(ToError(*last));
      pause = retryAfter(&resp->headers(), attempt);
    }
    if (!pause) break;
    log.Warn("assistant: provider attempt failed, trying again",
             {{"provider", kind}, {"attempt", attempt + 1}, {"status", last->Status}, {"wait", *pause},
              {"err", last->Message}});
    if (auto st = wait(ctx, *pause); !st) return base::Fail(ctx.Done() ? ctx.Err().error() : st.error());
  }
  return base::Fail(ToError(*last));
}

base::Status transport::getJSON(const base::Context& ctx, std::string_view kind, const std::string& address,
                                const http::Headers* headers, nlohmann::json& dst) const {
  auto answer = TRY(doRequest(ctx, kind, [&]() -> base::Result<http::ClientRequest> {
    http::ClientRequest r;
    r.method = "GET";
    r.url = address;
    if (headers != nullptr) {
      for (const auto& f : headers->fields()) r.headers.Set(f.name, f.value);
    }
    return r;
  }));
  base::LimitReader limited(answer.body(), kMaxJSONAnswer);
  auto text = base::ReadAll(limited);
  if (!text) return streamError(kind, base::Fail(text.error()));
  auto j = json::Parse(*text);
  if (!j) {
    return base::Fail(ToError(ProviderError{std::string(kind), 0,
                                            redact("the answer is not the provider's JSON: " + j.error().message())}));
  }
  dst = std::move(*j);
  return base::Ok();
}

base::Status transport::streamError(std::string_view kind, base::Status err) const {
  if (err) return err;
  const base::Error& e = err.error();
  if (AsProviderError(e) != nullptr) return err;
  if (base::Is(e, base::kErrCanceled) || base::Is(e, base::kErrDeadlineExceeded)) return err;
  return base::Fail(ToError(ProviderError{std::string(kind), 0, redact("the stream broke: " + e.message())}));
}

// ---- free helpers ----

RequestBuilder postJSON(std::string address, http::Headers headers, base::Result<std::string> body) {
  auto shared = std::make_shared<const base::Result<std::string>>(std::move(body));
  return [address = std::move(address), headers = std::move(headers), shared]() -> base::Result<http::ClientRequest> {
    if (!*shared) return base::Fail(shared->error());
    http::ClientRequest r = http::ClientRequest::WithBody("POST", address, **shared);
    r.headers.Set("Content-Type", "application/json");
    for (const auto& f : headers.fields()) r.headers.Set(f.name, f.value);
    return r;
  };
}

namespace {

// The first n bytes of s, shortened so that no UTF-8 sequence is cut.
std::string_view firstBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

template <class J>
std::string nonEmptyString(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return "";
  return it->template get<std::string>();
}

}  // namespace

std::string errorWords(std::string_view body) {
  auto j = json::Parse(body);
  // An object whose "message", when present, is a string.
  if (j && j->is_object()) {
    auto msg = j->find("message");
    if (msg == j->end() || msg->is_string() || msg->is_null()) {
      auto err = j->find("error");
      if (err != j->end()) {
        if (err->is_string() && !err->get<std::string>().empty()) return err->get<std::string>();
        if (err->is_object()) {
          if (std::string m = nonEmptyString(*err, "message"); !m.empty()) return m;
        }
      }
      if (std::string m = nonEmptyString(*j, "message"); !m.empty()) return m;
    }
  }
  std::string_view text = firstBytes(base::TrimSpace(body), kMaxErrorWords);
  if (text.empty()) return "no message";
  return std::string(text);
}

base::Duration retryAfter(const http::Headers* headers, int attempt, base::Time now) {
  std::string_view value;
  std::string held;
  if (headers != nullptr) {
    held = headers->Get("Retry-After");
    value = base::TrimSpace(held);
  }
  if (!value.empty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Seconds; anything of 30 or more (however long) waits 30.
    std::string_view digits = base::TrimLeft(value, "0");
    if (digits.size() > 2) return kMaxRetryWait;
    int secs = digits.empty() ? 0 : std::stoi(std::string(digits));
    return std::min<base::Duration>(base::seconds(secs), kMaxRetryWait);
  }
  if (!value.empty()) {
    if (auto when = http::ParseHTTPDate(value)) {
      base::Duration d = *when - now;
      if (d > base::Duration(0) && d < kMaxRetryWait) return d;
      return kMaxRetryWait;
    }
  }
  if (attempt < 0 || attempt >= 64) return base::Duration(0);
  const base::Duration base = base::milliseconds(500);
  if (attempt >= 35) return base::Duration::max();  // past what a count of nanoseconds holds
  return base * (int64_t{1} << attempt);
}

std::string hostOf(std::string_view address) {
  auto u = base::ParseURL(address);
  if (!u) return "";
  return base::ToLower(u->Hostname());
}

}  // namespace tavmo::assistant
