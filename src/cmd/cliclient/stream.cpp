// The change stream: a ticket, a WebSocket with the ticket as its only
// credential, a watch of the roots, their changes handed on, pings, and
// reconnects with back-off; and the stateless check of one folder.
#include "cmd/cliclient/stream.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/request_impl.h"
#include "lib/ws/ws.h"

namespace tavmo::cliclient {

namespace {

using clock = std::chrono::steady_clock;

constexpr base::Duration kPingEvery = base::seconds(25);
constexpr base::Duration kAckTimeout = base::seconds(10);
constexpr base::Duration kUnsupportedRetry = base::minutes(10);
constexpr base::Duration kMaxBackoff = base::seconds(60);
constexpr base::Duration kPongTimeout = base::seconds(15);
constexpr base::Duration kDialTimeout = base::seconds(20);
constexpr base::Duration kConnectTimeout = base::seconds(15);
constexpr base::Duration kWriteTimeout = base::seconds(10);
// The largest message read; a larger one ends the connection.
constexpr size_t kMaxMessage = 1 << 20;
constexpr size_t kAckQueue = 4;

base::Duration orDefault(base::Duration d, base::Duration def) { return d.count() > 0 ? d : def; }

// A wait as "4s", "1m0s" or "1h2m3s", to the nearest second.
std::string fmtWait(base::Duration d) {
  int64_t s = (std::chrono::duration_cast<std::chrono::milliseconds>(d).count() + 500) / 1000;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, s / 60 % 60, s % 60);
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    out += s;
    out.push_back('\0');
  }
  return out;
}

// A one-use ticket for the socket; never logged.
base::Result<std::string> wsTicket(const Client& c, const base::Context& ctx) {
  auto raw = [&]() -> base::Result<std::string> {
    Request r = TRY(newRequest(c, ctx, "POST", "/api/files/ws-ticket"));
    return doJSON(c, std::move(r));
  }();
  if (!raw) {
    const APIError* api = AsAPIError(raw.error());
    if (api != nullptr && (api->Status == 404 || api->Status == 405 || api->Status == 503)) {
      return base::Fail(base::Wrap(raw.error(), ErrNoChangeStream.message()).AlsoIs(ErrNoChangeStream));
    }
    return base::Fail(base::Wrap(raw.error(), "ticket"));
  }
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  std::string ticket;
  if (j.is_object() && j.contains("ticket") && j["ticket"].is_string()) ticket = j["ticket"].get<std::string>();
  if (ticket.empty()) {
    return base::Fail(base::Error(fmt::format("{}: ticket response carried no ticket", ErrNoChangeStream.message()))
                          .WithSentinel(ErrNoChangeStream));
  }
  return ticket;
}

std::string watchMessage(const std::vector<std::string>& roots) {
  nlohmann::json paths = nlohmann::json::array();
  for (const auto& r : roots) paths.push_back(r);
  return nlohmann::json{{"type", "watch"}, {"paths", std::move(paths)}}.dump();
}

std::optional<TreeChange> treeChangeOf(const nlohmann::json& j) {
  TreeChange tc;
  auto text = [&](const char* key, std::string& into) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) into = it->get<std::string>();
  };
  text("root", tc.Root);
  text("action", tc.Action);
  text("name", tc.Name);
  if (auto it = j.find("dirs"); it != j.end() && it->is_array()) {
    for (const auto& d : *it) {
      if (d.is_string()) tc.Dirs.push_back(d.get<std::string>());
    }
  }
  if (auto it = j.find("overflow"); it != j.end() && it->is_boolean()) tc.Overflow = it->get<bool>();
  return tc;
}

}  // namespace

// What wakes a connection's step: acknowledgements, the reader's end, a
// changed root set, pongs and the end of the caller's context.
struct ChangeStream::events {
  std::mutex mu;
  std::condition_variable cv;
  size_t acks = 0;
  std::optional<base::Error> readErr;
  bool rewatch = false;
  bool cancelled = false;
  uint64_t pongs = 0;

  void notify(const std::function<void()>& change) {
    {
      std::lock_guard lock(mu);
      change();
    }
    cv.notify_all();
  }
};

std::string webSocketURL(std::string_view base_url) {
  std::string u(base_url);
  while (!u.empty() && u.back() == '/') u.pop_back();
  if (u.starts_with("https://")) {
    u = "wss://" + u.substr(8);
  } else if (u.starts_with("http://")) {
    u = "ws://" + u.substr(7);
  }
  return u + "/api/ws";
}

base::Duration backoff(int n, base::Duration ceiling) {
  const int shift = std::clamp(n - 1, 0, 10);
  base::Duration base = base::seconds(int64_t{1} << shift);
  if (ceiling.count() > 0 && ceiling < base) base = ceiling;
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  const double frac = static_cast<double>(gen() >> 11) / static_cast<double>(uint64_t{1} << 53);
  const double factor = 0.8 + 0.4 * frac;
  return base::Duration(static_cast<int64_t>(static_cast<double>(base.count()) * factor));
}

