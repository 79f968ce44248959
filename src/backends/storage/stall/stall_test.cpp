#include "backends/storage/stall/stall.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/http/client.h"

namespace tavmo::storage::stall {
namespace {

using namespace std::chrono_literals;

const Defaults kS3{10, 6, 15};

TEST(StallPolicy, SettingsResolveWithBoundsAndFallBackToDefaults) {
  struct Case {
    nlohmann::json attempts, attempt, total;
    int wantAttempts;
    int64_t wantAttemptS, wantTotalS;
  };
  const Case cases[] = {
      {" 25 ", nullptr, nullptr, 20, 10, 15},
      {0, 900, 5000, 6, 600, 3600},
      {-3, "x", true, 6, 10, 15},
      {"not a number", 1, 1, 6, 1, 1},
      {true, 0, -1, 6, 10, 15},
      {2.9, "30", 2.5, 2, 30, 2},
      {int64_t{1} << 40, nullptr, nullptr, 20, 10, 15},
  };
  for (const auto& c : cases) {
    Settings s{c.attempt, c.attempts, c.total};
    Policy p = s.Policy(kS3);
    EXPECT_EQ(p.MaxAttempts, c.wantAttempts) << c.attempts.dump();
    EXPECT_EQ(p.AttemptTimeout, base::seconds(c.wantAttemptS)) << c.attempt.dump();
    EXPECT_EQ(p.TotalTimeout, base::seconds(c.wantTotalS)) << c.total.dump();
  }
  auto fromConfig = Settings::Of(storage::Config{{"max_attempts", 3}, {"total_timeout_s", "5"}}).Policy(kS3);
  EXPECT_EQ(fromConfig.MaxAttempts, 3);
  EXPECT_EQ(fromConfig.TotalTimeout, 5s);
  EXPECT_EQ(fromConfig.AttemptTimeout, 10s);
  // An upload the store stops taking waits no longer than any other call.
  EXPECT_EQ((Policy{1, 5s, 1s}).SendStall(), 5s);
  EXPECT_EQ((Policy{1, 90s, 1s}).SendStall(), 90s);
}

TEST(StallPolicy, DescriptorFields) {
  FieldTexts t{{"Attempt timeout", "a.l", "per attempt", "a.h"}, {"Attempts", "m.l", "in all", "m.h"},
               {"Total", "t.l", "budget", "t.h"}};
  auto fields = Fields(kS3, t);
  ASSERT_EQ(fields.size(), 3u);
  const char* keys[] = {"attempt_timeout_s", "max_attempts", "total_timeout_s"};
  const int64_t defaults[] = {10, 6, 15}, maxima[] = {600, 20, 3600};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fields[i].Key, keys[i]);
    EXPECT_EQ(fields[i].Type, "int");
    EXPECT_TRUE(fields[i].Advanced);
    EXPECT_FALSE(fields[i].Required || fields[i].Secret);
    EXPECT_EQ(fields[i].Default, nlohmann::json(defaults[i]));
    EXPECT_EQ(fields[i].Min, 1);
    EXPECT_EQ(fields[i].Max, maxima[i]);
  }
  EXPECT_EQ(fields[1].Label, "Attempts");
  EXPECT_EQ(fields[1].HelpI18nKey, "m.h");
}

TEST(StallPolicy, BudgetRoomAndFreshWindows) {
  const SteadyTime t0{};
  const base::Error silent = Stall(Kind::NoAnswer, 10s);
  const base::Error moved("http: the connection was reset");
  // A timed-out attempt of about one attempt timeout.
  for (auto [total, repeats] : {std::pair{15s, 0}, {20s, 0}, {25s, 1}}) {
    Clock c(Policy{6, 10s, total}, t0);
    int repeated = 0;
    SteadyTime at = t0;
    for (;;) {
      SteadyTime end = at + 10s + 5ms;
      c.Failed(at, silent, end);
      if (c.Room(end) < base::Duration(0)) break;
      ++repeated;
      at = end;
    }
    EXPECT_EQ(repeated, repeats) << total.count();
  }
  // 20 s of moving data that then fails earns a fresh window; silence not.
  Clock busy(Policy{6, 10s, 15s}, t0);
  busy.Failed(t0, moved, t0 + 20s);
  EXPECT_GE(busy.Room(t0 + 20s), base::Duration(0));
  Clock quiet(Policy{6, 10s, 15s}, t0);
  quiet.Failed(t0, Stall(Kind::AnswerStalled, 10s), t0 + 20s);
  EXPECT_LT(quiet.Room(t0 + 20s), base::Duration(0));
}

