// A loopback HTTP server whose answers a test scripts, for the client's
// cases a real server does not give (hand-offs, odd ranges, refusals):
// every request is recorded (method, target, headers, body) and handed to
// the test's function.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/io.h"
#include "lib/http/server.h"

namespace tavmo::cliclient::testing {

struct Seen {
  std::string method;
  std::string target;  // path and query as received
  std::string path;
  http::Headers header;
  std::string body;
};

class FakeServer {
 public:
  using Answer = std::function<void(http::ResponseWriter&, const Seen&)>;

  explicit FakeServer(Answer answer, std::string cert_file = "", std::string key_file = "")
      : answer_(std::move(answer)) {
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.tls_cert_file = std::move(cert_file);
    o.tls_key_file = std::move(key_file);
    o.handler = [this](http::ResponseWriter& w, http::Request& r) {
      Seen s{r.method, r.request_uri, r.url.path, r.header, ""};
      auto body = base::ReadAll(r.Body(), 256 << 20);
      if (body) s.body = std::move(*body);
      {
        std::lock_guard lock(mu_);
        seen_.push_back(s);
      }
      answer_(w, s);
    };
    auto srv = http::Server::Listen(std::move(o));
    EXPECT_TRUE(srv) << srv.error().message();
    if (!srv) return;
    srv_ = std::move(*srv);
    srv_->Start();
  }
  ~FakeServer() {
    if (srv_) srv_->Close();
  }

  std::string URL(bool tls = false) const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(srv_ ? srv_->Port() : 0);
  }
  std::vector<Seen> Requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

  static void Reply(http::ResponseWriter& w, int status, const std::string& body,
                    const std::string& type = "application/json") {
    w.Header().Set("Content-Type", type);
    w.Header().Set("Content-Length", std::to_string(body.size()));
    w.WriteHeader(status);
    (void)w.Write(body);
  }

 private:
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
  std::unique_ptr<http::Server> srv_;
};

}  // namespace tavmo::cliclient::testing
