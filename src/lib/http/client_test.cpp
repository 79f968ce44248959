#include "lib/http/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/sigpipe.h"
#include "base/strings.h"
#include "lib/http/testserver_test.h"

namespace tavmo::http {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Conn;
using testing::RawRequest;
using testing::TestServer;

// A reader producing n bytes of a known pattern; calls at_half once when
// half of them were produced.
class PatternReader final : public base::Reader {
 public:
  PatternReader(int64_t n, std::function<void()> at_half) : n_(n), at_half_(std::move(at_half)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= n_) return 0;
    if (at_half_ && pos_ >= n_ / 2) {
      at_half_();
      at_half_ = nullptr;
    }
    size_t k = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), n_ - pos_));
    for (size_t i = 0; i < k; ++i) buf[i] = static_cast<char>((pos_ + static_cast<int64_t>(i)) % 251);
    pos_ += static_cast<int64_t>(k);
    return k;
  }

 private:
  int64_t n_;
  int64_t pos_ = 0;
  std::function<void()> at_half_;
};

// ---- streaming ----

TEST(ClientTest, ResponseBodyStreamsWithoutBuffering) {
  constexpr int64_t kTotal = 256ll << 20;
  std::atomic<int64_t> sent{0};
  TestServer srv([&](Conn& c, RawRequest&) {
    c.SetSendBuffer(64 << 10);
    c.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kTotal));
    std::string chunk(64 << 10, '\0');
    for (int64_t off = 0; off < kTotal; off += static_cast<int64_t>(chunk.size())) {
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((off + static_cast<int64_t>(i)) % 251);
      if (!c.Write(chunk)) return;
      sent += static_cast<int64_t>(chunk.size());
    }
  });
  Client client;
  auto resp = client.Get(base::Background(), srv.URL("/big"));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status(), 200);
  EXPECT_EQ(resp->content_length(), kTotal);

  std::vector<char> buf(64 << 10);
  int64_t got = 0;
  bool pattern_ok = true;
  auto read_some = [&](int64_t upto) {
    while (got < upto) {
      auto n = resp->body().Read(buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().message();
      if (*n == 0) break;
      for (size_t i = 0; i < *n; ++i) {
        pattern_ok &= buf[i] == static_cast<char>((got + static_cast<int64_t>(i)) % 251);
      }
      got += static_cast<int64_t>(*n);
    }
  };
  read_some(4 << 20);
  std::this_thread::sleep_for(300ms);
  // The sender is held back by the reader: only socket buffers and the
  // client's small window lie between them.
  EXPECT_LT(sent.load(), got + (48ll << 20));
  read_some(kTotal + 1);
  EXPECT_EQ(got, kTotal);
  EXPECT_TRUE(pattern_ok);
  auto tail = resp->body().Read(buf.data(), buf.size());
  ASSERT_TRUE(tail);
  EXPECT_EQ(*tail, 0u);
}

