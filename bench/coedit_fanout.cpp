// Delivery time of co-editing entries to every member's socket: 10 members
// of one session, each on a real WebSocket to the co-editing socket, while
// one of them appends "changes" entries at 20 a second for 30 seconds. The
// time from the append's start to the entry's arrival at each socket, p50
// and p99, beside the floor: the same frames sent through a plain loopback
// WebSocket server that echoes each frame to the same 10 sockets, in the
// same run.
//
// One process on SQLite (every socket on the appending relay: its watcher
// wakes them at once); goal p99 <= 50 ms. Two servers on PostgreSQL (two
// relays with their own pools on one database, half the sockets on the
// other one, which notices appends by polling every 2 s); goal p99 <=
// 2.5 s. The PostgreSQL run needs TAVMO_TEST_POSTGRES naming a folder of
//   scripts/postgres-private.sh start DIR
// and is left out with a line saying so otherwise.
//
//   bench_coedit_fanout [--seconds N] [--rate N] [--members N]
//
// bench-deps: tavmo_handlers_coeditapi tavmo_coedit tavmo_db tavmo_db_drivers_sqlite tavmo_db_drivers_postgres tavmo_lib_ws tavmo_lib_http tavmo_auth tavmo_lib_sql
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/io.h"
#include "base/strings.h"
#include "catalogue/db/drivers/postgres/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/migrate.h"
#include "content/coedit/coedit.h"
#include "httpapi/handlers/coeditapi/coeditapi.h"
#include "lib/http/server.h"
#include "lib/sql/postgres_testing.h"
#include "lib/ws/ws.h"
#include "catalogue/db/store.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using json = nlohmann::json;
using clk = std::chrono::steady_clock;

struct settings {
  int seconds = 30;
  int rate = 20;
  int members = 10;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

int64_t nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(clk::now().time_since_epoch()).count(); }

// Every socket is kept by the rights check.
class allowAll final : public handlers::CoEditApps {
 public:
  std::variant<handlers::CoEditApp, handlers::CoEditRefusal> App(http::Request&, std::string_view,
                                                                 std::string_view) override {
    return handlers::CoEditRefusal{404, "not_found", "app_missing", {}, false};
  }
  std::variant<handlers::CoEditOpening, handlers::CoEditRefusal> Open(http::Request&, const handlers::CoEditApp&,
                                                                      std::string_view, std::string_view,
                                                                      bool) override {
    return handlers::CoEditRefusal{404, "not_found", "path_missing", {}, false};
  }
  bool StillAllowed(const base::Context&, const model::User&, const model::CoEditSession&, bool) override {
    return true;
  }
};

// Arrival times of sent frames, in milliseconds after their send time.
class latencies {
 public:
  void Add(double ms) {
    std::lock_guard lk(mu_);
    v_.push_back(ms);
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return v_.size();
  }
  double At(double q) {
    std::lock_guard lk(mu_);
    if (v_.empty()) return -1;
    std::vector<double> s = v_;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, static_cast<size_t>(q * static_cast<double>(s.size())))];
  }

 private:
  std::mutex mu_;
  std::vector<double> v_;
};

// The send time a payload carries: its first 20 bytes in decimal.
int64_t sentAt(std::string_view payload) { return std::strtoll(std::string(payload.substr(0, 20)).c_str(), nullptr, 10); }
std::string stamp() {
  std::string p = std::to_string(nowNs());
  p.insert(0, 20 - p.size(), '0');
  return p + std::string(180, 's');
}

// Reads a socket until it closes, timing every entry (or echoed frame)
// that carries a payload.
std::thread receive(std::shared_ptr<ws::Conn> c, latencies& lat, const base::Context& ctx) {
  return std::thread([c, &lat, ctx] {
    while (true) {
      auto m = c->Read(ctx);
      if (!m) return;
      int64_t at = nowNs();
      json j = json::parse(m->data, nullptr, false);
      if (!j.is_object() || j.value("type", "") != "entry") continue;
      const json& e = j["entry"];
      if (e.value("kind", "") != "changes") continue;
      auto raw = base::Base64Decode(e.value("ct", ""));
      if (!raw) continue;
      lat.Add(static_cast<double>(at - sentAt(*raw)) / 1e6);
    }
  });
}

std::unique_ptr<http::Server> serve(http::Handler h) {
  http::ServerOptions o;
  o.handler = std::move(h);
  auto s = http::Server::Listen(std::move(o));
  if (!s) die("listen: " + s.error().message());
  (*s)->Start();
  return std::move(*s);
}

std::shared_ptr<ws::Conn> dial(int port, const std::string& target) {
  auto c = ws::Dial(base::Background(), "ws://127.0.0.1:" + std::to_string(port) + target);
  if (!c) die("dial: " + c.error().message());
  return std::shared_ptr<ws::Conn>(std::move(*c));
}