TEST(StallPolicy, DoRepeatsUnderTheBudgetAndReturnsTheAttemptsOwnFailure) {
  auto always = [](const base::Error&) { return true; };
  int runs = 0;
  auto once = Do(Policy{1, 1s, 60s}, base::Background(), always, [&](const base::Context&) {
    ++runs;
    return base::Status(base::Fail("boom"));
  });
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(once.Err);
  EXPECT_EQ(once.Clock.Attempts, 1);

  runs = 0;
  auto third = Do(Policy{5, 1s, 60s}, base::Background(), always, [&](const base::Context&) {
    return ++runs < 3 ? base::Status(base::Fail("not yet")) : base::Ok();
  });
  EXPECT_FALSE(third.Err);
  EXPECT_EQ(third.Clock.Attempts, 3);

  runs = 0;
  auto refused = Do(Policy{5, 1s, 60s}, base::Background(), [](const base::Error&) { return false; },
                    [&](const base::Context&) {
                      ++runs;
                      return base::Status(base::Fail("403"));
                    });
  EXPECT_EQ(runs, 1);

  // The context ends during the back-off: the failure stays the attempt's.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread later([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  auto cut = Do(Policy{20, 1s, 3600s}, ctx, always,
                [&](const base::Context&) { return base::Status(base::Fail("reset by peer")); });
  later.join();
  ASSERT_TRUE(cut.Err);
  EXPECT_EQ(cut.Err->message(), "reset by peer");
  EXPECT_LT(cut.Clock.Attempts, 20);
}

TEST(StallPolicy, BackoffCaps) {
  EXPECT_EQ(backoffCap(1), 200ms);
  EXPECT_EQ(backoffCap(6), 6400ms);
  EXPECT_EQ(backoffCap(7), 10s);
  EXPECT_EQ(backoffCap(40), 10s);
  for (int i = 0; i < 200; ++i) {
    auto d = backoff(1);
    EXPECT_GT(d, base::Duration(0));
    EXPECT_LE(d, 200ms);
  }
}

TEST(StallErrors, Texts) {
  EXPECT_EQ(Stall(Kind::AnswerStalled, 16250ms).message(), "the answer stopped arriving for 16.3s");
  EXPECT_EQ(Stall(Kind::ServerSilent, 10s).message(), "the server sent nothing for 10s");
  EXPECT_EQ(Stall(static_cast<Kind>(7), 10s).message(), "the server sent nothing for 10s");
  EXPECT_EQ(Stall(Kind::NoAnswer, 2s, base::Error("read tcp: closed")).message(),
            "no answer within 2s of sending the request: read tcp: closed");
  EXPECT_EQ(Stall(Kind::UploadStalled, 60s).message(), "the store stopped taking the upload for 1m0s");
  EXPECT_EQ(Stall(Kind::ServerSilent, 250ms).message(), "the server sent nothing for 300ms");
  EXPECT_TRUE(EndedInSilence(base::Wrap(Stall(Kind::NoAnswer, 1s), "s3: get")));
  EXPECT_FALSE(EndedInSilence(base::Error("connection reset by peer")));
  EXPECT_EQ(Closed(base::Error("EOF")).message(), "EOF");
}

