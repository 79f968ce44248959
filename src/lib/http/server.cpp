#include "lib/http/server.h"

#include <openssl/ssl.h>
#include <sys/resource.h>

#include <climits>

#include "base/cpus.h"
#include "base/strings.h"
#include "lib/http/server_impl.h"

namespace tavmo::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {

std::string RemoteAddr(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped())
      return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + std::to_string(ep.port());
    return "[" + v6.to_string() + "]:" + std::to_string(ep.port());
  }
  return a.to_string() + ":" + std::to_string(ep.port());
}

// Connections the descriptor limit leaves room for, with a reserve for
// files, the catalogue and other listeners.
size_t AutoConnectionCap() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 10000;
  auto soft = static_cast<size_t>(rl.rlim_cur);
  // An eighth of the limit, at least 64 and at most 512 descriptors.
  size_t reserve = std::clamp<size_t>(soft / 8, 64, 512);
  return soft > reserve + 16 ? soft - reserve : std::max<size_t>(soft / 2, 1);
}

// Connections taken per wake of the acceptor, before other work on its
// loop gets a turn.
constexpr int kAcceptBatch = 64;

// Connections looked at for one that may make room; those passed over
// (busy ones) go to the back of their list, so the next look starts with
// others.
constexpr size_t kEvictScan = 64;

// A connection that may be closed to make room: it is closing anyway, or
// has sent nothing yet or waits between requests, with nothing unread.
bool Evictable(const ConnBase* c) {
  return c->Closing() || ((!c->heard || c->IdleKeepAlive()) && c->Quiet());
}

template <ConnBase* ConnBase::*Prev, ConnBase* ConnBase::*Next, class List>
void Unlink(List& l, ConnBase* c) {
  if (c->*Prev != nullptr) (c->*Prev)->*Next = c->*Next;
  else l.head = c->*Next;
  if (c->*Next != nullptr) (c->*Next)->*Prev = c->*Prev;
  else l.tail = c->*Prev;
  c->*Prev = c->*Next = nullptr;
}

template <ConnBase* ConnBase::*Prev, ConnBase* ConnBase::*Next, class List>
void Append(List& l, ConnBase* c) {
  c->*Prev = l.tail;
  c->*Next = nullptr;
  if (l.tail != nullptr) l.tail->*Next = c;
  else l.head = c;
  l.tail = c;
}

// The oldest connection of l that may make room, looking at no more than
// kEvictScan; null when none was found.
template <ConnBase* ConnBase::*Prev, ConnBase* ConnBase::*Next, class List>
ConnBase* OldestEvictable(List& l) {
  for (size_t i = 0, n = std::min(l.n, kEvictScan); i < n && l.head != nullptr; i++) {
    ConnBase* c = l.head;
    if (Evictable(c)) return c;
    Unlink<Prev, Next>(l, c);
    Append<Prev, Next>(l, c);
  }
  return nullptr;
}

}  // namespace

void Server::Impl::Watchdog() {
  std::unique_lock lock(busy_mu);
  while (!stopped) {
    if (!AnyBusy()) {
      // Nothing runs: sleep until a handler starts, so that an idle
      // server does not wake. A handler that started before the flag was
      // up is seen by the second look (both go through its list's lock).
      watchdog_asleep = true;
      if (!AnyBusy()) watchdog_cv.wait(lock, [&] { return stopped || watchdog_kick; });
      watchdog_kick = false;
      watchdog_asleep = false;
      continue;
    }
    watchdog_cv.wait_for(lock, std::chrono::milliseconds(25), [&] { return stopped.load(); });
    // Only connections whose handler runs are visited; idle ones cost
    // nothing here (their timeouts are their own timers).
    int64_t now = SteadyNanos();
    for (size_t i = 0; i < loops.size(); i++) {
      std::lock_guard l(busy[i].mu);
      for (ConnBase* c = busy[i].head; c != nullptr; c = c->busy_next) c->Tick(now);
    }
  }
}

bool Server::Impl::AnyBusy() {
  for (size_t i = 0; i < loops.size(); i++) {
    std::lock_guard l(busy[i].mu);
    if (busy[i].head != nullptr) return true;
  }
  return false;
}

