#include "edge/outbound/outbound.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/strings.h"
#include "base/url.h"

namespace tavmo::outbound {

namespace {

struct Prefix {
  IP ip;
  int bits = 0;  // counted over the 16 bytes (IPv4 prefixes add 96)
};

Prefix prefix(std::string_view cidr) {
  size_t slash = cidr.find('/');
  auto ip = ParseIP(cidr.substr(0, slash));
  int bits = std::stoi(std::string(cidr.substr(slash + 1)));
  return {*ip, ip->v4 ? bits + 96 : bits};
}

bool inPrefix(const IP& ip, const Prefix& p) {
  if (ip.v4 != p.ip.v4) return false;
  int full = p.bits / 8, rest = p.bits % 8;
  if (std::memcmp(ip.b.data(), p.ip.b.data(), static_cast<size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (ip.b[full] & mask) == (p.ip.b[full] & mask);
}

const std::vector<Prefix>& specialRanges() {
  static const std::vector<Prefix> ranges = [] {
    std::vector<Prefix> r;
    for (std::string_view c : {"0.0.0.0/8", "100.64.0.0/10", "192.0.0.0/24", "192.88.99.0/24", "198.18.0.0/15",
                               "240.0.0.0/4", "::/96", "100::/64", "2001::/32", "2001:db8::/32", "64:ff9b:1::/48"})
      r.push_back(prefix(c));
    return r;
  }();
  return ranges;
}

const std::vector<Prefix>& basicRanges() {
  static const std::vector<Prefix> ranges = [] {
    std::vector<Prefix> r;
    for (std::string_view c : {"127.0.0.0/8", "::1/128", "169.254.0.0/16", "fe80::/10", "10.0.0.0/8", "172.16.0.0/12",
                               "192.168.0.0/16", "fc00::/7", "224.0.0.0/4", "ff00::/8", "0.0.0.0/32", "::/128"})
      r.push_back(prefix(c));
    return r;
  }();
  return ranges;
}

bool isLoopback(const IP& ip) {
  static const Prefix v4 = prefix("127.0.0.0/8"), v6 = prefix("::1/128");
  return inPrefix(ip, v4) || inPrefix(ip, v6);
}

bool anyOf(const IP& ip, const std::vector<Prefix>& ranges) {
  for (const auto& p : ranges)
    if (inPrefix(ip, p)) return true;
  return false;
}

IP fromV4(const uint8_t* four) {
  IP ip;
  ip.v4 = true;
  ip.b[10] = ip.b[11] = 0xff;
  std::memcpy(&ip.b[12], four, 4);
  return ip;
}

std::optional<IP> embeddedV4(const IP& ip) {
  if (ip.v4) return std::nullopt;
  static const uint8_t nat64[4] = {0x00, 0x64, 0xff, 0x9b};
  bool zero4to11 = true;
  for (int i = 4; i < 12; i++) zero4to11 = zero4to11 && ip.b[i] == 0;
  if (std::memcmp(ip.b.data(), nat64, 4) == 0 && zero4to11) return fromV4(&ip.b[12]);
  if (ip.b[0] == 0x20 && ip.b[1] == 0x02) return fromV4(&ip.b[2]);
  return std::nullopt;
}

bool refusedOwn(const IP& ip) { return anyOf(ip, basicRanges()) || anyOf(ip, specialRanges()); }

std::string hostOnly(std::string_view address) {
  // "host:port", "[v6]:port" or a bare host.
  if (address.starts_with("[")) {
    size_t end = address.find(']');
    if (end != std::string_view::npos) return std::string(address.substr(1, end - 1));
  }
  size_t colon = address.rfind(':');
  if (colon != std::string_view::npos && address.find(':') == colon) return std::string(address.substr(0, colon));
  return std::string(address);
}

}  // namespace

std::optional<IP> ParseIP(std::string_view text) {
  std::string s(text);
  IP ip;
  uint8_t four[4];
  if (inet_pton(AF_INET, s.c_str(), four) == 1) return fromV4(four);
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) != 1) return std::nullopt;
  static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  ip.v4 = std::memcmp(ip.b.data(), mapped, 12) == 0;
  return ip;
}

bool Refused(const std::optional<IP>& ip) {
  if (!ip) return true;
  if (refusedOwn(*ip)) return true;
  auto inner = embeddedV4(*ip);
  return inner && refusedOwn(*inner);
}

bool Private(const std::optional<IP>& ip) {
  if (!ip) return false;
  static const std::vector<Prefix> ranges = [] {
    std::vector<Prefix> r;
    for (std::string_view c :
         {"127.0.0.0/8", "::1/128", "169.254.0.0/16", "fe80::/10", "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7"})
      r.push_back(prefix(c));
    return r;
  }();
  return anyOf(*ip, ranges);
}

base::Error PrivateError(std::string_view host) {
  return base::Error(std::string(host) + " " + std::string(kErrPrivate.message())).WithSentinel(kErrPrivate);
}

bool Policy::Refused(const std::optional<IP>& ip) const {
  if (Loopback && ip && isLoopback(*ip)) return false;
  return outbound::Refused(ip);
}

http::AddressGuard Policy::Guard() const {
  Policy p = *this;
  return [p](std::string_view host, const std::vector<std::string>& addrs) -> base::Status {
    if (addrs.empty()) return base::Fail(base::Errorf("lookup {}: no addresses", host));
    for (const auto& a : addrs)
      if (p.Refused(ParseIP(a))) return base::Fail(PrivateError(host));
    return base::Ok();
  };
}

base::Status Policy::CheckRedirect(const http::RedirectHop& hop) const {
  if (hop.requests > 4) return base::Fail("too many redirects");
  auto to = base::ParseURL(hop.to);
  if (!to) return base::Fail(base::Wrap(to.error(), "redirect"));
  if (to->scheme != "http" && to->scheme != "https") return base::Fail(base::Errorf("redirect to {}:// is not followed", to->scheme));
  auto from = base::ParseURL(hop.from);
  if (to->scheme == "http" && from && from->scheme == "https") {
    return base::Fail(base::Error("redirect to " + to->Redacted() + ": " + std::string(kErrDowngrade.message()))
                          .WithSentinel(kErrDowngrade));
  }
  std::string host = to->Hostname();
  if (auto ip = ParseIP(host); ip && Refused(ip)) {
    return base::Fail(base::Error("redirect refused: " + host + " " + std::string(kErrPrivate.message())).WithSentinel(kErrPrivate));
  }
  return base::Ok();
}

http::ClientOptions Policy::Transport(base::Duration response_header_timeout) const {
  http::ClientOptions o;
  o.connect_timeout = base::seconds(10);
  o.response_header_timeout = response_header_timeout;
  o.max_header_bytes = 64 << 10;
  o.address_guard = Guard();
  o.redirects = http::RedirectMode::kNone;
  return o;
}

std::shared_ptr<http::Client> Policy::DownloadClient(base::Duration timeout, std::string_view ca_file) const {
  http::ClientOptions o = Transport(base::seconds(60));
  if (!ca_file.empty()) o.ca_file = std::string(ca_file);
  o.timeout = timeout;
  o.redirects = http::RedirectMode::kCheck;
  o.max_redirects = 10;  // the check stops at four
  Policy p = *this;
  o.redirect_check = [p](const http::RedirectHop& hop) { return p.CheckRedirect(hop); };
  return std::make_shared<http::Client>(std::move(o));
}

std::shared_ptr<http::Client> Policy::APIClient(base::Duration timeout) const {
  http::ClientOptions o = Transport(base::seconds(60));
  o.timeout = timeout;
  return std::make_shared<http::Client>(std::move(o));
}

base::Status Control(std::string_view address) {
  std::string host = hostOnly(address);
  auto ip = ParseIP(host);
  if (!ip || outbound::Refused(ip)) return base::Fail(PrivateError(host));
  return base::Ok();
}

}  // namespace tavmo::outbound