TEST(StallErrors, ReasonsAndTheUnavailableText) {
  const Policy p{3, 2s, 5s};
  struct Case {
    base::Error err;
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {base::Error("x").WithPayload(LookupError{"s3.example", true, false}), "the host name s3.example does not resolve"},
      {base::Error("x").WithPayload(LookupError{"h", false, true}), "the name lookup got no answer within 2s"},
      {base::Error("http client: GET \"http://nowhere.invalid/\": Could not resolve host: nowhere.invalid"),
       "the host name nowhere.invalid does not resolve"},
      // An upload is held to the attempt's time like every other wait.
      {base::Wrap(base::Error("i/o timeout").WithPayload(NetError{"write", true}), "put"),
       "the store stopped taking the upload for 2s"},
      {Stall(Kind::NoAnswer, 2s), "no answer within 2s of sending the request"},
      {Closed(base::Error("EOF")), "the server closed the connection"},
      {base::Error("net/http: TLS handshake timeout"), "the TLS handshake did not finish within 2s"},
      {base::Error("Failed to connect to 127.0.0.1 port 1 after 0 ms: Connection refused"),
       "the connection was refused"},
      {base::Error("Recv failure: Connection reset by peer"), "the connection was reset"},
      {base::Error("connect: No route to host"), "there is no route to the host"},
      {base::Error("x").WithPayload(NetError{"dial", true}), "no answer to the connection attempt within 2s"},
      {base::Error("x").WithPayload(NetError{"dial", false}), "the connection could not be made"},
      {base::Error("x").WithPayload(NetError{"read", false}), "the connection failed"},
      {base::Wrap(base::kErrUnexpectedEOF, "body"), "the connection closed in the middle of the answer"},
      {base::Error("s3: 502").WithPayload(StatusError{502}), "the store answered 502 Bad Gateway"},
      {base::Error("s3: 503").WithPayload(StatusError{503}), "the store answered 503 Service Unavailable"},
      {base::Wrap(http::kErrClientTimeout, "timeout awaiting response headers"), "the request timed out"},
      {base::Error("s3: 404").WithPayload(StatusError{404}), std::nullopt},
      {base::Error("SSL certificate problem: self-signed certificate"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(Reason(p, c.err), c.reason) << c.err.message();
  EXPECT_TRUE(RefusedByTLS(base::Error("SSL certificate problem: self-signed certificate")));
  EXPECT_TRUE(RefusedByTLS(base::Error("error:0A00010B:SSL routines::wrong version number")));
  EXPECT_FALSE(RefusedByTLS(base::Error("Connection refused")));

  const SteadyTime t0{};
  Clock none(p, t0);
  base::Error refused("Failed to connect to 127.0.0.1 port 1: Connection refused");
  base::Error one = Unavailable(p, "S3 endpoint http://127.0.0.1:1", none, refused, t0 + 10ms);
  EXPECT_EQ(one.message(),
            "S3 endpoint http://127.0.0.1:1 is unavailable: the connection was refused (1 attempt in 0.0s): "
            "Failed to connect to 127.0.0.1 port 1: Connection refused");
  EXPECT_TRUE(base::Is(one, storage::ErrUnavailable));
  auto* u = base::As<UnavailableError>(one);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Attempts, 1);
  EXPECT_EQ(u->Unwrap().message(), refused.message());

  Clock three(p, t0);
  three.Attempts = 3;
  base::Error stalled = Stall(Kind::NoAnswer, 2s, base::Error("closed by the watch"));
  EXPECT_EQ(Unavailable(p, "x", three, stalled, t0 + 12430ms).message(),
            "x is unavailable: no answer within 2s of sending the request (3 attempts in 12.4s): closed by the watch");
  base::Error missing = base::Error("s3: 404").WithPayload(StatusError{404});
  EXPECT_EQ(Unavailable(p, "x", three, missing, t0).message(), "s3: 404");
  EXPECT_FALSE(base::Is(Unavailable(p, "x", three, missing, t0), storage::ErrUnavailable));
  EXPECT_EQ(Unavailable(p, "x", three, refused, base::Error("last: reset"), t0 + 1s).message(),
            "x is unavailable: the connection was refused (3 attempts in 1.0s): last: reset");
}

TEST(StallPolicy, BodyAllowance) {
  EXPECT_EQ(BodyAllowance(-1), base::Duration(0));
  EXPECT_EQ(BodyAllowance(0), base::Duration(0));
  EXPECT_EQ(BodyAllowance(256 << 10), 1s);
  EXPECT_EQ(BodyAllowance(128 << 10), 500ms);
  EXPECT_EQ(BodyAllowance(4 << 20), 16s);
  EXPECT_EQ(BodyAllowance(int64_t{1} << 40), 16s);
}

// A body that delivers one byte after each delay, and blocks until cut when
// a delay is negative.
class paced : public base::Reader {
 public:
  explicit paced(std::vector<std::chrono::milliseconds> delays) : delays_(std::move(delays)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock lk(mu_);
    if (next_ >= delays_.size()) return size_t{0};
    auto d = delays_[next_++];
    if (d.count() < 0) {
      cv_.wait(lk, [&] { return cut_; });
      return base::Fail("use of closed network connection");
    }
    if (cv_.wait_for(lk, d, [&] { return cut_; })) return base::Fail("use of closed network connection");
    buf[0] = 'x';
    return size_t{1};
  }
  void Cut() {
    std::lock_guard lk(mu_);
    cut_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool cut_ = false;
  std::vector<std::chrono::milliseconds> delays_;
  size_t next_ = 0;
};

TEST(StallReader, OnlySingleReadsAreLimited) {
  paced slow({60ms, 60ms, 60ms, 60ms, 60ms});
  auto r = NewReader(slow, 100ms, [&] { slow.Cut(); });
  char buf[8];
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(r->Read(buf, sizeof buf)) << i;
  auto end = r->Read(buf, sizeof buf);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, 0u);
  r->Close();

  paced silent({10ms, std::chrono::milliseconds(-1), 10ms});
  auto s = NewReader(silent, 100ms, [&] { silent.Cut(); });
  ASSERT_TRUE(s->Read(buf, sizeof buf));
  auto t0 = std::chrono::steady_clock::now();
  auto failed = s->Read(buf, sizeof buf);
  ASSERT_FALSE(failed);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  ASSERT_NE(AsStall(failed.error()), nullptr);
  EXPECT_EQ(AsStall(failed.error())->Kind, Kind::AnswerStalled);
  EXPECT_EQ(failed.error().message(), "the answer stopped arriving for 100ms: use of closed network connection");
  auto after = s->Read(buf, sizeof buf);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "the answer stopped arriving for 100ms");
}

struct session {
  int id;
  bool dead = false;
  bool Dead() const { return dead; }
};

TEST(StallPool, EachCallHoldsItsOwnSessionAndAFullPoolWaitsOnlyItsBudget) {
  Pool<session, 2> pool;
  std::atomic<int> dials{0};
  auto dial = [&](const base::Context&) -> base::Result<std::shared_ptr<session>> {
    return std::make_shared<session>(session{++dials});
  };
  // Two calls at once hold two sessions; a third waits and is told the
  // storage is busy once its budget has passed.
  auto a = pool.Acquire(base::Background(), 50ms, "store x", dial);
  auto b = pool.Acquire(base::Background(), 50ms, "store x", dial);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->Session(), b->Session());
  auto began = std::chrono::steady_clock::now();
  auto full = pool.Acquire(base::Background(), 50ms, "store x", dial);
  ASSERT_FALSE(full);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 50ms);
  EXPECT_TRUE(base::Is(full.error(), storage::ErrUnavailable));
  EXPECT_EQ(full.error().message(), "store x is unavailable: all 2 of its connections are busy for longer than 50ms");

  // A released session serves the next call without a dial, even one
  // already waiting for it.
  std::shared_ptr<session> first = a->Session();
  std::thread waiter([&] {
    auto c = pool.Acquire(base::Background(), 5s, "store x", dial);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Session(), first);
  });
  std::this_thread::sleep_for(30ms);
  a->Release();
  waiter.join();
  EXPECT_EQ(dials.load(), 2);

  // A dead or forgotten session is dialled again in its place; a session
  // still held stays its caller's.
  first->dead = true;
  auto again = pool.Acquire(base::Background(), 50ms, "store x", dial);
  ASSERT_TRUE(again);
  EXPECT_EQ(dials.load(), 3);
  EXPECT_NE(again->Session(), first);
  pool.Forget(b->Session());
  b->Release();
  auto fourth = pool.Acquire(base::Background(), 50ms, "store x", dial);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(dials.load(), 4);

  // A failed dial gives its place back; a waiting caller whose context
  // ends stops waiting.
  again->Release();
  fourth->Release();
  EXPECT_EQ(pool.TakeAll().size(), 2u);
  Pool<session, 1> flaky;
  auto failing = [&](const base::Context&) -> base::Result<std::shared_ptr<session>> { return base::Fail("refused"); };
  EXPECT_FALSE(flaky.Acquire(base::Background(), 50ms, "store y", failing));
  auto held = flaky.Acquire(base::Background(), 50ms, "store y", dial);
  ASSERT_TRUE(held);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread stop([&] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  auto cancelled = flaky.Acquire(ctx, 10s, "store y", dial);
  stop.join();
  EXPECT_FALSE(cancelled);
}
// A session whose end takes a call of its own (SMB's logoff takes the
// library's lock, which a stuck call may hold): a dead one is ended
// outside the pool's lock, so the pool goes on serving meanwhile.
struct endsSlowly {
  std::function<void()> onEnd;
  bool dead = false;
  bool Dead() const { return dead; }
  ~endsSlowly() {
    if (onEnd) onEnd();
  }
};