TEST(ClientTest, RequestBodyStreamsFromReader) {
  constexpr int64_t kTotal = 128ll << 20;
  for (int64_t declared : {int64_t{-1}, kTotal}) {
    SCOPED_TRACE(declared);
    std::atomic<int64_t> received{0};
    std::atomic<bool> framing_ok{true};
    TestServer srv([&](Conn& c, RawRequest& r) {
      bool pattern = true;
      c.ReadBody(r, [&](std::string_view p) {
        int64_t base = received.load();
        for (size_t i = 0; i < p.size(); ++i) pattern &= p[i] == static_cast<char>((base + static_cast<int64_t>(i)) % 251);
        received += static_cast<int64_t>(p.size());
      });
      framing_ok = declared < 0 ? r.Header("Transfer-Encoding") == "chunked"
                                : r.Header("Content-Length") == std::to_string(declared);
      Answer(c, 200, fmt::format("{} {}", received.load(), pattern ? "ok" : "bad"));
    });
    bool streamed = false;
    ClientRequest req;
    req.method = "PUT";
    req.url = srv.URL("/up");
    req.content_length = declared;
    req.body = std::make_shared<PatternReader>(kTotal, [&] {
      // Half produced: the peer must already hold most of it.
      for (int i = 0; i < 2000 && received.load() < kTotal / 4; ++i) std::this_thread::sleep_for(10ms);
      streamed = received.load() >= kTotal / 4;
    });
    Client client;
    auto resp = client.Do(base::Background(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_TRUE(streamed);
    EXPECT_TRUE(framing_ok.load());
    EXPECT_EQ(*resp->ReadBody(), fmt::format("{} ok", kTotal));
  }
}

TEST(ClientTest, MethodsHeadersAndBodies) {
  TestServer srv([](Conn& c, RawRequest& r) {
    r.body = c.ReadAllBody(r);
    if (r.method == "HEAD") {
      c.Write("HTTP/1.1 200 OK\r\nContent-Length: 42\r\nConnection: close\r\n\r\n");
      return;
    }
    Answer(c, 201, r.method + ":" + r.body, "X-Multi: a\r\nX-Multi: b\r\n");
  });
  Client client;
  struct Case {
    std::string method, body;
    bool has_body;
  };
  for (const Case& tc : std::vector<Case>{{"GET", "", false}, {"POST", "", false}, {"POST", "hello", true},
                                          {"PATCH", "{}", true}, {"DELETE", "", false}}) {
    SCOPED_TRACE(tc.method + " " + tc.body);
    ClientRequest req = tc.has_body ? ClientRequest::WithBody(tc.method, srv.URL("/m"), tc.body) : ClientRequest{};
    req.method = tc.method;
    req.url = srv.URL("/m");
    req.headers.Add("X-Test", "1");
    auto resp = client.Do(base::Background(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status(), 201);
    EXPECT_EQ(resp->headers().Values("x-multi"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*resp->ReadBody(), tc.method + ":" + tc.body);
  }
  ClientRequest head;
  head.method = "HEAD";
  head.url = srv.URL("/h");
  auto resp = client.Do(base::Background(), std::move(head));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->content_length(), 42);
  EXPECT_EQ(*resp->ReadBody(), "");

  for (const auto& r : srv.requests()) {
    if (r.method == "HEAD") continue;
    EXPECT_EQ(r.Header("X-Test"), "1");
    EXPECT_EQ(r.Header("User-Agent"), "tavmo");
    // Methods that carry a body always state its length, even an empty one.
    if (r.method == "POST" || r.method == "PATCH") { EXPECT_TRUE(r.HasHeader("Content-Length")) << r.method; }
  }
}

TEST(ClientTest, RefusesHeaderInjectionAndBadAddresses) {
  Client client;
  ClientRequest req;
  req.url = "http://127.0.0.1:1/";
  req.headers.Add("X-A", "x\r\nInjected: 1");
  EXPECT_FALSE(client.Do(base::Background(), std::move(req)));
  for (const char* url : {"ftp://127.0.0.1/x", "not a url", "file:///etc/passwd"}) {
    EXPECT_FALSE(client.Get(base::Background(), url)) << url;
  }
}

TEST(ClientTest, AnswerHeaderLimit) {
  TestServer srv([](Conn& c, RawRequest&) { Answer(c, 200, "ok", "X-Big: " + std::string(8192, 'a') + "\r\n"); });
  ClientOptions o;
  o.max_header_bytes = 4096;
  auto small = Client(o).Get(base::Background(), srv.URL("/"));
  ASSERT_FALSE(small);
  EXPECT_TRUE(base::Contains(small.error().message(), "exceed 4096 bytes")) << small.error().message();
  auto fine = Client().Get(base::Background(), srv.URL("/"));
  ASSERT_TRUE(fine) << fine.error().message();
  EXPECT_EQ(fine->headers().Get("X-Big").size(), 8192u);
}

TEST(ClientTest, IgnoresProxyEnvironment) {
  // A proxy from the environment would route around the address guard.
  TestServer srv([](Conn& c, RawRequest&) { Answer(c, 200, "direct"); });
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) setenv(var, "http://127.0.0.1:1", 1);
  auto resp = Client().Get(base::Background(), srv.URL("/"));
  for (const char* var : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(var);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(*resp->ReadBody(), "direct");
}

// Every request goes to the Unix socket whatever host its address names,
// kept connections are reused, and the address guard sees the names the
// given resolver answers (never the system's).
TEST(ClientTest, UnixSocketAndResolverSeam) {
  std::string path = (std::filesystem::temp_directory_path() / ("client-unix-" + std::to_string(::getpid()))).string();
  ::unlink(path.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  std::atomic<int> accepted{0};
  std::atomic<bool> stopServing{false};
  std::mutex hostsMu;
  std::vector<std::string> hosts;
  std::vector<std::thread> conns;
  // Serves each connection on a thread of its own until the client closes it.
  std::thread server([&] {
    for (;;) {
      int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      if (stopServing) {
        ::close(c);
        return;
      }
      ++accepted;
      conns.emplace_back([&, c] {
        std::string in;
        char buf[4096];
        for (;;) {
          size_t end = in.find("\r\n\r\n");
          if (end == std::string::npos) {
            ssize_t n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            continue;
          }
          std::string head = in.substr(0, end);
          size_t h = head.find("\r\nHost: ");
          {
            std::lock_guard lock(hostsMu);
            hosts.push_back(h == std::string::npos ? "" : head.substr(h + 8, head.find("\r\n", h + 2) - h - 8));
          }
          in.erase(0, end + 4);
          const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          if (::write(c, answer, sizeof answer - 1) < 0) break;
        }
        ::close(c);
      });
    }
  });
  ClientOptions o;
  o.unix_socket = path;
  o.max_idle_connections = 2;
  o.address_guard = [](std::string_view, const std::vector<std::string>&) -> base::Status {
    return base::Fail(base::Error("the guard is not asked for socket connections"));
  };
  {
    Client c(o);
    for (const char* url : {"http://plugin/a", "http://plugin/b", "http://other.example:81/c"}) {
      auto r = c.Get(base::Background(), url);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r->ReadBody(), "ok");
      // The two requests for one host shared a connection.
      if (std::string_view(url).ends_with("/b")) {
        EXPECT_EQ(accepted.load(), 1);
      }
    }
  }
  // Wakes the accepting thread for its last round.
  stopServing = true;
  int wake = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(wake, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  server.join();
  ::close(wake);
  for (auto& t : conns) t.join();
  ::close(lfd);
  ::unlink(path.c_str());
  EXPECT_EQ(hosts, (std::vector<std::string>{"plugin", "plugin", "other.example:81"}));

  ClientOptions g;
  std::vector<std::string> seen;
  g.resolver = [](std::string_view host, std::string_view) -> base::Result<std::vector<std::string>> {
    if (host == "nas.test") return std::vector<std::string>{"10.0.0.7", "203.0.113.9"};
    return base::Fail(base::Error("no such host"));
  };
  g.address_guard = [&](std::string_view host, const std::vector<std::string>& addrs) -> base::Status {
    seen = addrs;
    return base::Fail(base::Errorf("{} refused", host));
  };
  auto refused = Client(g).Get(base::Background(), "http://nas.test:8080/");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Contains(refused.error().message(), "nas.test refused")) << refused.error().message();
  EXPECT_EQ(seen, (std::vector<std::string>{"10.0.0.7", "203.0.113.9"}));
}

TEST(ClientTest, SharedAcrossThreads) {
  TestServer srv([](Conn& c, RawRequest& r) { Answer(c, 200, r.target); });
  Client client;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string path = fmt::format("/t{}/{}", t, i);
        auto resp = client.Get(base::Background(), srv.URL(path));
        if (resp && resp->status() == 200 && resp->ReadBody().value_or("") == path) good++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 200);
}

// ---- redirects ----

class RedirectTest : public ::testing::Test {
 protected:
  RedirectTest()
      : srv_([this](Conn& c, RawRequest& r) {
          r.body = c.ReadAllBody(r);
          if (r.target == "/to-same") return Answer(c, 302, "moved", "Location: /final\r\n");
          if (r.target == "/to-other") {
            return Answer(c, 302, "moved", fmt::format("Location: http://localhost:{}/final\r\n", srv_.port()));
          }
          if (r.target == "/loop") return Answer(c, 302, "", "Location: /loop\r\n");
          if (r.target == "/see-other") return Answer(c, 303, "", "Location: /final\r\n");
          if (r.target == "/temporary") return Answer(c, 307, "", "Location: /final\r\n");
          if (r.target == "/to-ftp") return Answer(c, 302, "", "Location: ftp://127.0.0.1/x\r\n");
          Answer(c, 200, r.method + " final " + r.body);
        }) {}

  size_t Hits(std::string_view target) {
    size_t n = 0;
    for (const auto& r : srv_.requests()) n += r.target == target;
    return n;
  }

  TestServer srv_;
};

TEST_F(RedirectTest, Modes) {
  struct Case {
    RedirectMode mode;
    std::string path;
    int status;  // 0: an error
    std::string body;
  };
  std::vector<Case> cases = {
      {RedirectMode::kNone, "/to-same", 302, "moved"},
      {RedirectMode::kNone, "/to-other", 302, "moved"},
      {RedirectMode::kSameOrigin, "/to-same", 200, "GET final "},
      {RedirectMode::kSameOrigin, "/to-other", 0, ""},
      {RedirectMode::kCheck, "/to-other", 200, "GET final "},
      {RedirectMode::kCheck, "/to-ftp", 0, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + " mode " + std::to_string(static_cast<int>(tc.mode)));
    ClientOptions o;
    o.redirects = tc.mode;
    Client client(o);
    auto resp = client.Get(base::Background(), srv_.URL(tc.path));
    if (tc.status == 0) {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(base::Is(resp.error(), kErrRedirectRefused)) << resp.error().message();
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status(), tc.status);
    EXPECT_EQ(*resp->ReadBody(), tc.body);
    if (tc.status == 302) { EXPECT_FALSE(resp->headers().Get("Location").empty()); }
  }
  // The refused cross-origin hop was never sent.
  EXPECT_EQ(Hits("/final"), 2u);
}

TEST_F(RedirectTest, CheckSeesEveryHopAndCanStop) {
  static const base::Sentinel kNo{"no thanks"};
  std::vector<RedirectHop> hops;
  ClientOptions o;
  o.redirects = RedirectMode::kCheck;
  o.redirect_check = [&](const RedirectHop& h) -> base::Status {
    hops.push_back(h);
    if (base::Contains(h.to, "localhost")) return base::Fail(kNo);
    return base::Ok();
  };
  Client client(o);
  auto ok = client.Get(base::Background(), srv_.URL("/to-same"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status(), 200);
  EXPECT_EQ(ok->url(), srv_.URL("/final"));
  auto refused = client.Get(base::Background(), srv_.URL("/to-other"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kNo));
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[0].status, 302);
  EXPECT_EQ(hops[0].from, srv_.URL("/to-same"));
  EXPECT_EQ(hops[0].to, srv_.URL("/final"));
  EXPECT_EQ(hops[0].requests, 1);
  EXPECT_EQ(hops[1].to, srv_.URL("/final", "localhost"));
  EXPECT_EQ(Hits("/final"), 1u);
}

TEST_F(RedirectTest, HopLimit) {
  ClientOptions o;
  o.max_redirects = 3;
  Client client(o);
  auto resp = client.Get(base::Background(), srv_.URL("/loop"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), kErrRedirectRefused)) << resp.error().message();
  EXPECT_EQ(Hits("/loop"), 4u);  // the first request and three followed hops
}

TEST_F(RedirectTest, MethodAndBodyAcrossHops) {
  Client client;
  // 303 turns a POST into a GET without body; 307 repeats method and body.
  auto see = client.Do(base::Background(), ClientRequest::WithBody("POST", srv_.URL("/see-other"), "payload"));
  ASSERT_TRUE(see) << see.error().message();
  EXPECT_EQ(*see->ReadBody(), "GET final ");
  auto tmp = client.Do(base::Background(), ClientRequest::WithBody("POST", srv_.URL("/temporary"), "payload"));
  ASSERT_TRUE(tmp) << tmp.error().message();
  EXPECT_EQ(*tmp->ReadBody(), "POST final payload");
  // A body that cannot be replayed leaves the 307 to the caller.
  ClientRequest once;
  once.method = "POST";
  once.url = srv_.URL("/temporary");
  once.body = std::make_shared<base::StringReader>("payload");
  once.content_length = 7;
  auto kept = client.Do(base::Background(), std::move(once));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->status(), 307);
}