void Server::Impl::AddBusy(ConnBase* c) {
  {
    auto& b = busy[c->Loop()];
    std::lock_guard lock(b.mu);
    if (c->busy_on) return;
    c->busy_on = true;
    c->busy_prev = nullptr;
    c->busy_next = b.head;
    if (b.head != nullptr) b.head->busy_prev = c;
    b.head = c;
  }
  if (watchdog_asleep) {
    std::lock_guard lock(busy_mu);
    watchdog_kick = true;
    watchdog_cv.notify_one();
  }
}

void Server::Impl::RemoveBusy(ConnBase* c) {
  auto& b = busy[c->Loop()];
  std::lock_guard lock(b.mu);
  if (!c->busy_on) return;
  c->busy_on = false;
  if (c->busy_prev != nullptr) c->busy_prev->busy_next = c->busy_next;
  else b.head = c->busy_next;
  if (c->busy_next != nullptr) c->busy_next->busy_prev = c->busy_prev;
  c->busy_prev = c->busy_next = nullptr;
}

void Server::Impl::Add(const std::shared_ptr<ConnBase>& c, std::string_view addr) {
  std::lock_guard lock(mu);
  conns.insert(c);
  auto it = by_addr.find(addr);
  if (it == by_addr.end()) {
    auto a = std::make_unique<AddressConns>();
    a->key = std::string(addr);
    std::string_view key = a->key;
    it = by_addr.emplace(key, std::move(a)).first;
  }
  AddressConns* a = it->second.get();
  a->n++;
  Append<&ConnBase::addr_prev, &ConnBase::addr_next>(*a, c.get());
  order.n++;
  Append<&ConnBase::all_prev, &ConnBase::all_next>(order, c.get());
  c->addr = a;
}

void Server::Impl::Uncount(ConnBase* c) {
  AddressConns* a = c->addr;
  if (a == nullptr) return;
  c->addr = nullptr;
  Unlink<&ConnBase::addr_prev, &ConnBase::addr_next>(*a, c);
  if (--a->n == 0) by_addr.erase(by_addr.find(std::string_view(a->key)));
  Unlink<&ConnBase::all_prev, &ConnBase::all_next>(order, c);
  order.n--;
}

void Server::Impl::Remove(const std::shared_ptr<ConnBase>& c) {
  std::lock_guard lock(mu);
  Uncount(c.get());
  if (conns.erase(c) > 0) loop_conns[c->Loop()]--;
  conns_cv.notify_all();
}

bool Server::Impl::Admit(std::string_view addr) {
  // The victim stops counting at once; it closes on its own loop.
  auto evict = [this](ConnBase* c) {
    Uncount(c);
    c->CloseIfIdle();
  };
  if (auto it = by_addr.find(addr); it != by_addr.end() && it->second->n >= max_per_addr) {
    ConnBase* v = OldestEvictable<&ConnBase::addr_prev, &ConnBase::addr_next>(*it->second);
    if (v == nullptr) {
      LogLimited("http server: connection refused at the per-address connection limit",
                 std::string(addr) + " " + std::to_string(max_per_addr));
      return false;
    }
    evict(v);
  }
  if (order.n >= max_conns) {
    ConnBase* v = OldestEvictable<&ConnBase::all_prev, &ConnBase::all_next>(order);
    if (v == nullptr) {
      LogLimited("http server: connection refused at the connection limit", std::to_string(max_conns));
      return false;
    }
    evict(v);
  }
  return true;
}

