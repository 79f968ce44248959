// Live changes of the server: a ChangeStream keeps one WebSocket to the
// server's realtime endpoint, watches a set of remote folders and hands
// each change under them to a callback, reporting its own state
// (connected, polling, offline) so that its caller can fall back to
// periodic checks while it is down. Client::Changes (in client.h) is the
// stateless check those use.
//
// A ChangeStream is filled in, then Run on a thread of the caller's, which
// it keeps until the context ends or the server refuses the token. SetRoots
// and State may be called from any thread. OnChange runs on the
// connection's reader thread, the other callbacks on Run's thread; none may
// block for long.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "cmd/cliclient/client.h"

namespace tavmo::cliclient {

// "connected", "polling" or "offline"; empty before the first report.
using StreamState = std::string;
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStatePolling = "polling";
inline constexpr std::string_view kStateOffline = "offline";

// One change event under a watched root.
struct TreeChange {
  std::string Root;               // the watched root it falls under
  std::vector<std::string> Dirs;  // folders whose contents changed
  bool Overflow = false;          // too many to list: look at the whole root again
  std::string Action;
  std::string Name;
};

inline const base::Sentinel ErrNoChangeStream{"no change stream"};

class ChangeStream {
 public:
  explicit ChangeStream(cliclient::Client c) : Client(std::move(c)) {}
  ChangeStream(const ChangeStream&) = delete;
  ChangeStream& operator=(const ChangeStream&) = delete;

  cliclient::Client Client;
  std::function<void(const TreeChange&)> OnChange;
  std::function<void(const StreamState&, const std::string& detail)> OnState;
  std::function<void()> OnConnected;
  // Called once when the server refuses the token; Run then returns.
  std::function<void(const base::Error&)> OnUnauthorized;
  base::Duration PingEvery{0};         // 0: 25 s
  base::Duration AckTimeout{0};        // 0: 10 s
  base::Duration UnsupportedRetry{0};  // 0: 10 min
  base::Duration MaxBackoff{0};        // 0: 60 s
  base::Duration PongTimeout{0};       // 0: 15 s

  // The roots to watch (remote paths as "storage://path"); a changed set is
  // sent at once while connected.
  void SetRoots(std::vector<std::string> roots);
  StreamState State() const;
  void Run(const base::Context& ctx);

  // What one connection waits on; internal, shared with its reader.
  struct events;

 private:
  std::vector<std::string> currentRoots() const;
  void setState(std::string_view state, const std::string& detail);
  // One connection from ticket to loss; reset when a watch is acknowledged.
  base::Status connect(const base::Context& ctx, const std::function<void()>& reset);

  mutable std::mutex mu_;
  std::vector<std::string> roots_;
  StreamState state_;
  // The events of the connection that is open, which a change of the
  // roots wakes (their rewatch flag).
  std::shared_ptr<events> live_;
};

// The realtime address of a base URL: https -> wss, http -> ws, then
// "/api/ws" (a base path kept).
std::string webSocketURL(std::string_view base_url);

// The wait before attempt n (from 1): 1 s doubled per attempt (at most 2^10
// times), capped at ceiling, times a random factor in [0.8, 1.2).
base::Duration backoff(int n, base::Duration ceiling);

}  // namespace tavmo::cliclient