TEST_F(RedirectTest, CredentialsStayWithTheirOrigin) {
  ClientOptions o;
  o.redirects = RedirectMode::kCheck;
  Client client(o);
  for (const char* path : {"/to-same", "/to-other"}) {
    ClientRequest req;
    req.url = srv_.URL(path);
    req.headers.Set("Authorization", "Bearer secret");
    req.headers.Set("Cookie", "session=secret");
    req.headers.Set("X-Other", "kept");
    auto resp = client.Do(base::Background(), std::move(req));
    ASSERT_TRUE(resp) << resp.error().message();
  }
  // User info in the address becomes basic authentication for its origin only.
  auto resp = client.Get(base::Background(), fmt::format("http://user:pw@127.0.0.1:{}/to-other", srv_.port()));
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->url(), srv_.URL("/final", "localhost"));

  auto reqs = srv_.requests();
  ASSERT_EQ(reqs.size(), 6u);
  int same = 0, other = 0;
  for (const auto& r : reqs) {
    bool local = base::Contains(r.Header("Host"), "localhost");
    if (r.target == "/final" && !local) {
      ++same;
      EXPECT_EQ(r.Header("Authorization"), "Bearer secret");
      EXPECT_EQ(r.Header("Cookie"), "session=secret");
    } else if (r.target == "/final") {
      ++other;
      EXPECT_FALSE(r.HasHeader("Authorization")) << r.Header("Authorization");
      EXPECT_FALSE(r.HasHeader("Cookie"));
    } else if (r.Header("Authorization").starts_with("Basic")) {
      EXPECT_EQ(r.Header("Authorization"), "Basic " + base::Base64Encode("user:pw"));
    }
  }
  EXPECT_EQ(same, 1);
  EXPECT_EQ(other, 2);
  for (const auto& r : reqs) {
    if (r.target == "/final" && r.HasHeader("X-Other")) { EXPECT_EQ(r.Header("X-Other"), "kept"); }
  }
}