// The floor: a WebSocket server that sends every frame the first socket
// sends to every socket, in the frame form the co-editing socket uses.
void echoFloor(const settings& s, latencies& lat) {
  std::mutex mu;
  std::vector<ws::Conn*> conns;
  auto srv = serve([&](http::ResponseWriter& w, http::Request& r) {
    auto c = ws::Upgrade(w, r);
    if (!c) return;
    std::unique_ptr<ws::Conn> conn = std::move(*c);
    bool first;
    {
      std::lock_guard lk(mu);
      first = conns.empty();
      conns.push_back(conn.get());
    }
    while (true) {
      auto m = conn->Read(base::Background());
      if (!m) break;
      if (!first) continue;
      std::lock_guard lk(mu);
      for (ws::Conn* o : conns) (void)o->Write(base::Background(), ws::MessageType::kText, m->data);
    }
    std::lock_guard lk(mu);
    std::erase(conns, conn.get());
  });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::vector<std::shared_ptr<ws::Conn>> socks;
  std::vector<std::thread> readers;
  for (int i = 0; i < s.members; ++i) {
    socks.push_back(dial(srv->Port(), "/echo"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the first one dialled is the sender
    readers.push_back(receive(socks.back(), lat, ctx));
  }
  const int n = s.seconds * s.rate;
  auto next = clk::now();
  for (int i = 1; i <= n; ++i) {
    coedit::Entry e;
    e.Seq = i;
    e.Kind = "changes";
    e.Client = "c1";
    e.Ctr = i;
    e.CT = stamp();
    std::string frame = R"({"type":"entry","entry":)" + coedit::EntryJSON(e) + "}";
    if (!socks[0]->Write(base::Background(), ws::MessageType::kText, frame)) die("echo send failed");
    next += std::chrono::microseconds(1'000'000 / s.rate);
    std::this_thread::sleep_until(next);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  cancel();
  for (auto& c : socks) (void)c->Close(ws::kCloseNormal, "");
  for (auto& t : readers) t.join();
  srv->Close();
}

struct server {
  std::shared_ptr<handlers::CoEdit> h;
  std::unique_ptr<http::Server> http;
};

server coeditServer(std::shared_ptr<db::Store> store, const fs::path& blobs) {
  coedit::Options o;
  o.Store = store;
  o.BlobDir = blobs.string();
  o.PollEvery = std::chrono::seconds(2);
  server s;
  s.h = std::make_shared<handlers::CoEdit>();
  s.h->Relay = coedit::Relay::New(std::move(o));
  s.h->Store = store;
  s.h->Apps = std::make_shared<allowAll>();
  s.http = serve([h = s.h](http::ResponseWriter& w, http::Request& r) { h->Socket(w, r); });
  return s;
}

// 10 members of one session, the first holding the lease and appending;
// with two stores, every second member's socket is on the second server.
void fanout(const settings& s, std::shared_ptr<db::Store> a, std::shared_ptr<db::Store> b, const fs::path& dir,
            latencies& lat, latencies& appends) {
  base::Context ctx = base::Background();
  server one = coeditServer(a, dir / "blobs");
  server two = b ? coeditServer(b, dir / "blobs") : server{};
  coedit::OpenRequest req;
  req.StorageID = 1;
  req.Path = "/bench/fanout.txt";
  req.Doc = coedit::DocKey(req.StorageID, req.Path);
  req.App = "notes";
  req.Build = "notes@1";
  req.FileSig = "sig";
  req.KeyMode = std::string(coedit::kModeFolder);
  std::string sid;
  std::vector<std::pair<std::string, int64_t>> members;  // client, account
  for (int i = 0; i < s.members; ++i) {
    auto u = a->CreateUser(ctx, "member" + std::to_string(i) + "@bench.test", "", "user", "en", "UTC");
    if (!u) die("account: " + u.error().message());
    coedit::Identity id{u->ID, std::to_string(u->ID), "member " + std::to_string(i), true,
                        coedit::TokenHash("token " + std::to_string(i))};
    auto hello = one.h->Relay->Open(ctx, req, id);
    if (!hello) die("open: " + hello.error().message());
    if (i == 0) {
      sid = hello->SID;
      base::StringReader base(std::string(1000, 'b'));
      if (!one.h->Relay->SetKey(ctx, sid, hello->Me.Client, "sealed") ||
          !one.h->Relay->PutBlob(ctx, sid, hello->Me.Client, "base", base)) {
        die("the session did not become ready");
      }
    }
    members.emplace_back(hello->Me.Client, u->ID);
  }
  if (!one.h->Relay->Lease(ctx, sid, members[0].first, "acquire", 0).value_or(false)) die("no lease");
  int64_t head = one.h->Relay->Session(ctx, sid)->Head;

  auto [rctx, cancel] = base::WithCancel(base::Background());
  std::vector<std::shared_ptr<ws::Conn>> socks;
  std::vector<std::thread> readers;
  for (int i = 0; i < s.members; ++i) {
    server& at = (b && i % 2 == 1) ? two : one;
    auto t = at.h->tickets->Mint(handlers::coeditTicket{sid, members[i].first, members[i].second, true},
                                 std::chrono::seconds(60));
    if (!t) die("ticket: " + t.error().message());
    socks.push_back(dial(at.http->Port(), "/api/coedit/ws?ticket=" + *t));
    if (!socks.back()->Write(ctx, ws::MessageType::kText, json{{"type", "subscribe"}, {"from", head}}.dump())) {
      die("subscribe failed");
    }
    readers.push_back(receive(socks.back(), lat, rctx));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int n = s.seconds * s.rate;
  auto next = clk::now();
  for (int i = 1; i <= n; ++i) {
    int64_t t0 = nowNs();
    auto seq = one.h->Relay->Append(ctx, sid, members[0].first, "changes", head, i, stamp());
    if (!seq) die("append: " + seq.error().message());
    appends.Add(static_cast<double>(nowNs() - t0) / 1e6);
    head = *seq;
    next += std::chrono::microseconds(1'000'000 / s.rate);
    std::this_thread::sleep_until(next);
  }
  // The other server's sockets see the last appends at their next poll.
  auto until = clk::now() + std::chrono::seconds(b ? 5 : 1);
  while (lat.Size() < static_cast<size_t>(n * s.members) && clk::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (lat.Size() < static_cast<size_t>(n * s.members)) {
    std::fprintf(stderr, "bench: %zu of %d deliveries arrived\n", lat.Size(), n * s.members);
  }
  cancel();
  for (auto& c : socks) (void)c->Close(ws::kCloseNormal, "");
  for (auto& t : readers) t.join();
  one.http->Close();
  if (two.http) two.http->Close();
}

std::shared_ptr<db::Store> sqliteStore(const fs::path& file) {
  base::Context ctx = base::Background();
  db::sqlite::Driver d;
  auto sdb = d.Open(ctx, file.string());
  if (!sdb || !db::Migrate(ctx, d, *sdb)) die("sqlite catalogue");
  auto store = d.NewStore(*sdb);
  if (!store) die("sqlite store");
  return *store;
}

void report(const char* what, latencies& ours, latencies& appends, latencies& floor, double goal_ms,
            const settings& s) {
  std::printf(
      "coedit fanout, %s: %d members, %d appends/s for %d s: p50 %.1f ms, p99 %.1f ms (%zu deliveries; the append "
      "call itself p50 %.1f ms, p99 %.1f ms); loopback echo p50 %.1f ms, p99 %.1f ms; goal p99 <= %.0f ms: %s\n",
      what, s.members, s.rate, s.seconds, ours.At(0.5), ours.At(0.99), ours.Size(), appends.At(0.5), appends.At(0.99),
      floor.At(0.5), floor.At(0.99), goal_ms, ours.At(0.99) >= 0 && ours.At(0.99) <= goal_ms ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  settings s;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (v <= 0) die("bad value for " + k);
    if (k == "--seconds") {
      s.seconds = v;
    } else if (k == "--rate") {
      s.rate = v;
    } else if (k == "--members") {
      s.members = v;
    } else {
      die("unknown option " + k);
    }
  }
  base::SetDefaultLogger(base::Logger(base::NewTextHandler([](std::string_view) {}, base::Level::kError)));
  char tmpl[] = "/tmp/bench-coedit-fanout-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) die("temporary folder");
  const fs::path dir = tmpl;

  latencies floor, local, localAppends;
  echoFloor(s, floor);
  fanout(s, sqliteStore(dir / "one.sqlite"), nullptr, dir / "one", local, localAppends);
  report("one process on SQLite", local, localAppends, floor, 50, s);

  namespace pgt = sql::postgres::testing;
  auto pg = pgt::FindPrivateServer();
  if (pg.dsn.empty()) {
    std::printf("coedit fanout, two servers on PostgreSQL: left out (%s)\n", pg.skip.c_str());
  } else {
    auto scratch = pgt::ScratchDatabase::Create(pg.dsn, "bench_coedit_fanout");
    if (!scratch) die("database: " + scratch.error().message());
    base::Context ctx = base::Background();
    db::postgres::Driver d;
    auto open = [&]() {
      auto pool = d.Open(ctx, scratch->DSN());
      if (!pool) die("postgres: " + pool.error().message());
      return *pool;
    };
    auto poolA = open();
    if (auto st = db::Migrate(ctx, d, poolA); !st) die("migrate: " + st.error().message());
    auto poolB = open();
    auto a = d.NewStore(poolA);
    auto b = d.NewStore(poolB);
    if (!a || !b) die("postgres store");
    latencies two, twoAppends;
    fanout(s, *a, *b, dir / "two", two, twoAppends);
    report("two servers on PostgreSQL", two, twoAppends, floor, 2500, s);
  }
  fs::remove_all(dir);
  return 0;
}
