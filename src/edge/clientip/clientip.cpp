#include "edge/clientip/clientip.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "edge/clientip/auto.h"
#include "edge/clientip/logger.h"
#include "edge/clientip/published.h"
#include "lib/http/request.h"

namespace tavmo::clientip {
namespace {

const Prefix& P(const char* text) {
  // Only called with literals below; kept alive for the process.
  static std::mutex mu;
  static std::map<std::string, Prefix> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(text);
  if (it == cache.end()) it = cache.emplace(text, *ParsePrefix(text)).first;
  return it->second;
}

struct ClassNets {
  std::vector<Prefix> loopback, priv, link;
  ClassNets() {
    loopback = {P("127.0.0.0/8"), P("::1/128")};
    priv = {P("10.0.0.0/8"), P("172.16.0.0/12"), P("192.168.0.0/16"), P("fc00::/7")};
    link = {P("169.254.0.0/16"), P("fe80::/10")};
  }
};
const ClassNets& Nets() {
  static const ClassNets n;
  return n;
}

bool AnyContains(const std::vector<Prefix>& nets, const Addr& a) {
  for (const auto& p : nets)
    if (p.Contains(a)) return true;
  return false;
}

base::Error EntryError(std::string_view entry) {
  return base::Errorf("{} is not an address or a network (CIDR)", base::Quote(entry));
}

base::Result<Prefix> ParseEntry(std::string_view entry) {
  if (entry.find('/') == std::string_view::npos) {
    auto a = ParseAddr(entry);
    if (!a) return base::Fail(EntryError(entry));
    return Prefix{*a, a->BitLen()};
  }
  auto p = ParsePrefix(entry);
  if (!p) return base::Fail(EntryError(entry));
  return *p;
}

bool IsListSep(char c) { return c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The source holder.
Published<Source> g_source;

// Header lists: a clientip::Request's and the HTTP server's own, read in
// place. Both are ranges of fields with `name` and `value`.
template <class Headers>
bool HasHeader(const Headers& hs, std::string_view name) {
  for (const auto& h : hs)
    if (base::EqualFold(h.name, name)) return true;
  return false;
}

template <class Headers>
std::string_view FirstHeader(const Headers& hs, std::string_view name) {
  for (const auto& h : hs)
    if (base::EqualFold(h.name, name)) return h.value;
  return {};
}

// The X-Forwarded-For chain (every line, in order, one chain) is walked
// from its right end: the first item outside the trusted set is the
// client; an item that does not parse ends the walk at the peer; a chain
// trusted throughout gives its left-most item. Nothing is copied.
template <class Headers>
std::string ClientOf(std::string_view peer_text, const Headers& hs) {
  auto peer = ParsePeer(peer_text);
  if (!peer) return std::string(base::TrimSpace(peer_text));
  SetPtr trusted = Trusted();
  if (!trusted->Contains(*peer)) return peer->String();

  std::string_view leftmost;
  for (auto it = std::end(hs); it != std::begin(hs);) {
    --it;
    if (!base::EqualFold(it->name, "X-Forwarded-For")) continue;
    std::string_view rest = it->value;
    while (true) {
      size_t comma = rest.rfind(',');
      std::string_view item = base::TrimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!item.empty()) {
        auto a = ParsePeer(item);
        if (!a) return peer->String();
        if (!trusted->Contains(*a)) return a->String();
        leftmost = item;
      }
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  if (!leftmost.empty()) return ParsePeer(leftmost)->String();
  std::string_view real = base::TrimSpace(FirstHeader(hs, "X-Real-IP"));
  if (!real.empty()) {
    if (auto a = ParsePeer(real)) return a->String();
  }
  return peer->String();
}

bool PeerTrustedText(std::string_view peer_text) {
  auto peer = ParsePeer(peer_text);
  return peer && Trusted()->Contains(*peer);
}

inline const base::ValueKey<std::string> kIPKey{"clientip.ip"};

// The forwarder table.
struct Entry {
  base::Time first, last;
  int64_t count = 0;
};
struct Table {
  std::mutex mu;
  std::map<std::string, Entry> entries;
  base::Time window_start{};
  int logged = 0;
  int64_t suppressed = 0;
  std::function<base::Time()> now = [] { return base::Now(); };
};
Table& Forwarders() {
  static Table t;
  return t;
}

constexpr size_t kMaxForwarders = 256;
constexpr auto kForgetAfter = std::chrono::hours(24);

// The package's logger has its own lock: it is read while the forwarder
// table or the automatic set is locked.
struct LogHolder {
  std::mutex mu;
  std::optional<base::Logger> logger;
};
LogHolder& Logs() {
  static LogHolder h;
  return h;
}

}  // namespace

namespace detail {
base::Logger Log() {
  LogHolder& h = Logs();
  std::lock_guard lock(h.mu);
  return h.logger ? *h.logger : base::DefaultLogger();
}
}  // namespace detail

std::vector<std::string> Classes::Words() const {
  std::vector<std::string> w;
  if (Auto) w.emplace_back("auto");
  if (Loopback) w.emplace_back("loopback");
  if (Private) w.emplace_back("private");
  if (LinkLocal) w.emplace_back("link-local");
  return w;
}

void to_json(nlohmann::json& j, const Classes& c) {
  j = nlohmann::json{{"auto", c.Auto}, {"loopback", c.Loopback}, {"private", c.Private}, {"link_local", c.LinkLocal}};
}

void to_json(nlohmann::json& j, const Forwarder& f) {
  j = nlohmann::json{{"address", f.Address},
                     {"first_seen", base::FormatRFC3339Nano(f.FirstSeen)},
                     {"last_seen", base::FormatRFC3339Nano(f.LastSeen)},
                     {"count", f.Count}};
}

bool Set::Contains(const Addr& a) const {
  if (!a.valid) return false;
  const ClassNets& n = Nets();
  if (classes_.Loopback && AnyContains(n.loopback, a)) return true;
  if (classes_.Private && AnyContains(n.priv, a)) return true;
  if (classes_.LinkLocal && AnyContains(n.link, a)) return true;
  if (classes_.Auto && AutoContains(a)) return true;
  return AnyContains(prefixes_, a);
}

bool Set::ContainsString(std::string_view text) const {
  auto a = ParseAddr(base::TrimSpace(text));
  return a && Contains(*a);
}

std::vector<std::string> Set::Addresses() const {
  std::vector<std::string> out;
  out.reserve(prefixes_.size());
  for (const auto& p : prefixes_) out.push_back(p.String(true));
  return out;
}

std::vector<std::string> Set::Strings() const {
  std::vector<std::string> out = classes_.Words();
  for (auto& a : Addresses()) out.push_back(std::move(a));
  return out;
}

std::vector<std::string> Set::Effective() const {
  std::vector<std::string> out;
  auto add = [&](std::string s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  };
  if (classes_.Loopback || classes_.Auto) add("loopback");
  if (classes_.Private) add("private");
  if (classes_.LinkLocal) add("link-local");
  if (classes_.Auto) {
    for (auto& n : Auto().Networks) add(n);
  }
  for (auto& a : Addresses()) add(std::move(a));
  return out;
}

bool Contains(const SetPtr& s, const Addr& a) { return s && s->Contains(a); }
std::vector<std::string> Strings(const SetPtr& s) { return s ? s->Strings() : std::vector<std::string>{}; }
std::vector<std::string> Effective(const SetPtr& s) { return s ? s->Effective() : std::vector<std::string>{}; }
Classes ClassesOf(const SetPtr& s) { return s ? s->classes() : Classes{}; }

base::Result<SetPtr> ParseList(std::string_view text) {
  std::vector<Prefix> prefixes;
  Classes classes;
  bool any = false;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsListSep(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsListSep(text[i])) ++i;
    if (i == start) break;
    std::string_view field = text.substr(start, i - start);
    any = true;
    std::string lower = base::ToLower(field);
    if (lower == "auto") {
      classes.Auto = true;
    } else if (lower == "loopback") {
      classes.Loopback = true;
    } else if (lower == "private") {
      classes.Private = true;
    } else if (lower == "link-local" || lower == "link_local") {
      classes.LinkLocal = true;
    } else if (lower == "none") {
      continue;
    } else {
      prefixes.push_back(TRY(ParseEntry(field)));
    }
  }
  if (!any) return SetPtr{};
  return std::make_shared<const Set>(std::move(prefixes), classes);
}

base::Result<SetPtr> ParseEntries(std::span<const std::string> items) {
  std::vector<Prefix> prefixes;
  for (const auto& item : items) {
    std::string_view t = base::TrimSpace(item);
    if (t.empty()) continue;
    prefixes.push_back(TRY(ParseEntry(t)));
  }
  return std::make_shared<const Set>(std::move(prefixes), Classes{});
}

SetPtr DefaultSet() {
  Classes c;
  c.Auto = true;
  return std::make_shared<const Set>(std::vector<Prefix>{}, c);
}

std::function<void()> SetSource(Source source) {
  std::shared_ptr<const Source> next;
  if (source) next = std::make_shared<const Source>(std::move(source));
  auto prev = g_source.Exchange(std::move(next));
  return [prev] { g_source.Set(prev); };
}

SetPtr Trusted() {
  const auto& src = g_source.Get();
  if (src) {
    if (SetPtr s = (*src)()) return s;
  }
  static const SetPtr kDefault = DefaultSet();
  return kDefault;
}

std::string FromRequest(const Request& r) { return ClientOf(r.peer, r.headers); }
std::string Of(const http::Request& r) { return ClientOf(r.remote_addr, r.header); }

bool ProxyItself(const Request& r) {
  if (!PeerTrustedText(r.peer)) return false;
  return !HasHeader(r.headers, "X-Forwarded-For") && !HasHeader(r.headers, "X-Real-IP") &&
         !HasHeader(r.headers, "Forwarded");
}

bool PeerTrusted(const Request& r) { return PeerTrustedText(r.peer); }
bool PeerTrusted(const http::Request& r) { return PeerTrustedText(r.remote_addr); }

std::string PeerOf(std::string_view text) {
  if (auto a = ParsePeer(text)) return a->String();
  return std::string(base::TrimSpace(text));
}

base::Context WithIP(const base::Context& ctx, std::string ip) { return base::WithValue(ctx, kIPKey, std::move(ip)); }

std::string FromContext(const base::Context& ctx) {
  const std::string* ip = base::Value(ctx, kIPKey);
  return ip ? *ip : std::string();
}

namespace {

template <class Headers>
void ObservePeer(std::string_view peer_text, const Headers& hs) {
  std::string_view header;
  for (const auto& h : hs) {
    if (base::EqualFold(h.name, "X-Forwarded-For") && !base::Trim(h.value, " \t,").empty()) {
      header = "X-Forwarded-For";
      break;
    }
  }
  if (header.empty() && !base::TrimSpace(FirstHeader(hs, "X-Real-IP")).empty()) header = "X-Real-IP";
  if (header.empty()) return;
  auto peer = ParsePeer(peer_text);
  if (!peer || Trusted()->Contains(*peer)) return;

  std::string addr = peer->String();
  Table& t = Forwarders();
  std::unique_lock lock(t.mu);
  base::Time now = t.now();
  if (auto it = t.entries.find(addr); it != t.entries.end()) {
    it->second.last = now;
    ++it->second.count;
    return;
  }
  if (t.entries.size() >= kMaxForwarders) {
    std::erase_if(t.entries, [&](const auto& kv) { return now - kv.second.last > kForgetAfter; });
  }
  if (t.entries.size() >= kMaxForwarders) {
    auto oldest = std::min_element(t.entries.begin(), t.entries.end(),
                                   [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
    t.entries.erase(oldest);
  }
  t.entries.emplace(addr, Entry{now, now, 1});

  if (now - t.window_start >= std::chrono::minutes(1)) {
    t.window_start = now;
    t.logged = 0;
  }
  if (t.logged >= 5) {
    ++t.suppressed;
    return;
  }
  ++t.logged;
  int64_t n = t.suppressed;
  t.suppressed = 0;
  lock.unlock();
  base::Logger log = detail::Log();
  static constexpr std::string_view kMsg =
      "clientip: a peer that is not a trusted proxy sent a forwarded client address; it is ignored and every request "
      "from it counts as the peer's own - if it is your reverse proxy, trust it on the Sign-in security page or in "
      "TAVMO_TRUSTED_PROXIES";
  if (n > 0) {
    log.Warn(kMsg, {{"peer", addr}, {"header", header}, {"not_named_before", n}});
  } else {
    log.Warn(kMsg, {{"peer", addr}, {"header", header}});
  }
}

}  // namespace

void Observe(const Request& r) { ObservePeer(r.peer, r.headers); }
void Observe(const http::Request& r) { ObservePeer(r.remote_addr, r.header); }

std::vector<Forwarder> UntrustedForwarders() {
  SetPtr trusted = Trusted();
  Table& t = Forwarders();
  std::vector<Forwarder> all;
  {
    std::lock_guard lock(t.mu);
    base::Time now = t.now();
    std::erase_if(t.entries, [&](const auto& kv) { return now - kv.second.last > kForgetAfter; });
    for (const auto& [addr, e] : t.entries) all.push_back(Forwarder{addr, e.first, e.last, e.count});
  }
  // Trust may resolve the automatic set, which logs: never under the lock.
  std::vector<Forwarder> out;
  std::vector<std::string> now_trusted;
  for (auto& f : all) {
    if (trusted->ContainsString(f.Address)) {
      now_trusted.push_back(f.Address);
    } else {
      out.push_back(std::move(f));
    }
  }
  if (!now_trusted.empty()) {
    std::lock_guard lock(t.mu);
    for (const auto& a : now_trusted) t.entries.erase(a);
  }
  std::sort(out.begin(), out.end(), [](const Forwarder& a, const Forwarder& b) {
    if (a.Count != b.Count) return a.Count > b.Count;
    if (a.LastSeen != b.LastSeen) return a.LastSeen > b.LastSeen;
    return a.Address < b.Address;
  });
  return out;
}

std::function<void()> SetClockForTest(std::function<base::Time()> now) {
  Table& t = Forwarders();
  std::lock_guard lock(t.mu);
  auto prev = t.now;
  t.now = std::move(now);
  return [prev] {
    Table& table = Forwarders();
    std::lock_guard lock(table.mu);
    table.now = prev;
  };
}

std::function<void()> SetLoggerForTest(base::Logger logger) {
  LogHolder& h = Logs();
  std::lock_guard lock(h.mu);
  auto prev = h.logger;
  h.logger = std::move(logger);
  return [prev] {
    LogHolder& holder = Logs();
    std::lock_guard lock(holder.mu);
    holder.logger = prev;
  };
}

void ResetForwardersForTest() {
  Table& t = Forwarders();
  std::lock_guard lock(t.mu);
  t.entries.clear();
  t.window_start = {};
  t.logged = 0;
  t.suppressed = 0;
}

}  // namespace tavmo::clientip
