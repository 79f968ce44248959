// Which endpoints are posted to, the guarded client and the POST itself.
#include <algorithm>

#include "base/io.h"
#include "base/strings.h"
#include "base/url.h"
#include "content/webpush/webpush.h"
#include "edge/outbound/outbound.h"

namespace tavmo::webpush {

namespace {

base::Error refusedFor(std::string_view reason) {
  return base::Error(std::string(kErrEndpointRefused.message()) + ": " + std::string(reason))
      .WithSentinel(kErrEndpointRefused);
}

// The connection check of the guarded client: the address about to be
// dialled must be a public one, whatever name led to it.
base::Status refusePrivate(std::string_view host, const std::vector<std::string>& addrs) {
  if (addrs.empty()) return base::Fail(refusedFor(host));
  for (const auto& a : addrs) {
    if (!outbound::ParseIP(a) || !PublicAddr(a)) return base::Fail(refusedFor(a + " is not a public address"));
  }
  return base::Ok();
}

bool inPrefix(const outbound::IP& ip, std::initializer_list<uint8_t> bytes, int bits) {
  int i = 0;
  for (uint8_t b : bytes) {
    int take = std::min(8, bits - i * 8);
    if (take <= 0) break;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - take));
    if ((ip.b[static_cast<size_t>(i)] & mask) != (b & mask)) return false;
    ++i;
  }
  return true;
}

}  // namespace

const std::vector<std::string>& DefaultHosts() {
  static const std::vector<std::string> hosts{
      "fcm.googleapis.com",        "android.googleapis.com", "updates.push.services.mozilla.com",
      "push.services.mozilla.com", "web.push.apple.com",     "notify.windows.com",
  };
  return hosts;
}

bool PublicAddr(std::string_view text) {
  auto parsed = outbound::ParseIP(text);
  if (!parsed) return false;
  const outbound::IP& ip = *parsed;
  // ParseIP keeps IPv4 (and IPv4 carried in IPv6) in the mapped form.
  bool v4 = inPrefix(ip, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96);
  if (v4) {
    uint8_t a = ip.b[12], b = ip.b[13];
    if (a == 127) return false;                                 // loopback
    if (a == 10) return false;                                  // private
    if (a == 172 && (b & 0xf0) == 16) return false;             // private
    if (a == 192 && b == 168) return false;                     // private
    if (a == 0 && b == 0 && ip.b[14] == 0 && ip.b[15] == 0) return false;  // unspecified
    if (a == 169 && b == 254) return false;                     // link-local unicast
    if (a == 224 && b == 0 && ip.b[14] == 0) return false;      // link-local multicast
    if ((a & 0xf0) == 224) return false;                        // multicast
    if (a == 255 && b == 255 && ip.b[14] == 255 && ip.b[15] == 255) return false;  // broadcast
    if (a == 100 && (b & 0xc0) == 64) return false;             // shared address space
    return true;
  }
  static const outbound::IP loop = *outbound::ParseIP("::1");
  static const outbound::IP zero = *outbound::ParseIP("::");
  if (ip.b == loop.b || ip.b == zero.b) return false;
  if ((ip.b[0] & 0xfe) == 0xfc) return false;                   // unique local
  if (ip.b[0] == 0xfe && (ip.b[1] & 0xc0) == 0x80) return false;  // link-local unicast
  if (ip.b[0] == 0xff) return false;                            // multicast of every scope
  return true;
}