// ---- timeouts and cancellation ----

class StallTest : public ::testing::Test {
 protected:
  StallTest()
      : srv_([this](Conn& c, RawRequest& r) {
          if (r.target == "/headers-then-stall") {
            c.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nfirst bytes");
          }
          srv_.Stall(30s);
        }) {}
  TestServer srv_;
};

TEST_F(StallTest, Timeouts) {
  ClientOptions header_limit;
  header_limit.response_header_timeout = 200ms;
  auto r1 = Client(header_limit).Get(base::Background(), srv_.URL("/never"));
  ASSERT_FALSE(r1);
  EXPECT_TRUE(base::Is(r1.error(), kErrClientTimeout)) << r1.error().message();

  // The overall limit also bounds reading the body.
  ClientOptions overall;
  overall.timeout = 300ms;
  Client client(overall);
  auto r2 = client.Get(base::Background(), srv_.URL("/headers-then-stall"));
  ASSERT_TRUE(r2) << r2.error().message();
  auto body = r2->ReadBody();
  ASSERT_FALSE(body);
  EXPECT_TRUE(base::Is(body.error(), kErrClientTimeout)) << body.error().message();

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 200ms);
  auto r3 = Client().Get(ctx, srv_.URL("/never"));
  ASSERT_FALSE(r3);
  EXPECT_TRUE(base::Is(r3.error(), base::kErrDeadlineExceeded)) << r3.error().message();
  cancel();
}

