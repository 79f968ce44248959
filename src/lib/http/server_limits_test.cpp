// The server under clients that break the rules: oversized and malformed
// headers and bodies, stalled and slow bodies, clients that never read,
// shutdown with handlers that ignore their context.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <future>
#include <thread>

#include "lib/http/parser.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/http/testclient_test.h"

namespace tavmo::http {
namespace {

using testing::RawConn;
using namespace std::chrono_literals;

std::unique_ptr<Server> StartLimits(Handler h, ServerOptions o = {}) {
  o.handler = std::move(h);
  auto s = Server::Listen(std::move(o));
  EXPECT_TRUE(s) << s.error().message();
  (*s)->Start();
  return std::move(*s);
}

// A connection whose reads give up after 20 s instead of hanging the test.
struct TimedConn : RawConn {
  explicit TimedConn(int port) : RawConn(port) {
    timeval tv{20, 0};
    ::setsockopt(fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
};

template <class F>
bool Within(F f, std::chrono::milliseconds limit = 20s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

Router EchoRouter() {
  Router rt;
  rt.Get("/x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  rt.Post("/ignore", [](ResponseWriter& w, Request&) { (void)w.Write("ignored"); });
  rt.Post("/small", [](ResponseWriter& w, Request& r) {
    if (r.content_length > 1000) w.WriteHeader(413);
  });
  rt.Post("/echo", [](ResponseWriter& w, Request& r) {
    std::string body;
    char buf[4096];
    while (true) {
      auto n = r.Body().Read(buf, sizeof buf);
      if (!n) {
        w.WriteHeader(422);
        (void)w.Write(n.error().message());
        return;
      }
      if (*n == 0) break;
      body.append(buf, *n);
    }
    (void)w.Write(body);
  });
  return rt;
}

// Malformed framing gets 400 (or 431/414) with Date and the connection
// closes; nothing escapes as an exception.
TEST(ServerLimits, MalformedRequestsAnswerAndClose) {
  auto srv = StartLimits(EchoRouter());
  const std::string post = "POST /echo HTTP/1.1\r\nHost: t\r\n";
  struct Case {
    std::string name, request;
    int status;
  };
  const Case cases[] = {
      {"64 KiB field", "GET /x HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(64 << 10, 'a') + "\r\n\r\n", 431},
      {"64 KiB host", "GET /x HTTP/1.1\r\nHost: " + std::string(70 << 10, 'h') + "\r\n\r\n", 431},
      {"64 KiB forwarded-for",
       "GET /x HTTP/1.1\r\nHost: t\r\nX-Forwarded-For: " + std::string(66 << 10, '1') + "\r\n\r\n", 431},
      {"header block over the limit",
       [] {
         std::string s = "GET /x HTTP/1.1\r\nHost: t\r\n";
         for (int i = 0; i < 1100; i++) s += "X-" + std::to_string(i) + ": " + std::string(1000, 'v') + "\r\n";
         return s + "\r\n";
       }(),
       431},
      {"bare LF end", "GET /x HTTP/1.1\r\nHost: t\n\n", 400},
      {"obs-fold", "GET /x HTTP/1.1\r\nHost: t\r\nX-A: 1\r\n\t2\r\n\r\n", 400},
      {"content-length overflow", post + "Content-Length: 9223372036854775808\r\n\r\n", 400},
      {"bad host", "GET /x HTTP/1.1\r\nHost: a b/c@d\r\n\r\n", 400},
      {"userinfo", "GET http://u@t/x HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"NUL escape", "GET /x%00 HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"bad chunk size", post + "Transfer-Encoding: chunked\r\n\r\nxyz\r\nabc\r\n0\r\n\r\n", 400},
      {"no CRLF after chunk", post + "Transfer-Encoding: chunked\r\n\r\n3\r\nabcde\r\n0\r\n\r\n", 400},
      {"content-length trailer", post + "Transfer-Encoding: chunked\r\n\r\n0\r\nContent-Length: 4\r\n\r\n", 400},
      {"bad chunk, handler ignores body",
       "POST /ignore HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nxyz\r\n", 400},
  };
  for (const auto& c : cases) {
    TimedConn k(srv->Port());
    ASSERT_TRUE(k.Send(c.request)) << c.name;
    auto r = k.Read();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_FALSE(r->header.Get("Date").empty()) << c.name;
    EXPECT_EQ(r->header.Get("Connection"), "close") << c.name;
    EXPECT_TRUE(k.AtEOF()) << c.name;
  }
  TimedConn ok(srv->Port());
  ASSERT_TRUE(ok.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = ok.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "x");
}

// An endless chunk extension or trailer neither grows the server nor
// holds it: the connection ends with 400 once the line cap is passed.
TEST(ServerLimits, EndlessChunkExtensionAndTrailerAreCut) {
  auto srv = StartLimits(EchoRouter());
  for (std::string start : {"1;x=", "0\r\nX-Trailer: "}) {
    TimedConn k(srv->Port());
    ASSERT_TRUE(k.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + start));
    std::string filler(64 << 10, 'a');
    bool refused = false;
    for (int i = 0; i < 256 && !refused; i++) refused = !k.Send(filler);  // up to 16 MiB
    auto r = k.Read();
    if (r) {
      EXPECT_EQ(r->status, 400);  // the server's verdict replaces the handler's answer
    }
    EXPECT_TRUE(refused || k.AtEOF());
  }
}

// A body that never arrives: a handler that does not read it is answered
// and the connection closed at once (only buffered bytes are drained); a
// handler reading it gets an error after the body timeout, and a body that
// trickles below the minimum rate fails too.
TEST(ServerLimits, StalledAndSlowBodies) {
  ServerOptions o;
  o.body_read_timeout = 300ms;
  o.min_body_rate = 1000;
  o.body_rate_grace = 300ms;
  o.max_workers = 2;
  auto srv = StartLimits(EchoRouter(), o);
  std::vector<std::unique_ptr<TimedConn>> stalled;
  for (int i = 0; i < 64; i++) {
    stalled.push_back(std::make_unique<TimedConn>(srv->Port()));
    ASSERT_TRUE(stalled.back()->Send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n"));
  }
  // Their bodies are waited for without a worker: two workers still serve
  // everyone else at once.
  TimedConn other(srv->Port());
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(other.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto x = other.Read();
  ASSERT_TRUE(x);
  EXPECT_EQ(x->body, "x");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 250ms);
  // Past the body's time the handler runs with the body refused.
  for (auto& k : stalled) {
    auto r = k->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ignored");
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_TRUE(k->AtEOF());
  }

  TimedConn reader(srv->Port());
  ASSERT_TRUE(reader.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
  auto r = reader.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  EXPECT_NE(r->body.find("too slow"), std::string::npos) << r->body;

  // One byte every 100 ms: each read is within the progress timeout, but
  // the rate (10 B/s) is far below the minimum.
  TimedConn slow(srv->Port());
  ASSERT_TRUE(slow.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n"));
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    for (int i = 0; i < 1000 && !stop; i++) {
      if (!slow.Send("z")) return;
      std::this_thread::sleep_for(100ms);
    }
  });
  r = slow.Read();
  stop = true;
  drip.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 422);
  EXPECT_NE(r->body.find("too slow"), std::string::npos) << r->body;
}

// A declared body longer than what is read before the handler runs goes
// to the handler at once: one that refuses it by its length answers while
// the client still holds the rest back.
TEST(ServerLimits, LongDeclaredBodyRefusedByLengthAtOnce) {
  auto srv = StartLimits(EchoRouter());
  RawConn c(srv->Port());
  timeval tv{5, 0};
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ASSERT_TRUE(c.Send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 10485760\r\n\r\n" + std::string(1024, ' ')));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
}

// A client refused by its length may go on sending well past what a
// keep-alive drain takes before it looks at the answer: the connection
// keeps dropping what it sends for a moment instead of resetting, so the
// sends succeed and the answer is still there to read.
TEST(ServerLimits, ARefusedSenderKeepsSendingAndStillReadsTheAnswer) {
  auto srv = StartLimits(EchoRouter());
  TimedConn c(srv->Port());
  ASSERT_TRUE(c.Send("POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 10485760\r\n\r\n" + std::string(1024, ' ')));
  std::string chunk(64 * 1024, 'b');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(c.Send(chunk)) << "send " << i << " failed: the connection was reset";
  auto r = c.Read();
  ASSERT_TRUE(r) << "the answer was lost";
  EXPECT_EQ(r->status, 413);
}

// One address holds at most its share of the connections: at its cap its
// oldest connection that has sent nothing makes room, else the new one is
// refused.
TEST(ServerLimits, OneAddressCannotFillTheServer) {
  base::CapturedLog log;
  ServerOptions o;
  o.max_connections = 8;
  o.max_connections_per_address = 3;
  o.logger = log.TextLogger();
  auto srv = StartLimits(EchoRouter(), o);
  std::vector<std::unique_ptr<TimedConn>> silent;
  for (int i = 0; i < 20; i++) silent.push_back(std::make_unique<TimedConn>(srv->Port()));
  EXPECT_TRUE(Within([&] { return srv->ActiveConnections() == 3; }));
  // The oldest went first; the newest are open.
  EXPECT_TRUE(silent[0]->AtEOF());
  for (size_t i = 17; i < 20; i++) {
    ASSERT_TRUE(silent[i]->Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n")) << i;
    auto r = silent[i]->Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->body, "x");
  }
  // Three that are busy sending a header: the next one from the address is refused.
  for (size_t i = 17; i < 20; i++) ASSERT_TRUE(silent[i]->Send("GET /x HTTP/1.1\r\n"));
  TimedConn refused(srv->Port());
  EXPECT_TRUE(refused.AtEOF());
  EXPECT_TRUE(Within([&] {
    return log.Text().find("connection refused at the per-address connection limit") != std::string::npos;
  }));
}

// A handler's Content-Length is used only when it is a plain number, and
// an answer never carries both framings.
TEST(ServerLimits, HandlerContentLengthIsStrict) {
  Router rt;
  rt.Get("/cl", [](ResponseWriter& w, Request& r) {
    w.Header().Set("Content-Length", r.QueryValue("v"));
    w.Header().Set("Transfer-Encoding", "chunked");
    (void)w.Write(std::string(r.QueryValue("big") == "1" ? 10000 : 5, 'b'));
  });
  auto srv = StartLimits(rt);
  for (std::string v : {"-1", "10abc", "1%2C1", "5"}) {
    for (std::string big : {"0", "1"}) {
      if (v == "5" && big == "1") continue;  // a short answer: cut, as ShortAnswerClosesConnection shows
      TimedConn k(srv->Port());
      ASSERT_TRUE(k.Send("GET /cl?v=" + v + "&big=" + big + " HTTP/1.1\r\nHost: t\r\n\r\n"));
      auto r = k.Read();
      ASSERT_TRUE(r) << v;
      bool has_cl = r->header.Has("Content-Length"), has_te = r->header.Has("Transfer-Encoding");
      EXPECT_FALSE(has_cl && has_te) << v;
      if (has_cl) {
        EXPECT_GE(ParseContentLength(r->header.Get("Content-Length")), 0) << v;
      }
      if (v == "5" && big == "0") {
        EXPECT_EQ(r->body, "bbbbb");
      }
    }
  }
}

// Every Connection field counts.
TEST(ServerLimits, EveryConnectionFieldIsRead) {
  auto srv = StartLimits(EchoRouter());
  TimedConn k(srv->Port());
  ASSERT_TRUE(k.Send("GET /x HTTP/1.1\r\nHost: t\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n"));
  auto r = k.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(k.AtEOF());
}

// A body reader kept by a background task fails once the handler has
// returned; the next request on the connection is unaffected.
TEST(ServerLimits, BodyReaderEndsWithItsRequest) {
  std::promise<std::shared_ptr<base::Reader>> kept;
  bool first = true;
  Router rt;
  rt.Post("/keep", [&](ResponseWriter& w, Request& r) {
    if (first) kept.set_value(r.BodyPtr());
    first = false;
    (void)w.Write("kept");
  });
  rt.Get("/x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  auto srv = StartLimits(rt);
  TimedConn k(srv->Port());
  ASSERT_TRUE(k.Send("POST /keep HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"));
  ASSERT_TRUE(k.Read());
  auto reader = kept.get_future().get();
  ASSERT_TRUE(k.Send("POST /keep HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\ndef"));
  char buf[8];
  auto n = reader->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  auto r = k.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "kept");
  ASSERT_TRUE(k.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  r = k.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "x");
}

// Clients that never read: a large answer's write stops making progress
// and the connection is cut after the write timeout, freeing the worker;
// pipelining non-readers are cut the same way.
TEST(ServerLimits, NonReadingClientsAreCut) {
  std::atomic<int> failed_writes{0};
  Router rt;
  rt.Get("/big", [&](ResponseWriter& w, Request&) {
    std::string chunk(256 << 10, 'z');
    for (int i = 0; i < 4096; i++)
      if (!w.Write(chunk)) {
        failed_writes++;
        return;
      }
  });
  rt.Get("/x", [](ResponseWriter& w, Request&) { (void)w.Write(std::string(2000, 'x')); });
  rt.Get("/mid", [](ResponseWriter& w, Request&) { (void)w.Write(std::string(64 << 10, 'm')); });
  ServerOptions o;
  o.write_timeout = 300ms;
  auto srv = StartLimits(rt, o);
  {
    std::vector<std::unique_ptr<TimedConn>> cs;
    for (int i = 0; i < 4; i++) {
      cs.push_back(std::make_unique<TimedConn>(srv->Port()));
      int small = 4096;
      ::setsockopt(cs.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      ASSERT_TRUE(cs.back()->Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
    }
    EXPECT_TRUE(Within([&] { return failed_writes == 4; }));
    EXPECT_TRUE(Within([&] { return srv->ActiveConnections() == 0; }));
  }
  {
    std::vector<std::unique_ptr<TimedConn>> cs;
    std::string pipeline;
    // 200 answers of 64 KiB: more than the socket buffers hold.
    for (int i = 0; i < 200; i++) pipeline += "GET /mid HTTP/1.1\r\nHost: t\r\n\r\n";
    for (int i = 0; i < 20; i++) {
      cs.push_back(std::make_unique<TimedConn>(srv->Port()));
      int small = 4096;
      ::setsockopt(cs.back()->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      ::send(cs.back()->fd(), pipeline.data(), pipeline.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    EXPECT_TRUE(Within([&] { return srv->ActiveConnections() == 0; }));
  }
  TimedConn ok(srv->Port());
  ASSERT_TRUE(ok.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_TRUE(ok.Read());
}

// The write deadline covers a write while it waits for the client, not the
// handler's work after it: a slow handler between two writes is not cut.
TEST(ServerLimits, WriteDeadlineEndsWithItsWrite) {
  Router rt;
  rt.Get("/pause", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", std::to_string((4 << 20) + 3));
    if (!w.Write(std::string(4 << 20, 'p'))) return;
    std::this_thread::sleep_for(1500ms);
    (void)w.Write("end");
  });
  ServerOptions o;
  o.write_timeout = 500ms;
  auto srv = StartLimits(rt, o);
  TimedConn c(srv->Port());
  ASSERT_TRUE(c.Send("GET /pause HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Not read at first: the answer outgrows the socket buffers and waits.
  std::this_thread::sleep_for(100ms);
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), size_t{(4 << 20) + 3});
  EXPECT_TRUE(r->body.ends_with("pend"));
}

// At the connection cap an idle keep-alive connection makes room; when
// none is idle the new connection is refused at once.
TEST(ServerLimits, ConnectionCapEvictsIdleOrRefuses) {
  base::CapturedLog log;
  ServerOptions o;
  o.max_connections = 2;
  o.logger = log.TextLogger();
  auto srv = StartLimits(EchoRouter(), o);
  TimedConn a(srv->Port()), b(srv->Port());
  ASSERT_TRUE(a.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n") && a.Read());
  ASSERT_TRUE(b.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n") && b.Read());
  // An answered connection counts as idle once its worker has handed it
  // back to its loop, a moment after the answer: until then the new one
  // may be refused, so it tries again.
  std::unique_ptr<TimedConn> c;
  std::optional<testing::RawResponse> r;
  ASSERT_TRUE(Within([&] {
    c = std::make_unique<TimedConn>(srv->Port());
    r = c->Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n") ? c->Read() : std::nullopt;
    return r.has_value();
  }));
  EXPECT_EQ(r->body, "x");
  EXPECT_TRUE(Within([&] { return srv->ActiveConnections() == 2; }));  // one of a, b made room
  a.Close();
  b.Close();
  c->Close();
  EXPECT_TRUE(Within([&] { return srv->ActiveConnections() == 0; }));
  // Now two connections with a header begun (not idle): the next is refused.
  TimedConn d(srv->Port()), e(srv->Port());
  ASSERT_TRUE(d.Send("GET /x HTTP/1.1\r\n") && e.Send("GET /x HTTP/1.1\r\n"));
  EXPECT_TRUE(Within([&] { return srv->ActiveConnections() == 2; }));
  TimedConn f(srv->Port());
  EXPECT_TRUE(f.AtEOF());
  EXPECT_TRUE(Within([&] { return log.Text().find("connection refused at the connection limit") != std::string::npos; }));
}

// Out of descriptors, a failed accept is logged and retried: once
// descriptors are free again, the waiting connections are served.
TEST(ServerLimits, AcceptFailureIsLoggedAndRetried) {
  base::CapturedLog log;
  ServerOptions o;
  o.max_connections = 1000;  // the cap must not be what stops accepting
  o.logger = log.TextLogger();
  auto srv = StartLimits(EchoRouter(), o);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  // A few descriptors left, shared by the clients and the server.
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest + 6);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<std::unique_ptr<TimedConn>> conns;
  for (int i = 0; i < 12; i++) {
    auto c = std::make_unique<TimedConn>(srv->Port());
    if (!c->ok()) break;
    conns.push_back(std::move(c));
  }
  bool logged = Within([&] { return log.Text().find("http server: accept failed") != std::string::npos; }, 10s);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(logged) << log.Text();
  ASSERT_FALSE(conns.empty());
  for (auto& c : conns) {
    ASSERT_TRUE(c->Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "x");
  }
}

// Shutdown keeps its deadline although a handler ignores its context; the
// request contexts are cancelled then even when the base context never is.
TEST(ServerLimits, ShutdownKeepsItsDeadline) {
  std::atomic<int> entered{0};
  std::promise<bool> cancelled;
  std::atomic<bool> release{false};
  Router rt;
  rt.Get("/stuck", [&](ResponseWriter&, Request&) {
    entered++;
    for (int i = 0; i < 2000 && !release; i++) std::this_thread::sleep_for(10ms);
  });
  rt.Get("/wait", [&](ResponseWriter&, Request& r) {
    entered++;
    cancelled.set_value(r.Context().WaitFor(base::seconds(60)));
  });
  base::CapturedLog log;
  ServerOptions o;
  o.base_context = base::WithoutCancel(base::Background());
  o.logger = log.TextLogger();
  auto srv = StartLimits(rt, o);
  TimedConn s(srv->Port()), w(srv->Port());
  ASSERT_TRUE(s.Send("GET /stuck HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(w.Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(Within([&] { return entered == 2; }));
  auto t0 = std::chrono::steady_clock::now();
  auto st = srv->Shutdown(base::milliseconds(200));
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(st);
  EXPECT_LT(took, 10s);  // the stuck handler would hold it 20 s
  auto c = cancelled.get_future();
  ASSERT_EQ(c.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(c.get());
  EXPECT_NE(log.Text().find("abandoning handlers that did not return"), std::string::npos) << log.Text();
  // Both in-flight connections are counted as cut, although they close at once.
  EXPECT_NE(log.Text().find("msg=\"http server: connections cut at shutdown\" connections=2"), std::string::npos)
      << log.Text();
  EXPECT_TRUE(s.AtEOF());
  release = true;
  srv.reset();  // the abandoned handler may still run; the server state outlives it
  std::this_thread::sleep_for(100ms);
}

}  // namespace
}  // namespace tavmo::http