void ChangeStream::SetRoots(std::vector<std::string> roots) {
  std::sort(roots.begin(), roots.end());
  std::shared_ptr<events> live;
  {
    std::lock_guard lock(mu_);
    if (joined(roots) == joined(roots_)) return;
    roots_ = std::move(roots);
    live = live_;
  }
  if (live) live->notify([&] { live->rewatch = true; });
}

StreamState ChangeStream::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<std::string> ChangeStream::currentRoots() const {
  std::lock_guard lock(mu_);
  return roots_;
}

void ChangeStream::setState(std::string_view state, const std::string& detail) {
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    changed = state_ != state;
    state_ = std::string(state);
  }
  if (OnState && (changed || state != kStateConnected)) OnState(std::string(state), detail);
}

base::Status ChangeStream::connect(const base::Context& ctx, const std::function<void()>& reset) {
  const std::string address = webSocketURL(Client.BaseURL);
  if (!address.starts_with("ws://") && !address.starts_with("wss://")) {
    // Refused before a ticket is asked for, so that none ends up in a text.
    return base::Fail(base::Errorf("connect: the server address {} is not http:// or https://",
                                   base::Quote(Client.BaseURL)));
  }
  std::string ticket = TRY(wsTicket(Client, ctx));

  auto ev = std::make_shared<events>();
  ws::Options o;
  o.ping_interval = base::Duration(0);  // this stream pings itself
  o.handshake_timeout = kConnectTimeout;
  o.max_message_bytes = kMaxMessage;
  o.insecure_skip_verify = Client.SkipTLSVerify();
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') o.ca_file = ca;
  o.on_pong = [ev](std::string_view) { ev->notify([&] { ++ev->pongs; }); };
  std::unique_ptr<ws::Conn> conn;
  {
    auto [dctx, cancel] = base::WithTimeout(ctx, kDialTimeout);
    auto dialled = ws::Dial(dctx, address + "?ticket=" + base::QueryEscape(ticket), o);
    cancel();
    if (!dialled) return base::Fail(base::Wrap(dialled.error(), "connect"));
    conn = std::move(*dialled);
  }

  auto [rctx, stopReader] = base::WithCancel(ctx);
  std::thread reader([this, ev, c = conn.get(), rctx = rctx] {
    for (;;) {
      auto m = c->Read(rctx);
      if (!m) {
        ev->notify([&] { ev->readErr = m.error(); });
        return;
      }
      if (m->type != ws::MessageType::kText) continue;
      auto j = nlohmann::json::parse(m->data, nullptr, false);
      if (!j.is_object()) continue;
      auto type = j.find("type");
      if (type == j.end() || !type->is_string()) continue;
      if (*type == "watching") {
        ev->notify([&] { ev->acks = std::min(ev->acks + 1, kAckQueue); });
      } else if (*type == "tree_change") {
        if (OnChange) {
          if (auto tc = treeChangeOf(j)) OnChange(*tc);
        }
      }
    }
  });
  auto cancelReg = ctx.OnCancel([ev] { ev->notify([&] { ev->cancelled = true; }); });
  bool closeNormally = false;
  // Every way out: the reader stopped, the connection closed at once (or
  // normally when the caller's context ended).
  struct cleanup {
    std::function<void()> fn;
    ~cleanup() { fn(); }
  } done{[&] {
    cancelReg.Unregister();
    {
      std::lock_guard lock(mu_);
      if (live_ == ev) live_.reset();
    }
    stopReader();
    if (closeNormally) {
      (void)conn->Close(ws::kCloseNormal, "");
    } else {
      (void)conn->Close(ws::kCloseGoingAway, "");
    }
    reader.join();
    conn.reset();
  }};

  auto send = [&](const std::vector<std::string>& roots) -> base::Status {
    auto [wctx, cancel] = base::WithTimeout(ctx, kWriteTimeout);
    base::Status st = conn->Write(wctx, ws::MessageType::kText, watchMessage(roots));
    cancel();
    return st;
  };

  {
    std::lock_guard lock(mu_);
    live_ = ev;  // a pending signal is cleared: the roots go now
  }
  std::vector<std::string> roots = currentRoots();
  if (auto st = send(roots); !st) return base::Fail(base::Wrap(st.error(), "subscribe"));

  {
    std::unique_lock lock(ev->mu);
    const auto until = clock::now() + orDefault(AckTimeout, kAckTimeout);
    bool woke = ev->cv.wait_until(lock, until, [&] { return ev->cancelled || ev->readErr || ev->acks > 0; });
    if (ev->cancelled) {
      closeNormally = true;
      return ctx.Err();
    }
    if (ev->readErr) return base::Fail(base::Wrap(*ev->readErr, "connection closed during subscribe"));
    if (!woke) {
      return base::Fail(base::Error(fmt::format("{}: the server did not acknowledge the watch (tavmo older than "
                                                "0.43, or realtime switched off)",
                                                ErrNoChangeStream.message()))
                            .WithSentinel(ErrNoChangeStream));
    }
    ev->acks = 0;
  }
  reset();
  setState(kStateConnected, fmt::format("watching {} folder(s)", roots.size()));
  if (OnConnected) OnConnected();

  const base::Duration pingEvery = orDefault(PingEvery, kPingEvery);
  const base::Duration pongTimeout = orDefault(PongTimeout, kPongTimeout);
  auto nextPing = clock::now() + pingEvery;
  // When the pong of the ping sent must have come; max: none awaited.
  constexpr clock::time_point kNone = clock::time_point::max();
  clock::time_point pongDue = kNone;
  uint64_t pongsSeen = 0;
  for (;;) {
    bool rewatch = false, pingNow = false;
    {
      std::unique_lock lock(ev->mu);
      auto until = std::min(nextPing, pongDue);
      ev->cv.wait_until(lock, until, [&] {
        return ev->cancelled || ev->readErr || ev->rewatch || ev->acks > 0 || (pongDue != kNone && ev->pongs != pongsSeen);
      });
      ev->acks = 0;  // later acknowledgements need nothing
      if (ev->cancelled) {
        closeNormally = true;
        return ctx.Err();
      }
      if (ev->readErr) return base::Fail(base::Wrap(*ev->readErr, "connection lost"));
      if (ev->pongs != pongsSeen) {
        pongsSeen = ev->pongs;
        pongDue = kNone;
      }
      rewatch = std::exchange(ev->rewatch, false);
      const auto now = clock::now();
      if (pongDue != kNone && now >= pongDue) {
        return base::Fail(base::Errorf("connection went quiet: no answer to a ping within {}", fmtWait(pongTimeout)));
      }
      pingNow = now >= nextPing;
    }
    if (rewatch) {
      roots = currentRoots();
      if (auto st = send(roots); !st) return base::Fail(base::Wrap(st.error(), "re-subscribe"));
      setState(kStateConnected, fmt::format("watching {} folder(s)", roots.size()));
    }
    if (pingNow) {
      if (pongDue == kNone) {
        // Pongs from before this ping answer none of ours.
        std::lock_guard lock(ev->mu);
        pongsSeen = ev->pongs;
      }
      auto [pctx, cancel] = base::WithTimeout(ctx, pongTimeout);
      base::Status st = conn->Ping(pctx, "");
      cancel();
      if (!st) return base::Fail(base::Wrap(st.error(), "connection went quiet"));
      if (pongDue == kNone) pongDue = clock::now() + pongTimeout;
      nextPing = clock::now() + pingEvery;
    }
  }
}