TEST_F(StallTest, CancelBeforeAndDuringTheBody) {
  Client client;
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    auto resp = client.Get(ctx, srv_.URL("/never"));
    t.join();
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), base::kErrCanceled)) << resp.error().message();
  }
  {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    auto resp = client.Get(ctx, srv_.URL("/headers-then-stall"));
    ASSERT_TRUE(resp) << resp.error().message();
    char buf[64];
    auto n = resp->body().Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf, *n), "first bytes");
    std::thread t([c = cancel] {
      std::this_thread::sleep_for(100ms);
      c();
    });
    auto more = resp->body().Read(buf, sizeof buf);
    t.join();
    ASSERT_FALSE(more);
    EXPECT_TRUE(base::Is(more.error(), base::kErrCanceled)) << more.error().message();
    // The failure sticks.
    EXPECT_FALSE(resp->body().Read(buf, sizeof buf));
  }
}

// ---- per-request limits and the facts of transport failures ----

// A reader that sleeps before every read of a small body.
class SlowReader final : public base::Reader {
 public:
  SlowReader(int pieces, base::Duration pause) : left_(pieces), pause_(pause) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ == 0) return 0;
    std::this_thread::sleep_for(pause_);
    --left_;
    buf[0] = 'x';
    return 1;
  }

 private:
  int left_;
  base::Duration pause_;
};

