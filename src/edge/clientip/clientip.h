// The client address of a request behind reverse proxies.
//
// A request's peer is believed to be a proxy only when the trusted-proxy Set
// in force contains it; only then are X-Forwarded-For and X-Real-IP read.
// The set in force comes from a source function installed at start
// (SetSource); without one, or when it gives no set, the set is the class
// "auto" alone (see auto.h). Every function here is safe to call from many
// threads at once; a Set never changes after it is built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "edge/clientip/addr.h"

namespace tavmo::http {
class Request;
}

namespace tavmo::clientip {

// The four class words of a trusted set.
struct Classes {
  bool Auto = false;       // loopback plus the automatic container networks
  bool Loopback = false;   // 127.0.0.0/8, ::1
  bool Private = false;    // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool LinkLocal = false;  // 169.254/16, fe80::/10

  // The words of the set flags: "auto", "loopback", "private", "link-local".
  std::vector<std::string> Words() const;
  friend bool operator==(const Classes&, const Classes&) = default;
};
void to_json(nlohmann::json& j, const Classes& c);

class Set;
// A trusted set; nullptr is the absent set, which contains nothing.
using SetPtr = std::shared_ptr<const Set>;

class Set {
 public:
  Set() = default;
  Set(std::vector<Prefix> prefixes, Classes classes) : prefixes_(std::move(prefixes)), classes_(classes) {}

  bool Contains(const Addr& a) const;
  // The trimmed text as a bare address (no port); false when it does not parse.
  bool ContainsString(std::string_view text) const;
  // Class words, then Addresses.
  std::vector<std::string> Strings() const;
  // Each listed network as text; a full-length one as the bare address.
  std::vector<std::string> Addresses() const;
  const Classes& classes() const { return classes_; }
  const std::vector<Prefix>& prefixes() const { return prefixes_; }
  // What the set trusts in effect, for display (each text once).
  std::vector<std::string> Effective() const;

 private:
  std::vector<Prefix> prefixes_;
  Classes classes_;
};

// The absent-aware forms.
bool Contains(const SetPtr& s, const Addr& a);
std::vector<std::string> Strings(const SetPtr& s);
std::vector<std::string> Effective(const SetPtr& s);
Classes ClassesOf(const SetPtr& s);

// Splits at commas, semicolons and white space; class words set classes,
// "none" is skipped, anything else is an address or network. No field at
// all gives the absent set (nullptr).
base::Result<SetPtr> ParseList(std::string_view text);
// Each item trimmed, empties skipped, every item an address or network
// (class words are not recognised). Always a present set on success.
base::Result<SetPtr> ParseEntries(std::span<const std::string> items);

// The set when no source gives one: only Auto.
SetPtr DefaultSet();

using Source = std::function<SetPtr()>;
// Installs the source of the trusted set; the returned function puts the
// previous one back. An empty function clears the source.
std::function<void()> SetSource(Source source);
// The trusted set in force.
SetPtr Trusted();

// What this package reads of a request. The views must stay valid for the
// call; header names compare without regard to letter case.
struct Header {
  std::string_view name;
  std::string_view value;
};
struct Request {
  std::string_view peer;            // remote address, "host:port"
  std::span<const Header> headers;  // every header line, in order
  bool tls = false;                 // whether the connection itself is TLS
};

// The client address of the request in canonical text. Never fails.
std::string FromRequest(const Request& r);
// The same for a request of the HTTP server, its header list read in place
// (the answer is the only string made).
std::string Of(const http::Request& r);
// A trusted peer that sent none of X-Forwarded-For, X-Real-IP, Forwarded.
bool ProxyItself(const Request& r);
// Whether the peer parses and is trusted.
bool PeerTrusted(const Request& r);
bool PeerTrusted(const http::Request& r);
// The canonical address of "host:port" or a bare host, else the trimmed text.
std::string PeerOf(std::string_view text);

// A context carrying a client address, for work done on behalf of a request.
base::Context WithIP(const base::Context& ctx, std::string ip);
std::string FromContext(const base::Context& ctx);

// An untrusted peer that sent forwarding headers.
struct Forwarder {
  std::string Address;
  base::Time FirstSeen;
  base::Time LastSeen;
  int64_t Count = 0;
};
void to_json(nlohmann::json& j, const Forwarder& f);

// Notes the peer when it is untrusted and sent a forwarding header.
void Observe(const Request& r);
void Observe(const http::Request& r);
// The untrusted forwarders of the last 24 hours, busiest first.
std::vector<Forwarder> UntrustedForwarders();

// Test hooks: the clock and the logger of the forwarder table. Each returns
// a function that puts the previous one back.
std::function<void()> SetClockForTest(std::function<base::Time()> now);
std::function<void()> SetLoggerForTest(base::Logger logger);
// Empties the forwarder table and its log limit.
void ResetForwardersForTest();

}  // namespace tavmo::clientip