void ChangeStream::Run(const base::Context& ctx) {
  int failures = 0;
  while (!ctx.Done()) {
    base::Status st = connect(ctx, [&] { failures = 0; });
    if (ctx.Done()) return;
    if (st) continue;  // ended without a failure: dial again
    const base::Error& err = st.error();
    base::Duration wait;
    if (IsUnauthorized(err)) {
      setState(kStateOffline, err.message());
      if (OnUnauthorized) OnUnauthorized(err);
      return;
    }
    if (base::Is(err, ErrNoChangeStream)) {
      wait = orDefault(UnsupportedRetry, kUnsupportedRetry);
      setState(kStatePolling, err.message());
    } else {
      ++failures;
      wait = backoff(failures, orDefault(MaxBackoff, kMaxBackoff));
      setState(kStateOffline, fmt::format("{}; retrying in {}", err.message(), fmtWait(wait)));
    }
    if (ctx.WaitFor(wait)) return;
  }
}

base::Result<std::pair<std::string, bool>> Client::Changes(const base::Context& ctx, std::string_view remote,
                                                           std::string_view cursor) const {
  RemotePath p = TRY(ParseRemotePath(remote));
  base::Values q;
  q.Set("action", "changes");
  q.Set("path", p.String());
  if (!cursor.empty()) q.Set("since", cursor);
  Request r = TRY(newRequest(*this, ctx, "GET", kManagerRoute, &q));
  auto raw = doJSON(*this, std::move(r));
  if (!raw) {
    const APIError* api = AsAPIError(raw.error());
    if (api != nullptr && api->Status == 501) return base::Fail(base::Error(ErrNoChangeQuery));
    return base::Fail(raw.error());
  }
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_object() || (j.contains("cursor") && !j["cursor"].is_string()) ||
      (j.contains("changed") && !j["changed"].is_boolean())) {
    return base::Fail(base::Errorf("parse changes: {}", j.is_discarded() ? "not JSON" : "unexpected answer"));
  }
  std::string next = j.value("cursor", "");
  if (next.empty()) return base::Fail(base::Error(ErrNoChangeQuery));
  return std::pair<std::string, bool>(std::move(next), j.value("changed", false));
}

}  // namespace tavmo::cliclient
