#include "lib/acme/transport.h"

#include <cstdlib>
#include <cstring>

#include "lib/http/client.h"

namespace tavmo::acme {

namespace {

// The client answer's body, with the answer kept alive while it is read.
class clientBody final : public base::Reader {
 public:
  explicit clientBody(http::ClientResponse res) : res_(std::move(res)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return res_.body().Read(buf, n); }

 private:
  http::ClientResponse res_;
};

class httpTransport final : public Transport {
 public:
  explicit httpTransport(http::ClientOptions o) : client_(std::move(o)) {}
  base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) override {
    http::ClientRequest cr = http::ClientRequest::WithBody(req.method, req.url, req.body);
    for (const auto& f : req.headers) cr.headers.Add(f.name, f.value);
    cr.answer_timeout = base::seconds(60);
    http::ClientResponse got = TRY(client_.Do(ctx, std::move(cr)));
    Response res;
    res.status = got.status();
    res.headers = got.headers();
    res.content_length = got.content_length();
    res.body = std::make_shared<clientBody>(std::move(got));
    return res;
  }

 private:
  http::Client client_;
};

}  // namespace

std::shared_ptr<Transport> DefaultTransport() {
  http::ClientOptions o;
  o.redirects = http::RedirectMode::kNone;
  o.connect_timeout = base::seconds(30);
  o.response_header_timeout = base::seconds(60);
  if (const char* f = std::getenv("SSL_CERT_FILE"); f != nullptr && *f != '\0') o.ca_file = f;
  o.user_agent = "tavmo-acme";
  return std::make_shared<httpTransport>(std::move(o));
}

base::Result<size_t> PrefixReader::Read(char* buf, size_t n) {
  if (off_ < head_.size()) {
    size_t k = std::min(n, head_.size() - off_);
    std::memcpy(buf, head_.data() + off_, k);
    off_ += k;
    return k;
  }
  if (!rest_) return 0;
  return rest_->Read(buf, n);
}

base::Result<std::string> PeekBody(Response& res, size_t limit) {
  std::string got;
  std::shared_ptr<base::Reader> rest = res.body;
  if (!rest) return got;
  char buf[16 << 10];
  while (got.size() < limit) {
    auto n = rest->Read(buf, std::min(sizeof buf, limit - got.size()));
    if (!n) {
      res.body = std::make_shared<PrefixReader>(got, std::make_shared<ErrorReader>(n.error()));
      return base::Fail(n.error());
    }
    if (*n == 0) break;
    got.append(buf, *n);
  }
  res.body = std::make_shared<PrefixReader>(got, std::move(rest));
  return got;
}

}  // namespace tavmo::acme