TEST(StallPool, ADeadSessionEndsOutsideThePoolsLock) {
  using P = Pool<endsSlowly, 2>;
  auto pool = std::make_shared<P>();
  auto dial = [](const base::Context&) -> base::Result<std::shared_ptr<endsSlowly>> {
    return std::make_shared<endsSlowly>();
  };
  std::shared_ptr<endsSlowly> first;
  {
    auto a = pool->Acquire(base::Background(), 50ms, "store z", dial);
    ASSERT_TRUE(a);
    first = a->Session();
  }
  // Its end asks the pool for the other place: under the pool's lock that
  // would never return.
  std::atomic<bool> ended{false};
  first->onEnd = [pool, &ended, dial] {
    auto other = pool->Acquire(base::Background(), 1s, "store z", dial);
    ended = static_cast<bool>(other);
  };
  first->dead = true;
  first.reset();
  std::atomic<bool> returned{false};
  std::thread([pool, dial, &returned] {
    auto again = pool->Acquire(base::Background(), 1s, "store z", dial);
    returned = static_cast<bool>(again);
  }).detach();
  for (int i = 0; i < 3000 && !returned; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(returned);
  EXPECT_TRUE(ended);
}

// A loopback port: listening (connections complete, nothing is ever read
// or answered) or closed.
int loopbackPort(bool listening, int* fd_out) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  if (listening) {
    listen(fd, 16);
    *fd_out = fd;
  } else {
    close(fd);
  }
  return ntohs(a.sin_port);
}