// Connections go to the loops in pairs: a loop serving two busy
// connections often finds the second's request ready when it has answered
// the first, instead of sleeping and being woken for each. The first half
// of the loops takes one connection each, so that a few connections still
// have a loop each, then a second each; beyond that the loop with the
// fewest whole pairs takes the next one, one with a pair begun first.
// Ties go to the first loop after the last one given the first of a pair.
size_t Server::Impl::PickLoop() {
  size_t n = loops.size(), best = next_loop % n;
  size_t half = std::max<size_t>(1, n / 2);
  // Lower ranks first.
  auto rank = [&](size_t i, int c) {
    int pairs = c / 2;
    int tie;
    if (pairs > 0) tie = c % 2 == 1 ? 0 : 1;  // a begun pair first
    else if (i < half) tie = c == 0 ? 0 : 1;  // the first half: one each, then a second
    else tie = c == 1 ? 2 : 3;                // then the rest, pair by pair
    return pairs * 4 + tie;
  };
  int best_rank = INT_MAX, best_count = 0;
  for (size_t k = 0; k < n; k++) {
    size_t i = (next_loop + k) % n;
    int c = loop_conns[i].load(std::memory_order_relaxed);
    int r = rank(i, c);
    if (r < best_rank) {
      best = i;
      best_rank = r;
      best_count = c;
    }
  }
  if (best_count % 2 == 0) next_loop = best + 1;
  loop_conns[best]++;
  return best;
}

std::pair<base::Context, std::shared_ptr<void>> Server::Impl::TrackHijack() {
  auto [ctx, cancel] = base::WithCancel(hijack_root);
  {
    std::lock_guard lock(mu);
    hijacked++;
  }
  auto self = shared_from_this();
  std::shared_ptr<void> lease(nullptr, [self, cancel](void*) {
    cancel();
    std::lock_guard lock(self->mu);
    self->hijacked--;
    self->conns_cv.notify_all();
  });
  return {ctx, lease};
}

DeadlineList& Server::Impl::Deadlines(size_t loop, int64_t length_ns) {
  auto& lists = deadlines[loop];
  for (auto& l : lists)
    if (l->length_ns == length_ns) return *l;
  // One list per length in use: the server's few timeouts.
  auto l = std::make_unique<DeadlineList>();
  l->length_ns = length_ns;
  l->timer = std::make_unique<asio::steady_timer>(*loops[loop]);
  lists.push_back(std::move(l));
  return *lists.back();
}

void Server::Impl::SetDeadline(size_t loop, ConnBase* c, base::Duration d) {
  ClearDeadline(c);
  if (d.count() <= 0) return;
  // Lengths beyond a year wait a year (no overflow of the clock).
  int64_t len = std::chrono::duration_cast<std::chrono::nanoseconds>(std::min<base::Duration>(d, std::chrono::hours(24 * 365))).count();
  auto& l = Deadlines(loop, len);
  c->dl_ns = SteadyNanos() + len;
  c->dl_list = &l;
  c->dl_prev = l.tail;
  c->dl_next = nullptr;
  if (l.tail) l.tail->dl_next = c;
  else l.head = c;
  l.tail = c;
  DeadlineArm(l);
}

void Server::Impl::ClearDeadline(ConnBase* c) {
  DeadlineList* l = c->dl_list;
  if (!l) return;
  if (c->dl_prev) c->dl_prev->dl_next = c->dl_next;
  else l->head = c->dl_next;
  if (c->dl_next) c->dl_next->dl_prev = c->dl_prev;
  else l->tail = c->dl_prev;
  c->dl_prev = c->dl_next = nullptr;
  c->dl_list = nullptr;
}

void Server::Impl::DeadlineFire(DeadlineList& l) {
  l.armed_ns = 0;
  int64_t now = SteadyNanos();
  while (l.head && l.head->dl_ns <= now) {
    // Listed connections are alive: each waits on I/O that holds it.
    ConnBase* c = l.head;
    ClearDeadline(c);
    c->DeadlinePassed();
  }
  DeadlineArm(l);
}

void Server::Impl::DeadlineArm(DeadlineList& l) {
  // Armed already: for the same or an older head, which is no later.
  if (l.armed_ns != 0 || !l.head) return;
  l.armed_ns = l.head->dl_ns;
  l.timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(l.armed_ns)));
  l.timer->async_wait([this, &l](error_code ec) {
    if (!ec) DeadlineFire(l);
  });
}

