// The cheap request paths: inline routes on the I/O threads, idle
// keep-alive waits without a buffer, and file bodies sent with sendfile.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/noblock.h"
#include "lib/http/content.h"
#include "lib/http/hijack.h"
#include "lib/http/recorder.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "lib/http/testclient_test.h"

namespace tavmo::http {
namespace {

using namespace std::chrono_literals;
using testing::RawConn;

std::unique_ptr<Server> StartFastpath(Handler h, ServerOptions o = {}) {
  o.handler = std::move(h);
  auto s = Server::Listen(std::move(o));
  EXPECT_TRUE(s) << s.error().message();
  (*s)->Start();
  return std::move(*s);
}

bool FastpathWithin(const std::function<bool()>& f, std::chrono::milliseconds d = 5000ms) {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Inline routes never reach a worker, keep their order when pipelined,
// finish answers larger than the socket takes at once, and cannot take the
// connection; the same route with a body, and every other route, runs on a
// worker.
TEST(ServerFastpath, InlineRoutesRunOnTheIOThread) {
  Router rt;
  rt.Get("/fast", [](ResponseWriter& w, Request& r) {
    if (r.QueryValue("big") == "1") {
      w.Header().Set("Content-Type", "application/octet-stream");
      for (int i = 0; i < 32; i++) (void)w.Write(std::string(64 * 1024, static_cast<char>('a' + i % 26)));
      return;
    }
    if (r.QueryValue("hijack") == "1") {
      (void)w.Write(Hijack(w) ? "taken" : "refused");
      return;
    }
    (void)w.Write("n=" + r.QueryValue("n"));
  });
  rt.Post("/fast", [](ResponseWriter& w, Request& r) {
    char buf[64];
    auto n = r.Body().Read(buf, sizeof buf);
    (void)w.Write(std::string(buf, n ? *n : 0));
  });
  rt.Get("/slow", [](ResponseWriter& w, Request&) { (void)w.Write("slow"); });
  ServerOptions o;
  o.inline_route = [](std::string_view method, std::string_view path, const Headers&) {
    return method == "GET" && path == "/fast";
  };
  auto srv = StartFastpath(rt, o);
  RawConn c(srv->Port());
  ASSERT_TRUE(c.ok());

  std::string burst;
  for (int i = 0; i < 300; i++) burst += "GET /fast?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_TRUE(c.Send(burst));
  for (int i = 0; i < 300; i++) {
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "n=" + std::to_string(i));
  }

  // 2 MiB, read only after a pause: the rest goes out after the handler.
  ASSERT_TRUE(c.Send("GET /fast?big=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  std::this_thread::sleep_for(200ms);
  auto big = c.Read();
  ASSERT_TRUE(big);
  ASSERT_EQ(big->body.size(), 32u * 64 * 1024);
  EXPECT_EQ(big->body[31 * 64 * 1024], 'a' + 31 % 26);

  ASSERT_TRUE(c.Send("GET /fast?hijack=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto hj = c.Read();
  ASSERT_TRUE(hj);
  EXPECT_EQ(hj->body, "refused");
  EXPECT_EQ(srv->WorkerThreads(), 0);

  ASSERT_TRUE(c.Send("POST /fast HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc"));
  auto post = c.Read();
  ASSERT_TRUE(post);
  EXPECT_EQ(post->body, "abc");
  ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: t\r\n\r\nGET /fast?n=x HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto slow = c.Read();
  auto fast = c.Read();
  ASSERT_TRUE(slow && fast);
  EXPECT_EQ(slow->body, "slow");
  EXPECT_EQ(fast->body, "n=x");
  EXPECT_GE(srv->WorkerThreads(), 1);
}

// An idle keep-alive connection is woken by its next request, however late
// within the idle timeout, and closed when the timeout passes; also one
// whose requests run on a worker, which keeps it between close requests.
// An inline handler that meets a wait (base/noblock.h) before its answer
// began is run again on a worker with the request as it came, and answers
// from there once; one that meets it after its answer began is cut, and
// the connection with it.
TEST(ServerFastpath, AWaitOnTheIOThreadGoesToAWorker) {
  std::mutex mu;
  std::vector<std::pair<std::thread::id, bool>> runs;  // thread, whether it had to stay off waits
  Router rt;
  rt.Get("/maybe", [&](ResponseWriter& w, Request& r) {
    {
      std::lock_guard lk(mu);
      runs.emplace_back(std::this_thread::get_id(), base::MustNotBlock());
    }
    w.Header().Set("X-Seen", r.header.Get("X-Mine"));
    if (r.QueryValue("late") == "1") (void)w.Write(std::string(300 * 1024, 'x'));
    base::AboutToBlock();
    (void)w.Write("waited " + r.QueryValue("n"));
  });
  ServerOptions o;
  o.inline_route = [](std::string_view, std::string_view path, const Headers&) { return path == "/maybe"; };
  auto srv = StartFastpath(rt, o);
  // A connection of its own each: a worker that answered reads the next
  // request of its connection itself.
  for (int i = 0; i < 3; i++) {
    RawConn c(srv->Port());
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.Send("GET /maybe?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\nX-Mine: m" + std::to_string(i) +
                       "\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "waited " + std::to_string(i));
    EXPECT_EQ(r->header.Get("X-Seen"), "m" + std::to_string(i));
  }
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(runs.size(), 6u);
    for (size_t i = 0; i < runs.size(); i += 2) {
      EXPECT_TRUE(runs[i].second) << "the first run is inline";
      EXPECT_FALSE(runs[i + 1].second) << "the second on a worker";
      EXPECT_NE(runs[i].first, runs[i + 1].first);
    }
    runs.clear();
  }
  RawConn c(srv->Port());
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(c.Send("GET /maybe?late=1 HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto cut = c.Read();
  EXPECT_FALSE(cut && cut->status == 200 && cut->body.size() > 300 * 1024) << "a cut answer reads as whole";
  std::lock_guard lk(mu);
  EXPECT_EQ(runs.size(), 1u);
}

TEST(ServerFastpath, IdleKeepAliveWakesAndTimesOut) {
  Router rt;
  rt.Get("/x", [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  rt.Get("/w", [](ResponseWriter& w, Request&) { (void)w.Write("x"); });
  ServerOptions o;
  o.idle_timeout = base::milliseconds(600);
  o.inline_route = [](std::string_view, std::string_view path, const Headers&) { return path == "/x"; };
  auto srv = StartFastpath(rt, o);
  for (std::string path : {"/x", "/w"}) {
    RawConn c(srv->Port());
    for (auto pause : {0ms, 0ms, 50ms, 300ms}) {
      std::this_thread::sleep_for(pause);
      ASSERT_TRUE(c.Send("GET " + path + " HTTP/1.1\r\nHost: t\r\n\r\n"));
      auto r = c.Read();
      ASSERT_TRUE(r) << path << " " << pause.count();
      EXPECT_EQ(r->body, "x");
    }
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.AtEOF()) << path;
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 400ms) << path;
    EXPECT_TRUE(FastpathWithin([&] { return srv->ActiveConnections() == 0; })) << path;
  }
}

// Connections go to the event loops in pairs: the first half of the
// loops takes one each, then a second each, then the rest take them pair
// by pair; when connections end, new ones fill the gaps.
TEST(ServerFastpath, ConnectionsGoToLoopsInPairs) {
  std::mutex mu;
  std::map<int, std::thread::id> served;
  Router rt;
  rt.Get("/who", [&](ResponseWriter& w, Request& r) {
    std::lock_guard lock(mu);
    served[std::stoi(r.QueryValue("c"))] = std::this_thread::get_id();
    (void)w.Write("ok");
  });
  ServerOptions o;
  o.io_threads = 4;
  o.inline_route = [](std::string_view, std::string_view path, const Headers&) { return path == "/who"; };
  auto srv = StartFastpath(rt, o);
  std::map<int, std::unique_ptr<RawConn>> conns;
  // Each is served before the next connects, so they are accepted in turn.
  auto open = [&](int i) {
    conns[i] = std::make_unique<RawConn>(srv->Port());
    if (!conns[i]->Send("GET /who?c=" + std::to_string(i) + " HTTP/1.1\r\nHost: t\r\n\r\n")) return false;
    return conns[i]->Read().has_value();
  };
  auto loop_of = [&](int i) {
    std::lock_guard lock(mu);
    return served.at(i);
  };
  for (int i = 0; i < 10; i++) ASSERT_TRUE(open(i)) << i;
  EXPECT_NE(loop_of(0), loop_of(1));
  EXPECT_EQ(loop_of(2), loop_of(0));
  EXPECT_EQ(loop_of(3), loop_of(1));
  EXPECT_EQ(loop_of(4), loop_of(5));
  EXPECT_EQ(loop_of(6), loop_of(7));
  EXPECT_EQ(loop_of(8), loop_of(9));
  EXPECT_EQ((std::set<std::thread::id>{loop_of(0), loop_of(1), loop_of(4), loop_of(6)}).size(), 4u);

  // One connection of the second loop's pair ends, and one of the third's.
  for (int i : {3, 4}) conns.erase(i);
  ASSERT_TRUE(FastpathWithin([&] { return srv->ActiveConnections() == 8; }));
  for (int i = 10; i < 12; i++) ASSERT_TRUE(open(i)) << i;
  // The gaps are filled: every loop holds whole pairs again.
  std::map<std::thread::id, int> held;
  for (const auto& [i, c] : conns) held[loop_of(i)]++;
  // (Which loop took the fifth pair, 8 and 9, is the server's choice.)
  EXPECT_EQ(held.size(), 4u);
  for (const auto& [loop, n] : held) EXPECT_EQ(n, loop == loop_of(8) ? 4 : 2);

  // The loop is chosen as each connection is taken: once all have ended,
  // the next ones go to the first half again, one each.
  conns.clear();
  ASSERT_TRUE(FastpathWithin([&] { return srv->ActiveConnections() == 0; }));
  for (int i = 12; i < 14; i++) ASSERT_TRUE(open(i)) << i;
  EXPECT_EQ((std::set<std::thread::id>{loop_of(12), loop_of(13)}),
            (std::set<std::thread::id>{loop_of(0), loop_of(1)}));
}

class FastpathFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    path_ = std::filesystem::path(tmp ? tmp : std::filesystem::temp_directory_path().string()) /
            ("fastpath_" + std::to_string(::getpid()) + ".bin");
    data_.resize(3 << 20);
    for (size_t i = 0; i < data_.size(); i++) data_[i] = static_cast<char>((i * 7 + i / 4096) & 0xff);
    std::ofstream(path_, std::ios::binary).write(data_.data(), static_cast<std::streamsize>(data_.size()));
  }
  void TearDown() override { std::filesystem::remove(path_); }

  std::filesystem::path path_;
  std::string data_;
};

// File bodies through ServeContent and WriteFile: whole, ranges, HEAD,
// chunked framing, and a file shorter than announced (the connection ends
// instead of a wrong answer); the default WriteFile of other writers.
TEST_F(FastpathFile, WriteFileSendsExactBytes) {
  Router rt;
  auto size = static_cast<int64_t>(data_.size());
  rt.Get("/f", [&](ResponseWriter& w, Request& r) {
    auto f = base::File::Open(path_);
    ASSERT_TRUE(f);
    w.Header().Set("Content-Type", "application/octet-stream");
    ServeContent(w, r, "f.bin", base::Time{}, **f, size);
  });
  rt.Head("/f", [&](ResponseWriter& w, Request& r) {
    auto f = base::File::Open(path_);
    ASSERT_TRUE(f);
    ServeContent(w, r, "f.bin", base::Time{}, **f, size);
  });
  rt.Get("/chunked", [&](ResponseWriter& w, Request&) {
    auto f = base::File::Open(path_);
    ASSERT_TRUE(f);
    (void)w.Write("head:");
    EXPECT_TRUE(w.WriteFile((*f)->fd(), 10, 100000));
  });
  rt.Get("/short", [&](ResponseWriter& w, Request&) {
    auto f = base::File::Open(path_);
    ASSERT_TRUE(f);
    w.Header().Set("Content-Length", std::to_string(size + 10));
    EXPECT_FALSE(w.WriteFile((*f)->fd(), 0, size + 10));
  });
  auto srv = StartFastpath(rt);
  RawConn c(srv->Port());

  struct Case {
    std::string range;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"", 200, data_},
      {"bytes=1000-1999", 206, data_.substr(1000, 1000)},
      {"bytes=-500", 206, data_.substr(data_.size() - 500)},
      {"bytes=3000000-", 206, data_.substr(3000000)},
  };
  for (const auto& k : cases) {
    std::string req = "GET /f HTTP/1.1\r\nHost: t\r\n";
    if (!k.range.empty()) req += "Range: " + k.range + "\r\n";
    ASSERT_TRUE(c.Send(req + "\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r) << k.range;
    EXPECT_EQ(r->status, k.status) << k.range;
    EXPECT_FALSE(r->chunked);
    EXPECT_TRUE(r->body == k.body) << k.range << ": " << r->body.size() << " bytes";
  }
  ASSERT_TRUE(c.Send("GET /f HTTP/1.1\r\nHost: t\r\nRange: bytes=0-9,100-109\r\n\r\n"));
  auto multi = c.Read();
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 206);
  EXPECT_NE(multi->body.find(data_.substr(0, 10)), std::string::npos);
  EXPECT_NE(multi->body.find(data_.substr(100, 10)), std::string::npos);

  ASSERT_TRUE(c.Send("HEAD /f HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = c.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header.Get("Content-Length"), std::to_string(size));

  ASSERT_TRUE(c.Send("GET /chunked HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto ch = c.Read();
  ASSERT_TRUE(ch);
  EXPECT_TRUE(ch->chunked);
  EXPECT_TRUE(ch->body == "head:" + data_.substr(10, 100000)) << ch->body.size();

  // Still usable after all of that; then the short file cuts the answer.
  ASSERT_TRUE(c.Send("GET /short HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_FALSE(c.Read());  // the stream ends before the announced length

  ResponseRecorder rec;
  int fd = ::open(path_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(rec.WriteFile(fd, 5, 300000));
  EXPECT_FALSE(rec.WriteFile(fd, size - 5, 10));
  ::close(fd);
  EXPECT_TRUE(rec.body.substr(0, 300000) == data_.substr(5, 300000));
}

}  // namespace
}  // namespace tavmo::http