class endless final : public base::Reader {
 public:
  base::Result<size_t> Read(char* buf, size_t n) override {
    std::memset(buf, 'x', n);
    return n;
  }
};

TEST(StallHTTP, ClientFailuresGetTheirReasons) {
  int silent_fd = -1;
  int silent = loopbackPort(true, &silent_fd);
  int closed = loopbackPort(false, nullptr);
  Policy p{1, 2s, 5s};
  http::Client client;
  struct Case {
    std::string name;
    http::ClientRequest req;
    std::string reason;
  };
  http::ClientRequest refused;
  refused.url = fmt::format("http://127.0.0.1:{}/", closed);
  http::ClientRequest lookup;
  lookup.url = "http://no-such-host.invalid/";
  http::ClientRequest noAnswer;
  noAnswer.method = "PROPFIND";
  noAnswer.url = fmt::format("http://127.0.0.1:{}/", silent);
  noAnswer.answer_timeout = 200ms;
  http::ClientRequest upload;
  upload.method = "PUT";
  upload.url = noAnswer.url;
  upload.body = std::make_shared<endless>();
  upload.send_timeout = 200ms;
  std::vector<Case> cases{
      {"refused", refused, "the connection was refused"},
      {"lookup", lookup, "the host name no-such-host.invalid does not resolve"},
      {"no answer", noAnswer, "no answer within 200ms of sending the request"},
      {"upload", upload, "the store stopped taking the upload for " + base::FormatDuration(p.AttemptTimeout)},
  };
  for (auto& c : cases) {
    auto resp = client.Do(base::Background(), c.req);
    ASSERT_FALSE(resp) << c.name;
    base::Error err = FromHTTP(resp.error());
    EXPECT_EQ(Reason(p, err).value_or("(none)"), c.reason) << c.name << ": " << err.message();
  }
  auto stalled = client.Do(base::Background(), noAnswer);
  ASSERT_FALSE(stalled);
  auto* s = AsStall(FromHTTP(stalled.error()));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Kind, Kind::NoAnswer);
  EXPECT_EQ(s->Limit, 200ms);
  EXPECT_TRUE(EndedInSilence(FromHTTP(stalled.error())));
  // Not a transport failure: unchanged.
  base::Error plain("webdav: list http 500");
  EXPECT_EQ(FromHTTP(plain).message(), plain.message());
  close(silent_fd);
}