void Server::Impl::LogLimited(std::string_view msg, std::string_view err) {
  int suppressed;
  {
    std::lock_guard lock(log_mu);
    int64_t now = SteadyNanos();
    if (now < log_next_ns) {
      log_suppressed++;
      return;
    }
    log_next_ns = now + 1'000'000'000;
    suppressed = log_suppressed;
    log_suppressed = 0;
  }
  opt.logger.Warn(msg, {{"err", err}, {"suppressed", suppressed}});
}

void Server::Impl::Accept() {
  if (shutting_down) return;  // set before closed, by Shutdown and Close
  // `this` outlives every handler run: the I/O threads stop before the
  // server state can go. Waits for connections, then takes those waiting
  // (the acceptor does not block); each goes to the loop PickLoop chooses
  // as it is taken. A connection's handlers run on its event loop, which
  // one thread runs: that serialises them without a strand of its own.
  acceptor.async_wait(tcp::acceptor::wait_read, [this](error_code ec) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open() || shutting_down) return;
    for (int taken = 0; !ec && taken < kAcceptBatch; taken++) {
      size_t loop = PickLoop();
      PlainSocket sock = acceptor.accept(*loops[loop], ec);
      if (ec) {
        loop_conns[loop]--;
        break;
      }
      OnAccepted(std::move(sock), loop);
    }
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
      if (!acceptor.is_open() || shutting_down) return;
      // Out of descriptors and the like: log and try again shortly.
      LogLimited("http server: accept failed", ec.message());
      auto t = std::make_shared<asio::steady_timer>(ioc, std::chrono::milliseconds(50));
      t->async_wait([this, t](error_code) { Accept(); });
      return;
    }
    Accept();
  });
}

void Server::Impl::OnAccepted(PlainSocket sock, size_t loop) {
  error_code ec;
  auto ep = sock.remote_endpoint(ec);
  std::string remote = ec ? "" : RemoteAddr(ep);
  {
    std::lock_guard lock(mu);
    if (!Admit(ClientAddress(remote))) {
      loop_conns[loop]--;
      sock.close(ec);
      return;
    }
  }
  sock.set_option(tcp::no_delay(true), ec);
  auto self = shared_from_this();
  if (ssl) StartTLSConn(self, std::move(sock), std::move(remote), loop);
  else StartPlainConn(self, std::move(sock), std::move(remote), loop);
}

