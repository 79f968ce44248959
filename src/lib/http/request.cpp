#include "lib/http/request.h"

#include "lib/http/cookie.h"

namespace tavmo::http {
namespace {

class EmptyBody final : public base::Reader {
 public:
  base::Result<size_t> Read(char*, size_t) override { return size_t{0}; }
};

class MaxBytesReader final : public base::Reader {
 public:
  MaxBytesReader(std::shared_ptr<base::Reader> src, int64_t limit) : src_(std::move(src)), left_(limit) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return base::Fail(kErrBodyTooLarge);
    if (n == 0) return size_t{0};
    // Read one byte more than allowed to tell "exactly at the limit" from
    // "past it".
    size_t want = static_cast<int64_t>(n) > left_ ? static_cast<size_t>(left_) + 1 : n;
    size_t got = TRY(src_->Read(buf, want));
    if (static_cast<int64_t>(got) > left_) {
      failed_ = true;
      return base::Fail(kErrBodyTooLarge);
    }
    left_ -= static_cast<int64_t>(got);
    return got;
  }

 private:
  std::shared_ptr<base::Reader> src_;
  int64_t left_;
  bool failed_ = false;
};

}  // namespace

// One stateless empty body for every request without one; held without a
// control block, so copying the pointer touches no shared counter.
std::shared_ptr<base::Reader> NoBody() {
  static EmptyBody empty;
  return std::shared_ptr<base::Reader>(std::shared_ptr<void>(), &empty);
}

Request::Request() : body_(NoBody()) {}

Request Request::WithContext(base::Context ctx) const {
  Request r = *this;
  r.ctx_ = std::move(ctx);
  return r;
}

void Request::SetBody(std::shared_ptr<base::Reader> body) {
  body_ = body ? std::move(body) : NoBody();
}

void Request::LimitBody(int64_t max_bytes) { body_ = std::make_shared<MaxBytesReader>(body_, max_bytes); }

base::Result<std::string> ReadBody(Request& r, int64_t max_bytes) {
  if (r.content_length > max_bytes) {
    r.body_cap_hit = max_bytes;
    return base::Fail(kErrBodyTooLarge);
  }
  r.LimitBody(max_bytes);
  auto body = base::ReadAll(r.Body());
  if (!body && base::Is(body.error(), kErrBodyTooLarge)) r.body_cap_hit = max_bytes;
  return body;
}

std::string Request::PathValue(std::string_view name) const {
  for (auto it = params_.rbegin(); it != params_.rend(); ++it) {
    if (it->first == name) return it->second;
  }
  return "";
}

void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& p : params_) {
    if (p.first == name) {
      p.second = std::move(value);
      return;
    }
  }
  params_.emplace_back(std::string(name), std::move(value));
}

std::vector<Cookie> Request::Cookies() const { return ReadCookies(header); }

Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = std::string(method);
  r.request_uri = std::string(target);
  auto u = target.starts_with("/") || target == "*" ? base::ParseRequestURI(target) : base::ParseURL(target);
  if (u) r.url = *u;
  r.host = r.url.host.empty() ? "example.com" : r.url.host;
  if (!r.url.host.empty()) r.request_uri = r.url.RequestURI();
  r.tls = r.url.scheme == "https";
  r.url.scheme.clear();
  r.url.host.clear();
  r.remote_addr = "192.0.2.1:1234";
  r.content_length = static_cast<int64_t>(body.size());
  if (!body.empty()) r.SetBody(std::make_shared<base::StringReader>(std::move(body)));
  return r;
}

}  // namespace tavmo::http