TEST(StallPolicy, ServerFieldTexts) {
  auto t = ServerFieldTexts("storages.fieldHelp.webdavAttemptTimeout", "Copies wait longer.");
  EXPECT_EQ(t.AttemptTimeout.Label, "Attempt timeout (seconds)");
  EXPECT_EQ(t.AttemptTimeout.HelpKey, "storages.fieldHelp.webdavAttemptTimeout");
  EXPECT_TRUE(t.AttemptTimeout.Help.ends_with("uploads too. A transfer that keeps moving is never cut, however long it "
                                              "takes. Copies wait longer."))
      << t.AttemptTimeout.Help;
  EXPECT_EQ(t.MaxAttempts.LabelKey, "storages.fields.maxAttempts");
  EXPECT_EQ(t.TotalTimeout.Label, "Give up after (seconds)");
  EXPECT_TRUE(ServerFieldTexts().AttemptTimeout.Help.ends_with("however long it takes."));
}

}  // namespace
}  // namespace tavmo::storage::stall

namespace tavmo::storage::stall {
namespace {

TEST(StallWatch, BytesKeepAWatchAliveAndSilenceCutsTheConnection) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto act = Track(sv[0]);
  {
    // Received bytes renew the watch well past its limit.
    auto w = Watch(act, 300ms, false);
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(100ms);
      act->Received();
    }
    EXPECT_FALSE(w->Stop());
    EXPECT_FALSE(act->IsCut());
  }
  {
    // Sent bytes count only for a sending call.
    auto w = Watch(act, 300ms, false);
    auto t0 = std::chrono::steady_clock::now();
    while (!w->Fired() && std::chrono::steady_clock::now() - t0 < 3s) {
      act->Sent();
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(w->Stop());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);
  }
  // The cut shut the socket down: a blocked read ends.
  EXPECT_TRUE(act->IsCut());
  char c;
  EXPECT_EQ(::recv(sv[0], &c, 1, 0), 0);
  CloseRaw(*act);
  EXPECT_EQ(act->FD(), -1);
  ::close(sv[1]);
}

TEST(StallDial, RefusedAndUnresolvedCarryTheirFacts) {
  auto refused = DialTCP(base::Context(), "127.0.0.1", 1, 2s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("connection refused"), std::string::npos) << refused.error().message();
  ASSERT_NE(base::As<NetError>(refused.error()), nullptr);
  EXPECT_EQ(base::As<NetError>(refused.error())->Op, "dial");
  auto nowhere = DialTCP(base::Context(), "nohost.invalid", 22, 2s);
  ASSERT_FALSE(nowhere);
  const auto* l = base::As<LookupError>(nowhere.error());
  ASSERT_NE(l, nullptr) << nowhere.error().message();
  EXPECT_TRUE(l->NotFound);
}

}  // namespace
}  // namespace tavmo::storage::stall