TEST_F(StallTest, AnswerAndSendLimits) {
  // No answer: the limit runs from the sent request.
  ClientRequest get;
  get.url = srv_.URL("/never");
  get.answer_timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto r1 = Client().Do(base::Background(), get);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r1);
  EXPECT_TRUE(base::Is(r1.error(), kErrNoAnswer)) << r1.error().message();
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 3s);
  auto* f1 = base::As<TransportFailure>(r1.error());
  ASSERT_NE(f1, nullptr);
  EXPECT_EQ(f1->op, "read");
  EXPECT_TRUE(f1->timeout && f1->started);
  EXPECT_EQ(f1->limit, 300ms);

  // A peer that never takes the body: the send limit cuts the upload.
  ClientRequest put;
  put.method = "PUT";
  put.url = srv_.URL("/never");
  put.body = std::make_shared<PatternReader>(int64_t{1} << 30, nullptr);
  put.content_length = int64_t{1} << 30;
  put.send_timeout = 300ms;
  put.answer_timeout = 30s;
  auto r2 = Client().Do(base::Background(), put);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(base::Is(r2.error(), kErrSendStalled)) << r2.error().message();
  auto* f2 = base::As<TransportFailure>(r2.error());
  ASSERT_NE(f2, nullptr);
  EXPECT_EQ(f2->op, "write");
  EXPECT_TRUE(f2->timeout);
}

TEST(ClientTest, SlowBodyReaderIsNoSendStall) {
  // Time spent in the caller's reader never counts against the peer.
  TestServer srv([](Conn& c, RawRequest& r) { Answer(c, 200, c.ReadAllBody(r)); });
  ClientRequest put;
  put.method = "PUT";
  put.url = srv.URL("/slow");
  put.body = std::make_shared<SlowReader>(3, 250ms);
  put.send_timeout = 100ms;
  put.answer_timeout = 5s;
  auto resp = Client().Do(base::Background(), put);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(*resp->ReadBody(), "xxx");
}

