// The HTTP exchanges of an ACME client, as a small transport interface so
// that layers may look at (and mend) answers on their way: a request with
// its whole body in memory, an answer whose body streams.
// Transports are safe for concurrent use; an answer belongs to its caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "lib/http/headers.h"

namespace tavmo::acme {

struct Request {
  std::string method = "GET";
  std::string url;
  http::Headers headers;
  std::string body;
};

struct Response {
  int status = 0;
  http::Headers headers;
  int64_t content_length = -1;  // -1: not declared
  // Closing is dropping it.
  std::shared_ptr<base::Reader> body;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Result<Response> RoundTrip(const base::Context& ctx, const Request& req) = 0;
};

// Over lib/http's client: peers verified, TLS 1.2 at least, redirects not
// followed, the trusted roots from the file SSL_CERT_FILE names when it is
// set (else the system's).
std::shared_ptr<Transport> DefaultTransport();

// A reader whose every read fails with the stored error.
class ErrorReader final : public base::Reader {
 public:
  explicit ErrorReader(base::Error err) : err_(std::move(err)) {}
  base::Result<size_t> Read(char*, size_t) override { return base::Fail(err_); }

 private:
  base::Error err_;
};

// The bytes already read, then the rest of the body they came from (which
// it keeps, so dropping this one closes that one).
class PrefixReader final : public base::Reader {
 public:
  PrefixReader(std::string head, std::shared_ptr<base::Reader> rest) : head_(std::move(head)), rest_(std::move(rest)) {}
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  std::string head_;
  size_t off_ = 0;
  std::shared_ptr<base::Reader> rest_;
};

// Reads at most limit bytes of the answer's body and puts them back in
// front of the rest (or, when the read failed, an ErrorReader with that
// error), so that the body still reads whole for the next in line.
// Gives the bytes read, or the read error.
base::Result<std::string> PeekBody(Response& res, size_t limit);

}  // namespace tavmo::acme
