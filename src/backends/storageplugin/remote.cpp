// Remote storage plug-ins: the address rule, the loop that adopts one and
// checks its health, and the reading of network failures.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "backends/storageplugin/client.h"
#include "backends/storageplugin/manager.h"
#include "backends/storageplugin/manager_impl.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/url.h"
#include "edge/outbound/outbound.h"
#include "lib/http/client.h"

namespace tavmo::storageplugin {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kResolveLimit = 10s;
constexpr base::Duration kHealthCheck = 15s;
constexpr base::Duration kAdoptLimit = 30s;
constexpr base::Duration kFirstWait = 5s;
constexpr base::Duration kWaitStep = 5s;
constexpr base::Duration kLongestWait = 60s;

// Every address host resolves to, as numeric text, within limit: the
// lookup runs on a task of its own, which a late answer outlives harmlessly.
base::Result<std::vector<std::string>> resolveWithin(const base::Context& ctx, const std::string& host,
                                                     base::Duration limit) {
  struct lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Result<std::vector<std::string>> out = std::vector<std::string>{};
  };
  auto l = std::make_shared<lookup>();
  std::thread([l, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    base::Result<std::vector<std::string>> out = std::vector<std::string>{};
    if (int g = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); g != 0) {
      out = base::Fail(base::Errorf("lookup {}: {}", host, ::gai_strerror(g)));
    } else {
      for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
        char buf[INET6_ADDRSTRLEN] = {};
        const void* src = a->ai_family == AF_INET6
                              ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                              : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
        if (::inet_ntop(a->ai_family, src, buf, sizeof buf) != nullptr) out->emplace_back(buf);
      }
      ::freeaddrinfo(res);
    }
    std::lock_guard lock(l->mu);
    l->out = std::move(out);
    l->done = true;
    l->cv.notify_all();
  }).detach();
  base::CancelRegistration reg = ctx.OnCancel([l] {
    std::lock_guard lock(l->mu);
    l->cv.notify_all();
  });
  std::unique_lock lock(l->mu);
  bool done = l->cv.wait_for(lock, limit, [&] { return l->done || ctx.Done(); }) && l->done;
  lock.unlock();
  reg.Unregister();
  if (!done) return base::Fail(base::Errorf("lookup {}: no answer within {}", host, base::FormatDuration(limit)));
  std::lock_guard again(l->mu);
  return l->out;
}

}  // namespace

base::Status checkRemoteAddress(const base::Context& ctx, std::string_view address) {
  auto u = base::ParseURL(base::TrimSpace(address));
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) {
    return base::Fail(base::Error("a remote plugin address must be an http(s):// URL"));
  }
  if (u->scheme == "https") return base::Ok();
  std::string host = u->Hostname();
  auto refuse = [&host]() { return base::Fail(Rejected(base::Wrapf(base::Error(kErrNotPrivate), "{}", host))); };
  if (auto ip = outbound::ParseIP(host)) {
    if (outbound::Private(ip)) return base::Ok();
    return refuse();
  }
  auto addrs = resolveWithin(ctx, host, kResolveLimit);
  if (!addrs || addrs->empty()) return refuse();
  for (const auto& a : *addrs) {
    if (!outbound::Private(outbound::ParseIP(a))) return refuse();
  }
  return base::Ok();
}

bool isNetErr(const base::Error& err) {
  if (base::As<http::TransportFailure>(err) != nullptr) return true;
  if (base::Is(err, base::kErrDeadlineExceeded) || base::Is(err, http::kErrClientTimeout) ||
      base::Is(err, http::kErrNoAnswer) || base::Is(err, http::kErrSendStalled) ||
      base::Is(err, base::kErrUnexpectedEOF)) {
    return true;
  }
  const std::string& m = err.message();
  return m.find("connection refused") != std::string::npos || m.find("connection reset") != std::string::npos ||
         m.find("Connection refused") != std::string::npos || m.find("Connection reset") != std::string::npos;
}

void Manager::runRemote(const base::Context& ctx, std::shared_ptr<entry> e) {
  model::Plugin row;
  {
    std::lock_guard lock(e->mu);
    row = e->row;
  }
  auto token = box_.Open(row.TokenSealed);
  if (!token) {
    setFailed(e, kStateRefused, base::Wrap(token.error(), "token cannot be opened (TAVMO_SECRET_KEY changed?)"));
    return;
  }
  auto addr = ParseAddress(row.Address);
  if (!addr) {
    setFailed(e, kStateRefused, addr.error());
    return;
  }
  if (auto st = checkRemoteAddress(ctx, row.Address); !st) {
    if (ctx.Done()) return;
    setFailed(e, kStateRefused, st.error());
    return;
  }
  auto client = NewClient(addr->Network, addr->Dial, addr->Base, std::move(*token));
  base::Duration wait = kFirstWait;
  while (!ctx.Done()) {
    bool running;
    {
      std::lock_guard lock(e->mu);
      running = e->state == kStateRunning;
    }
    if (running) {
      auto [hctx, hcancel] = base::WithTimeout(ctx, kHealthCheck);
      auto d = client->Describe(hctx);
      hcancel();
      if (!d && !ctx.Done()) {
        unregister(e);
        {
          std::lock_guard lock(e->mu);
          e->client.reset();
        }
        setFailed(e, kStateFailed, d.error());
      }
    } else {
      auto [actx, acancel] = base::WithTimeout(ctx, kAdoptLimit);
      auto st = adopt(actx, e, client);
      acancel();
      if (!st) {
        if (ctx.Done()) break;
        bool retried = asPluginError(st.error()) != nullptr || isNetErr(st.error());
        setFailed(e, retried ? kStateFailed : kStateRefused, st.error());
        if (!retried) break;
      } else {
        wait = kFirstWait;
      }
    }
    if (!sleep(ctx, wait)) break;
    if (wait < kLongestWait) wait += kWaitStep;
  }
  client->Close();
}

}  // namespace tavmo::storageplugin
