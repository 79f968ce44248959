// Short addresses of app plug-ins: the route bases an administrator gives
// an app's routes (a dedicated host, or a path prefix on the server's own
// hosts), the immutable table built from them and the snapshot every
// request reads it through, the host and prefix rules, the matcher that
// turns a request path into a visit, the two middlewares that hand visits
// to the visit handler, and the small limiters of that handler (misses,
// rate, repeated visits, whether a visit counts, the client key).
//
// A Routes table is never changed once built; Snapshot swaps it whole and
// is read without a lock. Each limiter guards itself with its own mutex;
// all are safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "kit/shortlinkrule/shortlinkrule.h"
#include "kit/spancount/spancount.h"
#include "lib/http/handler.h"

namespace tavmo::shortlink {

// The host and prefix rules and their field error codes.
using shortlinkrule::CheckHost;
using shortlinkrule::CheckPrefix;
using shortlinkrule::kErrHostInvalid;
using shortlinkrule::kErrPrefixInvalid;
using shortlinkrule::kErrPrefixRequired;
using shortlinkrule::kErrPrefixReserved;

// One route base.
struct Base {
  int64_t ID = 0;
  std::string Host;    // dedicated host, lower case; empty: a prefix on the own hosts
  std::string Prefix;  // 0 to 3 lower-case segments joined by "/"
  int64_t TenantID = 0;
  bool Enabled = false;
  std::string App;    // the plug-in's name
  std::string Route;  // the route's id in the plug-in's manifest
};

// The routing table: enabled bases by dedicated host and those on the own
// hosts, each list in the order given.
struct Routes {
  std::map<std::string, std::vector<Base>, std::less<>> dedicated;
  std::vector<Base> own;

  // Whether host (normalised as a request host, without the port step) is
  // a dedicated short-link host.
  bool Serves(std::string_view host) const;
};

// The enabled bases of the list; callers give them longest prefix first.
Routes NewRoutes(const std::vector<Base>& bases);

// The current table; readers see the old one or the new one, never a mix.
class Snapshot {
 public:
  // The current table, or an empty one when nothing was stored yet.
  std::shared_ptr<const Routes> Load() const;
  void Store(std::shared_ptr<const Routes> routes);

 private:
  std::shared_ptr<const Routes> routes_;
};

// A matched request.
struct Visit {
  Base base;
  std::string Code;  // last path segment, escaped as the request carries it, without the preview marker
  bool Preview = false;
};

using VisitHandler = std::function<void(http::ResponseWriter&, http::Request&, const Visit&)>;

// The request's Host header without its port, one trailing "." and in
// lower case.
std::string requestHost(const http::Request& r);
// The first base of the list the escaped path matches, as a visit.
std::optional<Visit> match(const std::vector<Base>& bases, std::string_view escaped_path);

// Diverts GET and HEAD requests of dedicated hosts to visit; such a host
// answers nothing else but "/healthz".
http::Middleware HostSplit(std::shared_ptr<const Snapshot> snap, VisitHandler visit);
// Diverts GET and HEAD requests that match a base on the own hosts.
http::Middleware OwnAddress(std::shared_ptr<const Snapshot> snap, VisitHandler visit);

// The limiters' key of a client address: an IPv4 (or IPv4-mapped) address
// as dotted text, any other IPv6 address as its /64 network, a text that is
// no address as it stands.
std::string ClientKey(std::string_view address);

// Locks out clients that keep asking for addresses that lead nowhere: 20
// misses over a 10-minute span and the one before lock for 30 minutes, 100
// over a day span and the one before for 24 hours.
class MissLimiter {
 public:
  // Called, outside the lock, at most once an hour when the hour's misses
  // pass 2000.
  std::function<void(int)> Alarm;
  std::function<base::Time()> Now;  // the system clock when unset

  // Records a miss of key and tells whether the key is locked now.
  bool Miss(std::string_view key);
  bool Locked(std::string_view key);

 private:
  base::Time now() const { return Now ? Now() : base::Now(); }
  void lock(const std::string& key, base::Time until, base::Time now);

  std::mutex mu_;
  bool made_ = false;
  spancount::Window burst_;
  spancount::Window daily_;
  std::unordered_map<std::string, base::Time> locks_;
  base::Time locksAt_{};
  int total_ = 0;
  base::Time totalEnd_{};
  bool alarmed_ = false;
};

// At most Limit requests per client key over Window and the window before.
class RateLimiter {
 public:
  int Limit = 0;
  base::Duration Window{};
  std::function<base::Time()> Now;

  bool Allow(std::string_view key);

 private:
  std::mutex mu_;
  bool made_ = false;
  spancount::Window w_;
};

// Which client visited which link in this minute or the one before.
class Dedupe {
 public:
  std::function<base::Time()> Now;

  // True the first time the pair is seen in the current window.
  bool First(uint64_t link, std::string_view client);

 private:
  struct pairHash {
    size_t operator()(const std::pair<uint64_t, std::string>& p) const;
  };
  using pairSet = std::unordered_set<std::pair<uint64_t, std::string>, pairHash>;

  std::mutex mu_;
  bool made_ = false;
  pairSet cur_;
  pairSet prev_;
  base::Time gen_{};
};

// Whether a visit counts as a person's: a GET that is no prefetch or
// preview and whose user agent is set and names no robot.
bool Countable(const http::Request& r);

}  // namespace tavmo::shortlink