TEST(ClientTest, TransportFailureFacts) {
  // A port nobody listens on.
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(probe, reinterpret_cast<sockaddr*>(&a), &len);
  int closed_port = ntohs(a.sin_port);
  close(probe);

  TestServer srv([](Conn& c, RawRequest& r) {
    if (r.target == "/cut") c.Write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    // "/nothing": closes without a word.
  });
  auto refused = Client().Get(base::Background(), fmt::format("http://127.0.0.1:{}/", closed_port));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Contains(refused.error().message(), "Connection refused")) << refused.error().message();
  auto* f = base::As<TransportFailure>(refused.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->op, "dial");
  EXPECT_FALSE(f->started || f->timeout);

  auto lookup = Client().Get(base::Background(), "http://no-such-host.invalid/");
  ASSERT_FALSE(lookup);
  f = base::As<TransportFailure>(lookup.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->op, "lookup");
  EXPECT_TRUE(f->not_found);

  auto nothing = Client().Get(base::Background(), srv.URL("/nothing"));
  ASSERT_FALSE(nothing);
  EXPECT_TRUE(base::Is(nothing.error(), base::kErrUnexpectedEOF)) << nothing.error().message();
  f = base::As<TransportFailure>(nothing.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->op, "read");
  EXPECT_TRUE(f->started);

  auto cut = Client().Get(base::Background(), srv.URL("/cut"));
  ASSERT_TRUE(cut) << cut.error().message();
  auto body = cut->ReadBody();
  ASSERT_FALSE(body);
  EXPECT_TRUE(base::Is(body.error(), base::kErrUnexpectedEOF)) << body.error().message();
}

// ---- the address guard ----