void Server::Impl::CloseNow(std::chrono::steady_clock::duration grace) {
  shutting_down = true;
  asio::post(acceptor.get_executor(), [this] {
    error_code ec;
    acceptor.close(ec);
  });
  size_t cut = 0;
  {
    // Cut first, so that a handler woken by its cancelled context cannot
    // send an answer any more.
    std::lock_guard lock(mu);
    for (const auto& c : conns) {
      if (!c->Closing() && !c->IdleKeepAlive()) cut++;
      c->ForceClose();
    }
    cut += static_cast<size_t>(hijacked);
  }
  cancel_hijacks();
  cancel_root();
  if (cut > 0) opt.logger.Warn("http server: connections cut at shutdown", {{"connections", cut}});
  {
    std::unique_lock lock(mu);
    conns_cv.wait_for(lock, grace, [&] { return conns.empty() && hijacked == 0; });
  }
  {
    std::lock_guard lock(busy_mu);
    stopped = true;
  }
  watchdog_cv.notify_all();
  if (watchdog.joinable()) watchdog.join();
  work.clear();
  for (auto* l : loops) l->stop();
  for (auto& t : io_threads)
    if (t.joinable()) t.join();
  std::unordered_set<std::shared_ptr<ConnBase>> rest;
  {
    std::lock_guard lock(mu);
    rest.swap(conns);
  }
  if (rest.empty()) {
    // Every connection closed, but the completions of their cancelled
    // operations may still wait in the loops, each holding its connection
    // and so this state: they run now (each returns at once) instead of
    // keeping it alive for good.
    for (auto* l : loops) {
      l->restart();
      l->poll();
    }
  }
  // Workers blocked on I/O that will never complete now go on.
  for (const auto& c : rest) c->AbortWaits();
  int busy_workers = pool->Stop(std::chrono::milliseconds(100));
  if (busy_workers > 0)
    opt.logger.Warn("http server: abandoning handlers that did not return", {{"handlers", busy_workers}});
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { Close(); }

base::Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options) {
  auto impl = std::make_shared<Impl>();
  impl->opt = std::move(options);
  auto& o = impl->opt;
  if (!o.handler) return base::Fail("http server: no handler");
  std::string host = o.addr, port = "0";
  size_t colon = o.addr.rfind(':');
  if (colon != std::string::npos && o.addr.find(']', colon) == std::string::npos) {
    host = o.addr.substr(0, colon);
    port = o.addr.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  int port_num = -1;
  if (!port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    port_num = std::stoi(port);
  if (port_num < 0 || port_num > 65535) return base::Fail(base::Errorf("http server: bad port in {}", o.addr));
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) {
    tcp::resolver res(impl->ioc);
    auto results = res.resolve(host, port, ec);
    if (ec || results.empty()) return base::Fail(base::Errorf("http server: resolve {}: {}", host, ec.message()));
    addr = results.begin()->endpoint().address();
  }
  tcp::endpoint ep(addr, static_cast<unsigned short>(port_num));
  impl->protocol = ep.protocol();
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->acceptor.non_blocking(true, ec);
  if (ec) return base::Fail(base::Errorf("http server: listen {}: {}", o.addr, ec.message()));
  impl->port = impl->acceptor.local_endpoint().port();
  impl->host = addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string();
  if (!o.tls_cert_file.empty() || !o.tls_key_file.empty() || o.tls_certificate) {
    impl->ssl = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    auto& ctx = *impl->ssl;
    ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                    asio::ssl::context::single_dh_use);
    // Client-initiated renegotiation costs the server a handshake per ask.
    SSL_CTX_set_options(ctx.native_handle(), SSL_OP_NO_RENEGOTIATION);
    if (!o.tls_certificate) {
      ctx.use_certificate_chain_file(o.tls_cert_file, ec);
      if (ec) return base::Fail(base::Errorf("http server: TLS certificate {}: {}", o.tls_cert_file, ec.message()));
      ctx.use_private_key_file(o.tls_key_file, asio::ssl::context::pem, ec);
      if (ec) return base::Fail(base::Errorf("http server: TLS key {}: {}", o.tls_key_file, ec.message()));
    }
    SetUpTLSChoice(*impl, ctx.native_handle());
  }
  impl->max_conns = o.max_connections == 0 ? AutoConnectionCap() : o.max_connections;
  impl->max_per_addr = o.max_connections_per_address == 0 ? std::max<size_t>(impl->max_conns / 8, 64)
                                                           : o.max_connections_per_address;
  std::tie(impl->root, impl->cancel_root) = base::WithCancel(o.base_context);
  std::tie(impl->hijack_root, impl->cancel_hijacks) = base::WithCancel(impl->root);
  // Sized by the CPUs this process may use (its mask and quota), not the
  // machine's: loops beyond them only contend.
  const int cpus = base::UsableCpus();
  int n = o.io_threads;
  if (n <= 0) n = std::clamp(cpus, 1, 64);
  impl->loops.push_back(&impl->ioc);
  for (int i = 1; i < n; i++) {
    impl->more.push_back(std::make_unique<asio::io_context>(1));
    impl->loops.push_back(impl->more.back().get());
  }
  // Each loop's deadline lists for the configured timeouts; their timers
  // make the loop's event machinery (epoll, eventfd, timerfd) now: made on
  // a loop's first connection it could fail for want of descriptors just
  // when they run out.
  impl->loop_conns = std::make_unique<std::atomic<int>[]>(impl->loops.size());
  impl->busy = std::make_unique<Impl::BusyList[]>(impl->loops.size());
  impl->lingering = std::make_unique<Impl::LoopCount[]>(impl->loops.size());
  impl->deadlines.resize(impl->loops.size());
  for (size_t i = 0; i < impl->loops.size(); i++) {
    impl->Deadlines(i, 0);
    for (base::Duration d : {o.read_header_timeout, o.write_timeout, o.idle_timeout})
      if (d.count() > 0) impl->Deadlines(i, std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  // Cancelled with root; their cancel functions are not needed.
  for (int i = 0; i < n; i++) impl->loop_roots.push_back(base::WithCancel(impl->root).first);
  int workers = o.max_workers;
  if (workers <= 0) workers = std::clamp(8 * cpus, 16, 256);
  impl->pool = std::make_shared<WorkerPool>(workers, o.worker_stack_bytes);
  // Waiting workers sleep in poll, so the cap bounds threads, not CPU; a
  // worker that finds requests queued hands its connection back instead of
  // waiting, and a request that comes while every worker waits is taken
  // within one wait (kLingerNs). Every worker may wait: the cap is shared
  // out by loop (connections are dealt to loops evenly).
  impl->max_lingering = std::max(1, workers / static_cast<int>(impl->loops.size()));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

void Server::Start() {
  auto impl = impl_;
  std::lock_guard lock(impl->mu);
  if (impl->started || impl->closed) return;
  impl->started = true;
  for (auto* l : impl->loops) impl->work.emplace_back(l->get_executor());
  asio::post(impl->acceptor.get_executor(), [raw = impl.get()] { raw->Accept(); });
  auto* raw = impl.get();
  for (auto* l : impl->loops)
    impl->io_threads.emplace_back([l, raw] {
      // An exception out of a handler ends that handler, not the process.
      while (true) {
        try {
          l->run();
          return;
        } catch (const std::exception& e) {
          raw->opt.logger.Error("http server: event loop handler failed", {{"err", std::string(e.what())}});
        }
      }
    });
  impl->watchdog = std::thread([raw] { raw->Watchdog(); });
}

base::Status Server::Shutdown(base::Duration deadline) {
  auto impl = impl_;
  {
    std::lock_guard lock(impl->mu);
    if (impl->closed) return base::Ok();
  }
  auto until = std::chrono::steady_clock::now() + deadline;
  impl->shutting_down = true;
  asio::post(impl->acceptor.get_executor(), [raw = impl.get()] {
    error_code ec;
    raw->acceptor.close(ec);
  });
  // Hijacked connections (WebSockets) have no answer to finish: they are
  // told to end now.
  impl->cancel_hijacks();
  bool cut = false;
  {
    std::unique_lock lock(impl->mu);
    while (!impl->conns.empty() || impl->hijacked > 0) {
      for (const auto& c : impl->conns) c->CloseIfIdle();
      auto now = std::chrono::steady_clock::now();
      if (now >= until) {
        cut = true;
        break;
      }
      impl->conns_cv.wait_until(lock, std::min(until, now + std::chrono::milliseconds(100)));
    }
  }
  {
    std::lock_guard lock(impl->mu);
    if (impl->closed) return base::Ok();
    impl->closed = true;
  }
  // What is left is cut at once; handlers get a moment to see their
  // cancelled contexts, within the deadline's spirit.
  impl->CloseNow(std::chrono::milliseconds(cut ? 50 : 0));
  if (cut) return base::Fail(base::kErrDeadlineExceeded);
  return base::Ok();
}

void Server::Close() {
  auto impl = impl_;
  if (!impl) return;
  {
    std::lock_guard lock(impl->mu);
    if (impl->closed) return;
    impl->closed = true;
  }
  impl->CloseNow(std::chrono::milliseconds(200));
}

int Server::Port() const { return impl_->port; }
std::string Server::Addr() const { return impl_->host + ":" + std::to_string(impl_->port); }
size_t Server::ActiveConnections() const {
  std::lock_guard lock(impl_->mu);
  size_t n = static_cast<size_t>(impl_->hijacked);
  for (const auto& c : impl_->conns) n += c->Closing() ? 0 : 1;
  return n;
}
int Server::WorkerThreads() const { return impl_->pool->Threads(); }
int Server::IOLoops() const { return static_cast<int>(impl_->loops.size()); }
int Server::MaxWorkers() const { return impl_->pool->Cap(); }
size_t Server::QueuedRequests() const { return impl_->pool->Queued(); }

}  // namespace tavmo::http
