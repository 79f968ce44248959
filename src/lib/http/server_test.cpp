#include "lib/http/server.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "lib/http/router.h"
#include "lib/http/testclient_test.h"

namespace tavmo::http {
namespace {

using testing::RawConn;

std::unique_ptr<Server> Start(Handler h, ServerOptions o = {}) {
  o.handler = std::move(h);
  auto s = Server::Listen(std::move(o));
  EXPECT_TRUE(s) << s.error().message();
  (*s)->Start();
  return std::move(*s);
}

int64_t RSSBytes() {
  std::ifstream f("/proc/self/statm");
  int64_t size = 0, rss = 0;
  f >> size >> rss;
  return rss * sysconf(_SC_PAGESIZE);
}

TEST(Server, KeepAliveFramingHeadAndSniffing) {
  Router rt;
  rt.Get("/small", [](ResponseWriter& w, Request&) { (void)w.Write("<html><body>hi</body></html>"); });
  rt.Get("/big", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/octet-stream");
    for (int i = 0; i < 10; i++) (void)w.Write(std::string(1000, 'a' + i));
  });
  rt.Get("/sized", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "10000");
    (void)w.Write(std::string(10000, 'x'));
  });
  rt.Get("/empty", [](ResponseWriter& w, Request&) { w.WriteHeader(204); });
  rt.Head("/small", [](ResponseWriter& w, Request&) { (void)w.Write("<html>hi</html>"); });
  rt.Get("/echo", [](ResponseWriter& w, Request& r) {
    (void)w.Write(r.method + " " + r.url.path + " q=" + r.QueryValue("q") + " host=" + r.host +
                  " remote=" + (r.remote_addr.starts_with("127.0.0.1:") ? "ok" : r.remote_addr));
  });
  rt.Get("/twice", [](ResponseWriter& w, Request&) {
    w.WriteHeader(202);
    w.WriteHeader(500);  // ignored: one final status only
    w.Header().Set("X-Late", "1");
    (void)w.Write("x");
  });
  auto srv = Start(rt);
  RawConn c(srv->Port());
  ASSERT_TRUE(c.ok());

  ASSERT_TRUE(c.Send("GET /small HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r->header.Get("Content-Length"), "28");
  EXPECT_TRUE(r->header.Has("Date"));

  // The same connection: answers beyond the first buffer go chunked.
  ASSERT_TRUE(c.Send("GET /big HTTP/1.1\r\nHost: t\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->body.size(), 10000u);
  EXPECT_EQ(r->body.substr(9000, 3), "jjj");

  ASSERT_TRUE(c.Send("GET /sized HTTP/1.1\r\nHost: t\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->body.size(), 10000u);

  ASSERT_TRUE(c.Send("HEAD /small HTTP/1.1\r\nHost: t\r\n\r\nGET /empty HTTP/1.1\r\nHost: t\r\n\r\n"));
  r = c.Read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("Content-Length"), "15");
  r = c.Read();  // pipelined: a HEAD body would corrupt this one
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_FALSE(r->header.Has("Content-Length"));

  ASSERT_TRUE(c.Send("GET /echo?q=a%20b HTTP/1.1\r\nHost: example.org\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /echo q=a b host=example.org remote=ok");

  ASSERT_TRUE(c.Send("GET /twice HTTP/1.1\r\nHost: t\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 202);

  ASSERT_TRUE(c.Send("GET /small HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(c.AtEOF());

  RawConn bad(srv->Port());
  ASSERT_TRUE(bad.Send("GET /small HTTP/1.1\r\n\r\n"));  // no Host
  r = bad.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  RawConn huge(srv->Port());
  std::string big_header = "GET /small HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n";
  huge.Send(big_header);
  r = huge.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
}

// Framing a proxy in front could read differently is refused and the
// connection closed, so no leftover bytes are taken for another request.
TEST(Server, AmbiguousFramingRefused) {
  std::atomic<int> served{0};
  auto srv = Start([&](ResponseWriter& w, Request&) {
    served++;
    (void)w.Write("ok");
  });
  const char* cases[] = {
      "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n5\r\nGET /\r\n0\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
      "POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "GET /a HTTP/1.1\r\nHost: t\r\nHost: u\r\n\r\n",
  };
  for (const char* req : cases) {
    SCOPED_TRACE(req);
    RawConn c(srv->Port());
    ASSERT_TRUE(c.Send(req));
    auto r = c.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.AtEOF());
  }
  EXPECT_EQ(served, 0);

  RawConn ok(srv->Port());
  ASSERT_TRUE(ok.Send("POST /a HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: Chunked\r\n\r\n0\r\n\r\n"));
  auto r = ok.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// An answer shorter than its declared Content-Length ends the connection,
// so the next answer is never read as the rest of its body.
TEST(Server, ShortAnswerClosesConnection) {
  Router rt;
  rt.Get("/short", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Length", "100");
    (void)w.Write("short");
  });
  rt.Get("/big", [](ResponseWriter& w, Request&) { (void)w.Write(std::string(300, 'b')); });
  auto srv = Start(rt);
  for (const char* path : {"/short", "/big"}) {
    SCOPED_TRACE(path);
    RawConn c(srv->Port());
    ASSERT_TRUE(c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: t\r\n\r\nGET /big HTTP/1.1\r\nHost: t\r\n\r\n", path)));
    auto r = c.Read();
    if (std::string_view(path) == "/big") {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, std::string(300, 'b'));
      continue;
    }
    // The stream ends inside the declared body instead of going on with
    // the second answer.
    EXPECT_FALSE(r) << r->body;
  }
}

TEST(Server, InformationalAnswerKeepsHeaderBlockWhole) {
  auto srv = Start([](ResponseWriter& w, Request&) {
    w.Header().Set("Link", "</a.css>; rel=preload\r\nX-Injected: 1");
    w.WriteHeader(103);
    w.Header().Del("Link");
    (void)w.Write("done");
  });
  RawConn c(srv->Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 103);
  EXPECT_FALSE(r->header.Has("X-Injected"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "done");
}

TEST(Server, StreamedBodiesAndContinue) {
  Router rt;
  rt.Post("/count", [](ResponseWriter& w, Request& r) {
    std::string all;
    char buf[1000];
    while (true) {
      auto n = r.Body().Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      all.append(buf, *n);
    }
    (void)w.Write(std::to_string(r.content_length) + ":" + all);
  });
  rt.Post("/ignore", [](ResponseWriter& w, Request&) { (void)w.Write("no"); });
  auto srv = Start(rt);

  RawConn c(srv->Port());
  ASSERT_TRUE(c.Send("POST /count HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "-1:hello world");

  // A body within the prefetch size is asked for (100 Continue) and read
  // before the handler runs.
  ASSERT_TRUE(c.Send("POST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 100);
  ASSERT_TRUE(c.Send("abc"));
  r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "3:abc");

  // A longer one only once the handler reads it: a handler that never
  // reads gets no 100, and the connection closes after.
  RawConn d(srv->Port());
  ASSERT_TRUE(d.Send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\nExpect: 100-continue\r\n\r\n"));
  r = d.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header.Get("Connection"), "close");

  // An unread small body is drained and the connection kept.
  RawConn e(srv->Port());
  ASSERT_TRUE(e.Send("POST /ignore HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhelloPOST /count HTTP/1.1\r\nHost: t\r\nContent-Length: 2\r\n\r\nok"));
  r = e.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "no");
  r = e.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "2:ok");
}

TEST(Server, ContextEndsWhenClientLeavesAndAbortCutsAnswer) {
  std::promise<bool> seen;
  Router rt;
  rt.Get("/wait", [&](ResponseWriter& w, Request& r) {
    bool done = r.Context().WaitFor(base::seconds(20));
    seen.set_value(done);
  });
  rt.Get("/abort", [](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "text/plain");
    (void)w.Write(std::string(8000, 'a'));
    (void)Flush(w);
    AbortConnection(w);
  });
  // A context kept past the handler ends with its request, on a kept connection too.
  std::promise<base::Context> kept;
  rt.Get("/keep", [&](ResponseWriter& w, Request& r) {
    kept.set_value(r.Context());
    (void)w.Write("kept");
  });
  auto srv = Start(rt);
  {
    RawConn k(srv->Port());
    ASSERT_TRUE(k.Send("GET /keep HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = k.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "kept");
    EXPECT_TRUE(kept.get_future().get().WaitFor(base::seconds(10)));
  }
  {
    RawConn c(srv->Port());
    ASSERT_TRUE(c.Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto fut = seen.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(fut.get());

  RawConn a(srv->Port());
  ASSERT_TRUE(a.Send("GET /abort HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_FALSE(a.Read());  // chunked answer without its last chunk
}

TEST(Server, HeaderTimeoutConnectionCapAndGracefulShutdown) {
  std::promise<void> entered;
  std::promise<void> release;
  auto release_f = release.get_future().share();
  Router rt;
  rt.Get("/slow", [&](ResponseWriter& w, Request&) {
    entered.set_value();
    release_f.wait();
    (void)w.Write("done");
  });
  rt.Get("/fast", [](ResponseWriter& w, Request&) { (void)w.Write("fast"); });
  ServerOptions o;
  o.read_header_timeout = base::milliseconds(300);
  o.max_connections = 3;
  auto srv = Start(rt, o);

  RawConn partial(srv->Port());
  ASSERT_TRUE(partial.Send("GET /fast HTTP/1.1\r\nHo"));
  EXPECT_TRUE(partial.AtEOF());  // closed once the header limit ran out

  RawConn slow(srv->Port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\n"));
  entered.get_future().wait();
  RawConn idle(srv->Port());
  ASSERT_TRUE(idle.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(idle.Read());

  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    release.set_value();
  });
  auto st = srv->Shutdown(base::seconds(5));
  releaser.join();
  EXPECT_TRUE(st);
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(idle.AtEOF());
  RawConn late(srv->Port());
  EXPECT_FALSE(late.ok() && late.Send("GET /fast HTTP/1.1\r\nHost: t\r\n\r\n") && late.Read());
}

// At the cap with no connection idle, a new one is refused; once one
// closes, the next is served, and the busy ones go on unharmed.
TEST(Server, ConnectionCapRefusesUntilOneCloses) {
  Router rt;
  rt.Get("/x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  ServerOptions o;
  o.max_connections = 2;
  auto srv = Start(rt, o);
  auto c1 = std::make_unique<RawConn>(srv->Port());
  RawConn c2(srv->Port());
  // A header begun (sent, whether read yet or not) is never closed to make room.
  ASSERT_TRUE(c1->Send("GET /x HTTP/1.1\r\n") && c2.Send("GET /x HTTP/1.1\r\n"));
  ASSERT_TRUE(testing::Eventually([&] { return srv->ActiveConnections() == 2; }));
  RawConn c3(srv->Port());
  EXPECT_TRUE(c3.AtEOF());
  c1.reset();
  ASSERT_TRUE(testing::Eventually([&] { return srv->ActiveConnections() == 1; }));
  RawConn c4(srv->Port());
  ASSERT_TRUE(c4.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = c4.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "x");
  ASSERT_TRUE(c2.Send("Host: t\r\n\r\n"));
  auto r2 = c2.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "x");
}

// On a reused connection the worker that answered reads the next request
// itself for a moment before handing the connection back; every way the
// next request can arrive must behave as on a fresh read.
TEST(Server, NextRequestOnReusedConnection) {
  Router rt;
  rt.Get("/x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  rt.Post("/echo", [](ResponseWriter& w, Request& r) {
    std::string body;
    char buf[64];
    while (true) {
      auto n = r.Body().Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    (void)w.Write(body);
  });
  auto srv = Start(rt);
  const std::string get = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";
  RawConn c(srv->Port());
  auto body = [&] {
    auto r = c.Read();
    return r ? r->body : std::string("<no answer>");
  };
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(c.Send(get));
    ASSERT_EQ(body(), "x");
  }
  // A header split across writes, the gap inside and beyond the wait.
  for (int gap_ms : {0, 1, 20, 300}) {
    ASSERT_TRUE(c.Send("GET /x HTTP/1.1\r\nHo"));
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    ASSERT_TRUE(c.Send("st: t\r\n\r\n"));
    EXPECT_EQ(body(), "x") << "gap " << gap_ms << " ms";
  }
  // Pipelined behind sized and chunked bodies.
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" + get +
                     "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" +
                     get));
  EXPECT_EQ(body(), "hello");
  EXPECT_EQ(body(), "x");
  EXPECT_EQ(body(), "abc");
  EXPECT_EQ(body(), "x");
  // A malformed request after a good one gets 400 and the connection ends.
  ASSERT_TRUE(c.Send(get + "NOT HTTP AT ALL\r\n\r\n"));
  EXPECT_EQ(body(), "x");
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(c.AtEOF());

  // An oversized header on a reused connection.
  RawConn big(srv->Port());
  for (int i = 0; i < 2; i++) ASSERT_TRUE(big.Send(get) && big.Read());
  big.Send("GET /x HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n");
  r = big.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);

  // The client leaving while the worker waits.
  {
    RawConn gone(srv->Port());
    for (int i = 0; i < 2; i++) ASSERT_TRUE(gone.Send(get) && gone.Read());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(srv->ActiveConnections(), 0u);

  // More busy connections than workers allowed to wait: all served.
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  for (int i = 0; i < 48; i++) {
    clients.emplace_back([&] {
      RawConn k(srv->Port());
      for (int j = 0; j < 30; j++) {
        if (!k.Send(get)) return;
        auto a = k.Read();
        if (!a || a->body != "x") return;
      }
      good++;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good.load(), 48);

  // Shutdown right after an answer: the connection is idle, not in flight.
  RawConn last(srv->Port());
  for (int i = 0; i < 3; i++) ASSERT_TRUE(last.Send(get) && last.Read());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv->Shutdown(base::seconds(5)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_TRUE(last.AtEOF());
}

// A shutdown that runs out of time cuts what is in flight: a handler
// waiting on its context, one blocked reading a body, and a connection
// whose worker may be waiting for its next request.
TEST(Server, ShutdownDeadlineCutsInFlight) {
  std::promise<bool> waited;
  std::promise<bool> read_failed;
  std::atomic<int> entered{0};
  Router rt;
  rt.Get("/x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  rt.Get("/block", [&](ResponseWriter&, Request& r) {
    entered++;
    waited.set_value(r.Context().WaitFor(base::seconds(20)));
  });
  rt.Post("/body", [&](ResponseWriter&, Request& r) {
    entered++;
    char buf[256];
    while (true) {
      auto n = r.Body().Read(buf, sizeof buf);
      if (!n || *n == 0) {
        read_failed.set_value(!n);
        return;
      }
    }
  });
  auto srv = Start(rt);
  RawConn reused(srv->Port()), block(srv->Port()), body(srv->Port());
  for (int i = 0; i < 3; i++) ASSERT_TRUE(reused.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n") && reused.Read());
  ASSERT_TRUE(block.Send("GET /block HTTP/1.1\r\nHost: t\r\n\r\n"));
  // More than the server reads before the handler runs, so the handler
  // waits in a body read.
  ASSERT_TRUE(body.Send("POST /body HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000\r\n\r\n" +
                        std::string(70000, 'b')));
  for (int i = 0; i < 200 && entered < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(entered.load(), 2);

  auto t0 = std::chrono::steady_clock::now();
  auto st = srv->Shutdown(base::milliseconds(200));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrDeadlineExceeded));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  auto w = waited.get_future();
  ASSERT_EQ(w.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(w.get());
  auto rf = read_failed.get_future();
  ASSERT_EQ(rf.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(rf.get());
  EXPECT_TRUE(reused.AtEOF());
  EXPECT_TRUE(block.AtEOF());
  EXPECT_TRUE(body.AtEOF());
}

// 2 GiB each way through one connection, generated and checked on the fly.
TEST(Server, GigabytesStreamWithFlatMemory) {
  constexpr int64_t kTotal = int64_t{2} << 30;
  constexpr size_t kChunk = 256 * 1024;
  std::string chunk(kChunk, '\0');
  for (size_t i = 0; i < kChunk; i++) chunk[i] = static_cast<char>('a' + i % 26);

  Router rt;
  rt.Put("/up", [&](ResponseWriter& w, Request& r) {
    std::string buf(kChunk, '\0');
    int64_t got = 0;
    bool same = true;
    while (true) {
      auto n = r.Body().Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      for (size_t i = 0; i < *n; i += 4099)
        if (buf[i] != chunk[(got + static_cast<int64_t>(i)) % kChunk]) same = false;
      got += static_cast<int64_t>(*n);
    }
    (void)w.Write(std::to_string(got) + (same ? " same" : " differs"));
  });
  rt.Get("/down", [&](ResponseWriter& w, Request&) {
    w.Header().Set("Content-Type", "application/octet-stream");
    for (int64_t sent = 0; sent < kTotal; sent += kChunk)
      if (!w.Write(chunk)) return;
  });
  auto srv = Start(rt);
  int64_t before = RSSBytes();
  int64_t peak = before;

  RawConn c(srv->Port());
  ASSERT_TRUE(c.Send(fmt::format("PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: {}\r\n\r\n", kTotal)));
  for (int64_t sent = 0; sent < kTotal; sent += kChunk) {
    ASSERT_TRUE(c.Send(chunk));
    if (sent % (int64_t{256} << 20) == 0) peak = std::max(peak, RSSBytes());
  }
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::to_string(kTotal) + " same");

  ASSERT_TRUE(c.Send("GET /down HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Read the chunked answer without keeping it.
  auto status = c.Line();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "HTTP/1.1 200 OK");
  while (true) {
    auto l = c.Line();
    ASSERT_TRUE(l);
    if (l->empty()) break;
  }
  int64_t got = 0;
  std::string tmp;
  while (true) {
    auto sz = c.Line();
    ASSERT_TRUE(sz);
    size_t n = std::stoul(*sz, nullptr, 16);
    if (n == 0) break;
    ASSERT_TRUE(c.Fill(n + 2));
    got += static_cast<int64_t>(n);
    c.Line();  // drops the chunk: Line() consumes up to the CRLF after it
    if (got % (int64_t{256} << 20) < static_cast<int64_t>(n)) peak = std::max(peak, RSSBytes());
  }
  EXPECT_EQ(got, kTotal);
  peak = std::max(peak, RSSBytes());
  EXPECT_LT(peak - before, int64_t{64} << 20) << "RSS grew by " << (peak - before) / (1 << 20) << " MiB";
}

}  // namespace
}  // namespace tavmo::http