base::Status Policy::Check(std::string_view endpoint) const {
  if (endpoint.empty() || endpoint.size() > 2048 || endpoint.find_first_of(" \t\r\n") != std::string_view::npos) {
    return base::Fail(refusedFor("not an address"));
  }
  auto u = base::ParseURL(endpoint);
  if (!u || u->host.empty() || !u->opaque.empty()) return base::Fail(refusedFor("not an absolute address"));
  if (u->has_user) return base::Fail(refusedFor("an address with credentials in it"));
  if (u->scheme == "http" && insecure_) return base::Ok();
  if (u->scheme != "https") return base::Fail(refusedFor("not https"));
  if (insecure_) return base::Ok();
  std::string port = u->Port();
  if (!port.empty() && port != "443") return base::Fail(refusedFor("not the https port"));
  std::string host = base::ToLower(u->Hostname());
  if (outbound::ParseIP(host)) return base::Fail(refusedFor("an address, not a push service"));
  if (AnyHost) return base::Ok();
  const std::vector<std::string>& entries = Hosts.empty() ? DefaultHosts() : Hosts;
  for (const auto& raw : entries) {
    std::string_view e = base::TrimSpace(raw);
    while (!e.empty() && e.front() == '.') e.remove_prefix(1);
    while (!e.empty() && e.back() == '.') e.remove_suffix(1);
    if (e.empty()) continue;
    std::string entry = base::ToLower(e);
    if (host == entry) return base::Ok();
    if (host.size() > entry.size() && host.ends_with(entry) && host[host.size() - entry.size() - 1] == '.') {
      return base::Ok();
    }
  }
  return base::Fail(refusedFor("not a push service tavmo knows (" + host + ")"));
}

std::shared_ptr<http::Client> SafeClient() {
  static const std::shared_ptr<http::Client> client = [] {
    http::ClientOptions o;
    o.redirects = http::RedirectMode::kNone;
    o.timeout = base::seconds(10);
    o.connect_timeout = base::seconds(10);
    o.response_header_timeout = base::seconds(10);
    o.idle_timeout = base::seconds(90);
    o.address_guard = refusePrivate;  // also keeps proxies out
    o.https_only = true;
    o.http2 = true;
    return std::make_shared<http::Client>(o);
  }();
  return client;
}

std::pair<Result, base::Status> Sender::Send(const base::Context& ctx, const Key& key, const Subscription& sub,
                                             const Message& msg) const {
  auto body = Encrypt(msg.Payload, sub.P256dh, sub.Auth);
  if (!body) return {Result{}, base::Fail(body.error())};
  base::Time now = Now ? Now() : base::Now();
  auto authz = key.Authorization(sub.Endpoint, Subject, now + base::hours(12));
  if (!authz) return {Result{}, base::Fail(authz.error())};
  if (auto u = base::ParseURL(sub.Endpoint); !u || u->host.empty() || (u->scheme != "https" && u->scheme != "http")) {
    return {Result{}, base::Fail(refusedFor("not an http address"))};
  }
  size_t len = body->size();
  http::ClientRequest req = http::ClientRequest::WithBody("POST", sub.Endpoint, std::move(*body));
  req.content_length = static_cast<int64_t>(len);
  req.headers.Set("Authorization", *authz);
  req.headers.Set("Content-Encoding", "aes128gcm");
  req.headers.Set("Content-Type", "application/octet-stream");
  int64_t ttl = std::chrono::duration_cast<std::chrono::seconds>(msg.TTL).count();
  req.headers.Set("TTL", std::to_string(std::max<int64_t>(0, ttl)));
  if (!msg.Urgency.empty()) req.headers.Set("Urgency", msg.Urgency);
  const auto& client = Client ? Client : SafeClient();
  auto resp = client->Do(ctx, std::move(req));
  if (!resp) return {Result{}, base::Fail(base::Wrap(resp.error(), "webpush: send"))};
  // Only a little of any answer is read, so no push service can make the
  // server take in a large one.
  std::string sink(4096, '\0');
  size_t got = 0;
  while (got < sink.size()) {
    auto n = resp->body().Read(sink.data() + got, sink.size() - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  Result r{resp->status(), resp->status() == 404 || resp->status() == 410};
  if (r.Status >= 200 && r.Status <= 299) return {r, base::Ok()};
  return {r, base::Fail(base::Errorf("webpush: the push service answered {}", r.Status))};
}

}  // namespace tavmo::webpush
