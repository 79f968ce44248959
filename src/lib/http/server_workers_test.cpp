// Worker threads: bounded, taken in turn by client when all are busy, not
// held by taken-over connections nor by bodies still arriving; an idle
// server does not wake, nor does a loop while a worker holds its
// connection.
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "lib/http/hijack.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/http/testclient_test.h"
#include "lib/http/worker_pool.h"

namespace tavmo::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;

std::unique_ptr<Server> StartWorkersServer(Handler h, ServerOptions o = {}) {
  o.handler = std::move(h);
  auto s = Server::Listen(std::move(o));
  EXPECT_TRUE(s) << s.error().message();
  (*s)->Start();
  return std::move(*s);
}

bool WorkersWithin(const std::function<bool()>& f, std::chrono::milliseconds d = 20s) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// Releases the handlers waiting on it.
struct WorkersGate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 30s, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// At the cap, tasks are taken from each lane in turn, in their order.
TEST(WorkerPool, QueuedTasksTakeTurnsByLane) {
  auto pool = std::make_shared<WorkerPool>(1, 256 * 1024);
  WorkersGate gate;
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<bool> started{false};
  pool->Post("x", [&] {
    started = true;
    gate.Wait();
  });
  ASSERT_TRUE(WorkersWithin([&] { return started.load(); }));
  auto note = [&](std::string s) {
    return [&, s] {
      std::lock_guard lock(mu);
      order.push_back(s);
    };
  };
  for (auto s : {"a1", "a2", "a3"}) pool->Post("a", note(s));
  pool->Post("b", note("b1"));
  pool->Post("c", note("c1"));
  pool->Post("b", note("b2"));
  EXPECT_EQ(pool->Queued(), 6u);
  EXPECT_TRUE(pool->Backlogged());
  gate.Open();
  ASSERT_TRUE(WorkersWithin([&] {
    std::lock_guard lock(mu);
    return order.size() == 6;
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3"}));
  EXPECT_FALSE(pool->Backlogged());
  EXPECT_EQ(pool->Stop(5s), 0);
}

// A task that detaches leaves the cap: the next task gets a thread of its
// own while the detached one still runs.
TEST(WorkerPool, DetachedTaskLeavesTheCap) {
  auto pool = std::make_shared<WorkerPool>(1, 256 * 1024);
  WorkersGate gate;
  std::atomic<bool> detached{false}, second{false};
  pool->Post([&] {
    detached = pool->Detach();
    gate.Wait();
  });
  ASSERT_TRUE(WorkersWithin([&] { return detached.load(); }));
  EXPECT_FALSE(pool->Detach());  // not from one of its tasks
  pool->Post([&] { second = true; });
  EXPECT_TRUE(WorkersWithin([&] { return second.load(); }));
  EXPECT_EQ(pool->Threads(), 1);
  EXPECT_EQ(pool->Detached(), 1);
  gate.Open();
  EXPECT_TRUE(WorkersWithin([&] { return pool->Detached() == 0; }));
  EXPECT_EQ(pool->Stop(5s), 0);
}

TEST(WorkerPool, ParkedTaskLeavesTheCapUntilItResumes) {
  auto pool = std::make_shared<WorkerPool>(1, 256 * 1024);
  WorkersGate gate;
  std::atomic<bool> parked{false}, resumed{false}, second{false};
  pool->Post([&] {
    parked = pool->Park();
    EXPECT_FALSE(pool->Park());  // once
    gate.Wait();
    pool->Resume();
    resumed = true;
  });
  ASSERT_TRUE(WorkersWithin([&] { return parked.load(); }));
  EXPECT_FALSE(pool->Park());  // not from one of its tasks
  pool->Post([&] { second = true; });
  EXPECT_TRUE(WorkersWithin([&] { return second.load(); }));
  EXPECT_EQ(pool->Parked(), 1);
  gate.Open();
  ASSERT_TRUE(WorkersWithin([&] { return resumed.load(); }));
  EXPECT_EQ(pool->Parked(), 0);
  EXPECT_EQ(pool->Stop(5s), 0);
}

// Handlers waiting for request bodies their clients stall keep no worker:
// with both workers' requests stalled mid-body, a third client is answered,
// and the stalled ones are still read to their end when the bytes come.
TEST(ServerWorkers, StalledBodiesDoNotHoldRequestsBack) {
  std::atomic<int> reading{0};
  Router rt;
  rt.Post("/up", [&](ResponseWriter& w, Request& r) {
    reading++;
    std::string got;
    char buf[4096];
    while (true) {
      auto n = r.Body().Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      got.append(buf, *n);
    }
    (void)w.Write(std::to_string(got.size()));
  });
  rt.Get("/x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  ServerOptions o;
  o.max_workers = 2;
  auto srv = StartWorkersServer(rt, o);
  constexpr size_t kDeclared = 1 << 20;
  std::vector<std::unique_ptr<RawConn>> stalled;
  for (int i = 0; i < 4; i++) {
    stalled.push_back(std::make_unique<RawConn>(srv->Port()));
    ASSERT_TRUE(stalled.back()->Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kDeclared) +
                                     "\r\n\r\n" + std::string(1024, 'a')));
  }
  ASSERT_TRUE(WorkersWithin([&] { return reading == 4; }));
  RawConn k(srv->Port());
  ASSERT_TRUE(k.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = k.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "x");
  for (auto& c : stalled) ASSERT_TRUE(c->Send(std::string(kDeclared - 1024, 'b')));
  for (auto& c : stalled) {
    auto done = c->Read();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->body, std::to_string(kDeclared));
  }
}

// With every worker busy, a connection's pipelined requests wait their
// turn behind another client's request instead of keeping the worker.
TEST(ServerWorkers, BusyWorkersServeClientsInTurn) {
  WorkersGate gate;
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<bool> a0_running{false};
  Router rt;
  rt.Get("/{name}", [&](ResponseWriter& w, Request& r) {
    std::string name = r.PathValue("name");
    if (name == "a0") {
      a0_running = true;
      gate.Wait();
    }
    {
      std::lock_guard lock(mu);
      order.push_back(name);
    }
    (void)w.Write(name);
  });
  ServerOptions o;
  o.max_workers = 1;
  auto srv = StartWorkersServer(rt, o);
  RawConn a(srv->Port());
  std::string pipelined;
  for (int i = 0; i < 6; i++) pipelined += "GET /a" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_TRUE(a.Send(pipelined));
  ASSERT_TRUE(WorkersWithin([&] { return a0_running.load(); }));
  RawConn b(srv->Port());
  ASSERT_TRUE(b.Send("GET /b HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(WorkersWithin([&] { return srv->QueuedRequests() == 1; }));
  gate.Open();
  auto rb = b.Read();
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->body, "b");
  for (int i = 0; i < 6; i++) {
    auto ra = a.Read();
    ASSERT_TRUE(ra) << i;
    EXPECT_EQ(ra->body, "a" + std::to_string(i));
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(order[0], "a0");
  EXPECT_EQ(order[1], "b");
}

// Connections taken over by their handler (WebSockets) keep their thread
// outside the worker cap: requests are still served at the cap.
TEST(ServerWorkers, TakenOverConnectionsDoNotHoldRequestsBack) {
  WorkersGate gate;
  std::atomic<int> taken{0};
  Router rt;
  rt.Get("/take", [&](ResponseWriter& w, Request&) {
    auto hc = Hijack(w);
    if (!hc) return;
    taken++;
    gate.Wait();
  });
  rt.Get("/x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  ServerOptions o;
  o.max_workers = 2;
  auto srv = StartWorkersServer(rt, o);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 4; i++) {
    held.push_back(std::make_unique<RawConn>(srv->Port()));
    ASSERT_TRUE(held.back()->Send("GET /take HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  ASSERT_TRUE(WorkersWithin([&] { return taken == 4; }));
  RawConn k(srv->Port());
  ASSERT_TRUE(k.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto r = k.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "x");
  EXPECT_LE(srv->WorkerThreads(), 2);
  gate.Open();
}

// Voluntary context switches of this process's threads, by thread id.
std::map<std::string, int64_t> WorkersThreadSwitches() {
  std::map<std::string, int64_t> out;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/status");
    std::string line;
    while (std::getline(f, line))
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) out[e->d_name] = std::stoll(line.substr(24));
  }
  ::closedir(d);
  return out;
}

// The watchdog visits the running handlers of every event loop: a client
// leaving a long handler is seen whichever loop its connection is on, and
// one started while the watchdog slept wakes it.
TEST(ServerWorkers, ClientsLeavingLongHandlersAreSeenOnEveryLoop) {
  constexpr int kConns = 8;  // two per loop
  std::atomic<int> started{0}, seen{0};
  Router rt;
  rt.Get("/wait", [&](ResponseWriter&, Request& r) {
    started++;
    if (r.Context().WaitFor(base::seconds(20))) seen++;
  });
  ServerOptions o;
  o.io_threads = 4;
  auto srv = StartWorkersServer(rt, o);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; i++) {
    conns.push_back(std::make_unique<RawConn>(srv->Port()));
    ASSERT_TRUE(conns.back()->Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  }
  ASSERT_TRUE(WorkersWithin([&] { return started.load() == kConns; }, 10s));
  std::this_thread::sleep_for(100ms);  // past the time after which a handler is watched
  for (auto& c : conns) c->Close();
  EXPECT_TRUE(WorkersWithin([&] { return seen.load() == kConns; }, 10s)) << seen.load();
}

// A server with an idle keep-alive connection and idle workers sleeps:
// none of its threads wakes on a timer.
TEST(ServerWorkers, IdleServerDoesNotWake) {
  auto earlier = WorkersThreadSwitches();  // threads that are not the server's
  Router rt;
  rt.Get("/x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  auto srv = StartWorkersServer(rt);
  RawConn k(srv->Port());
  ASSERT_TRUE(k.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
  ASSERT_TRUE(k.Read());
  std::this_thread::sleep_for(300ms);  // the worker's keep-alive wait ends
  auto before = WorkersThreadSwitches();
  std::this_thread::sleep_for(1s);
  auto after = WorkersThreadSwitches();
  int64_t woke = 0;
  int server_threads = 0;
  for (const auto& [tid, n] : after) {
    if (earlier.contains(tid)) continue;
    server_threads++;
    woke += n - (before.contains(tid) ? before[tid] : 0);
  }
  EXPECT_GT(server_threads, 0);
  // A watchdog ticking every 25 ms would add 40.
  EXPECT_LE(woke, 2);
}

// While a worker keeps a connection between requests, the connection's
// event loop is not woken by each request the worker reads.
TEST(ServerWorkers, WorkerHeldConnectionDoesNotWakeItsLoop) {
  std::atomic<long> loop_tid{0};
  Router rt;
  rt.Get("/x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  rt.Get("/tid", [&](ResponseWriter& w, Request&) {
    loop_tid = ::syscall(SYS_gettid);
    (void)w.Write("t");
  });
  ServerOptions o;
  o.io_threads = 1;
  o.inline_route = [](std::string_view, std::string_view path, const Headers&) { return path == "/tid"; };
  auto srv = StartWorkersServer(rt, o);
  RawConn k(srv->Port());
  ASSERT_TRUE(k.Send("GET /tid HTTP/1.1\r\nHost: t\r\n\r\n") && k.Read());
  ASSERT_NE(loop_tid.load(), 0);
  std::string tid = std::to_string(loop_tid.load());
  for (int i = 0; i < 3; i++) ASSERT_TRUE(k.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n") && k.Read());
  constexpr int kRequests = 300;
  auto before = WorkersThreadSwitches();
  for (int i = 0; i < kRequests; i++) {
    ASSERT_TRUE(k.Send("GET /x HTTP/1.1\r\nHost: t\r\n\r\n"));
    auto r = k.Read();
    ASSERT_TRUE(r && r->body == "x") << i;
  }
  auto after = WorkersThreadSwitches();
  ASSERT_TRUE(before.contains(tid) && after.contains(tid));
  // Watched by the loop, each request wakes it once. A client that falls
  // behind the worker's wait (a loaded machine) hands a few back.
  EXPECT_LT(after[tid] - before[tid], kRequests / 4);
}

size_t WorkersOpenDescriptors() {
  size_t n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  while (auto* e = ::readdir(d))
    if (e->d_name[0] != '.') n++;
  ::closedir(d);
  return n;
}

// A connection a worker held between requests goes back to the loop whole:
// a request body read by the loop, the hand-back after the worker's wait
// ends, the client-gone watch, a take-over, the peer closing or
// half-closing, and the shutdown. No descriptor outlives its connection.
TEST(ServerWorkers, WorkerHeldConnectionsGoBackWhole) {
  std::promise<bool> gone_seen;
  Router rt;
  rt.Get("/x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  rt.Post("/echo", [](ResponseWriter& w, Request& r) {
    std::string body;
    char buf[7];
    while (true) {
      auto n = r.Body().Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      body.append(buf, *n);
    }
    (void)w.Write(body);
  });
  rt.Get("/wait", [&](ResponseWriter&, Request& r) { gone_seen.set_value(r.Context().WaitFor(base::seconds(20))); });
  rt.Get("/take", [](ResponseWriter& w, Request&) {
    auto hc = Hijack(w);
    if (!hc) return;
    int fd = std::get<0>((*hc)->stream)->socket().native_handle();
    (void)::send(fd, "taken", 5, MSG_NOSIGNAL);
  });
  size_t fds = WorkersOpenDescriptors();
  auto srv = StartWorkersServer(rt);
  size_t serving = WorkersOpenDescriptors();
  ASSERT_GT(serving, fds);
  const std::string get = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";
  auto held = [&](RawConn& c) {
    for (int i = 0; i < 3; i++) {
      if (!c.Send(get)) return false;
      auto r = c.Read();
      if (!r || r->body != "x") return false;
    }
    return true;
  };

  RawConn a(srv->Port());
  ASSERT_TRUE(held(a));
  // A body the worker reads through the loop, one arriving late.
  ASSERT_TRUE(a.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nhello"));
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(a.Send("world"));
  auto r = a.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "helloworld");
  ASSERT_TRUE(held(a));
  // Past the worker's wait: the loop takes the connection back.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(held(a));
  // A long handler after that: the client leaving is still seen.
  ASSERT_TRUE(a.Send("GET /wait HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  a.Close();
  auto gone = gone_seen.get_future();
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(gone.get());

  RawConn t(srv->Port());
  ASSERT_TRUE(held(t));
  ASSERT_TRUE(t.Send("GET /take HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::string said;
  char b[64];
  for (ssize_t n; (n = ::recv(t.fd(), b, sizeof b, 0)) > 0;) said.append(b, static_cast<size_t>(n));
  EXPECT_EQ(said, "taken");  // then the new owner closed it
  t.Close();
  {
    RawConn closing(srv->Port()), half(srv->Port());
    ASSERT_TRUE(held(closing) && held(half));
    half.ShutdownWrite();
    EXPECT_TRUE(half.AtEOF());
  }
  EXPECT_TRUE(WorkersWithin([&] { return srv->ActiveConnections() == 0; }, 5s));
  EXPECT_TRUE(WorkersWithin([&] { return WorkersOpenDescriptors() == serving; }, 5s));

  RawConn last(srv->Port());
  ASSERT_TRUE(held(last));
  EXPECT_TRUE(srv->Shutdown(base::seconds(5)));
  EXPECT_TRUE(last.AtEOF());
  last.Close();
  srv.reset();
  // Detached workers may still be closing their descriptors under load.
  EXPECT_TRUE(WorkersWithin([&] { return WorkersOpenDescriptors() == fds; }, 5s)) << WorkersOpenDescriptors() << " vs " << fds;
}

}  // namespace
}  // namespace tavmo::http