TEST(ClientGuardTest, RefusedAddressesAreNeverConnected) {
  static const base::Sentinel kPrivate{"resolves to a private or local address"};
  std::atomic<int> port{0};
  TestServer srv([&](Conn& c, RawRequest& r) {
    if (r.target == "/to-other") {
      return Answer(c, 302, "", fmt::format("Location: http://localhost:{}/final\r\n", port.load()));
    }
    Answer(c, 200, "ok");
  });
  port = srv.port();
  std::vector<std::pair<std::string, std::vector<std::string>>> seen;
  std::mutex mu;
  auto guard_for = [&](std::string allowed_host) {
    return [&, allowed_host](std::string_view host, const std::vector<std::string>& addrs) -> base::Status {
      std::lock_guard lock(mu);
      seen.emplace_back(std::string(host), addrs);
      if (host == allowed_host) return base::Ok();
      return base::Fail(base::Wrapf(kPrivate, "{}", host));
    };
  };

  ClientOptions refuse_all;
  refuse_all.address_guard = guard_for("none");
  auto r1 = Client(refuse_all).Get(base::Background(), srv.URL("/x"));
  ASSERT_FALSE(r1);
  EXPECT_TRUE(base::Is(r1.error(), kPrivate)) << r1.error().message();
  EXPECT_EQ(srv.accepted(), 0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, (std::vector<std::string>{"127.0.0.1"}));

  // An allowed first hop; a redirect to a refused host stops before dialling.
  ClientOptions allow_ip;
  allow_ip.address_guard = guard_for("127.0.0.1");
  allow_ip.redirects = RedirectMode::kCheck;
  Client client(allow_ip);
  auto ok = client.Get(base::Background(), srv.URL("/x"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok->ReadBody(), "ok");
  int before = srv.accepted();
  auto r2 = client.Get(base::Background(), srv.URL("/to-other"));
  ASSERT_FALSE(r2);
  EXPECT_TRUE(base::Is(r2.error(), kPrivate)) << r2.error().message();
  EXPECT_EQ(srv.accepted(), before + 1);
  EXPECT_EQ(seen.back().first, "localhost");
  EXPECT_FALSE(seen.back().second.empty());
}

// ---- TLS ----

// A one-answer-per-connection HTTPS server with a fresh self-signed
// certificate for IP:127.0.0.1 only.
class TLSServer {
 public:
  TLSServer() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tavmo test"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "IP:127.0.0.1");
    X509_add_ext(cert, san, -1);
    X509_EXTENSION_free(san);
    X509_sign(cert, key, EVP_sha256());

    ca_file_ = std::filesystem::temp_directory_path() / fmt::format("tavmo-client-test-{}.pem", getpid());
    FILE* f = fopen(ca_file_.c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(cert);
    EVP_PKEY_free(key);

    srv_ = std::make_unique<TestServer>([](Conn&, RawRequest&) {}, [this](int fd) { Serve(fd); });
  }
  ~TLSServer() {
    srv_.reset();
    SSL_CTX_free(ctx_);
    std::filesystem::remove(ca_file_);
  }
  std::string URL(std::string_view host = "127.0.0.1") const {
    return fmt::format("https://{}:{}/", host, srv_->port());
  }
  const std::filesystem::path& ca_file() const { return ca_file_; }

 private:
  void Serve(int fd) {
    // OpenSSL writes with plain write(2): a client that hung up must not end
    // the test process, and only this server's thread is spared, so the
    // client under test keeps SIGPIPE's default action.
    base::PipeSignalBlock quiet;
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string_view answer = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecret";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
  }

  SSL_CTX* ctx_ = nullptr;
  std::filesystem::path ca_file_;
  std::unique_ptr<TestServer> srv_;
};

TEST(ClientTLSTest, PeersAreVerified) {
  TLSServer srv;
  struct Case {
    std::string name;
    bool use_ca, skip_verify;
    std::string host;
    bool ok;
  };
  for (const auto& tc : std::vector<Case>{
           {"unknown issuer", false, false, "127.0.0.1", false},
           {"trusted issuer", true, false, "127.0.0.1", true},
           {"name not in certificate", true, false, "localhost", false},
           {"verification off", false, true, "localhost", true},
       }) {
    ClientOptions o;
    if (tc.use_ca) o.ca_file = srv.ca_file();
    o.insecure_skip_verify = tc.skip_verify;
    auto resp = Client(o).Get(base::Background(), srv.URL(tc.host));
    ASSERT_EQ(resp.has_value(), tc.ok) << tc.name << ": " << (resp ? "" : resp.error().message());
    if (resp) {
      EXPECT_EQ(*resp->ReadBody(), "secret") << tc.name;
    }
  }
}

TEST(ClientAddressTest, OriginAndRedaction) {
  struct Case {
    std::string url;
    std::optional<std::string> origin;
  };
  for (const auto& tc : std::vector<Case>{
           {"https://Example.COM/a?b", "https://example.com:443"},
           {"http://example.com", "http://example.com:80"},
           {"http://u:p@example.com:8080/x", "http://example.com:8080"},
           {"http://[::1]:81/", "http://[::1]:81"},
           {"ftp://example.com/", std::nullopt},
           {"/relative", std::nullopt},
       }) {
    EXPECT_EQ(OriginOf(tc.url), tc.origin) << tc.url;
  }
  EXPECT_EQ(RedactURL("https://user:secret@example.com/p"), "https://user:xxxxx@example.com/p");
  EXPECT_EQ(RedactURL("https://example.com/p"), "https://example.com/p");
  EXPECT_FALSE(base::Contains(RedactURL("ht!tp://user:secret@exa mple/"), "secret"));
}

TEST(ClientTLSTest, SilentPeerIsAHandshakeTimeout) {
  TestServer srv(nullptr, [](int fd) {
    std::this_thread::sleep_for(1500ms);
    close(fd);
  });
  ClientOptions o;
  o.connect_timeout = 300ms;
  auto resp = Client(o).Get(base::Background(), fmt::format("https://127.0.0.1:{}/", srv.port()));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Contains(resp.error().message(), "TLS handshake timeout")) << resp.error().message();
  auto* f = base::As<TransportFailure>(resp.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->op, "tls");
  EXPECT_TRUE(f->timeout);
  EXPECT_FALSE(f->started);
}

}  // namespace
}  // namespace tavmo::http
