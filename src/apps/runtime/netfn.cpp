#include "apps/runtime/netfn.h"

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "apps/runtime/hostfn_impl.h"
#include "apps/runtime/registry.h"
#include "apps/runtime/scope.h"
#include "base/context.h"
#include "base/strings.h"
#include "base/url.h"
#include "edge/outbound/outbound.h"
#include "lib/http/headers.h"
#include "kit/appclock/appclock.h"

namespace tavmo::runtime {

namespace {

constexpr std::array<std::string_view, 6> kMethods = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
constexpr std::array<std::string_view, 5> kDropped = {"Host", "Cookie", "Connection", "Content-Length",
                                                      "Transfer-Encoding"};
constexpr size_t kMaxHeaderValue = 4096;
constexpr int kMaxRedirects = 4;

base::Error invalid(std::string_view m) { return HostErr(kInvalid, m); }

}  // namespace

http::ClientOptions AppTransport(const http::ClientOptions& transport, const appmanifest::Grants& grants,
                                 bool https_only, base::Duration timeout) {
  // Every hop's host is granted again; the transport's guard checks the
  // addresses it resolves to before any is dialled.
  http::ClientOptions o = transport;
  o.redirects = http::RedirectMode::kCheck;
  o.max_redirects = kMaxRedirects + 1;
  o.timeout = timeout;
  o.proxy_from_environment = false;
  auto earlier = transport.redirect_check;
  o.redirect_check = [grants, earlier, https_only](const http::RedirectHop& hop) -> base::Status {
    if (hop.requests > kMaxRedirects) return base::Fail("too many redirects");
    auto to = base::ParseURL(hop.to);
    std::string h = to ? base::ToLower(to->Hostname()) : std::string();
    bool scheme = to && (to->scheme == "https" || (!https_only && to->scheme == "http"));
    if (!scheme || h.empty() || !grants.HasHost(h))
      return base::Fail("redirect to " + h + " is not in the plugin's allowed hosts");
    if (auto ip = outbound::ParseIP(h); ip && outbound::Refused(ip)) return base::Fail(outbound::PrivateError(h));
    if (earlier) return earlier(hop);
    return {};
  };
  return o;
}

namespace {

base::Result<appclock::Value> httpRequest(const http::ClientOptions& transport, const std::string& host_version,
                                          const base::Context& ctx, Scope& scope, std::string_view input) {
  {
    auto in = TRY(DecodeInput(input));
    std::string method = TRY(TextField(in, "method"));
    std::string raw = std::string(base::TrimSpace(TRY(TextField(in, "url"))));
    std::string body_b64 = TRY(TextField(in, "body_b64"));
    int64_t timeout_s = TRY(IntField(in, "timeout_s"));
    auto headers_in = in.find("headers");
    if (headers_in != in.end() && !headers_in->is_null() && !headers_in->is_object())
      return base::Fail(invalid("bad json"));

    auto u = base::ParseURL(raw);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty())
      return base::Fail(invalid("url must be http(s)://host/…"));
    const std::string host = base::ToLower(u->Hostname());
    const appmanifest::Grants& grants = scope.App().Grants;
    if (!grants.HasHost(host)) return base::Fail(HostErr(kPermissionDenied, "plugin was not granted http:" + host));
    if (auto ip = outbound::ParseIP(host); ip && outbound::Refused(ip))
      return base::Fail(HostErr(kPermissionDenied, "private and local addresses are refused"));

    method = base::ToUpper(base::TrimSpace(method));
    if (method.empty()) method = "GET";
    if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end())
      return base::Fail(invalid("method not allowed"));
    std::string body;
    if (!body_b64.empty()) {
      auto decoded = base::Base64Decode(body_b64);
      if (!decoded) return base::Fail(invalid("body_b64 is not base64"));
      body = std::move(*decoded);
    }
    if (body.size() > kMaxHTTPBody) return base::Fail(HostErr(kTooLarge, "request body over 8 MiB"));
    const base::Duration budget = base::seconds(timeout_s >= 1 && timeout_s < 30 ? timeout_s : 30);

    http::ClientRequest req = body.empty() ? http::ClientRequest{} : http::ClientRequest::WithBody(method, raw, body);
    req.method = method;
    req.url = raw;
    if (headers_in != in.end() && headers_in->is_object()) {
      for (const auto& [k, v] : headers_in->items()) {
        if (!v.is_string()) return base::Fail(invalid("bad json"));
        std::string key = http::CanonicalHeaderKey(base::TrimSpace(k));
        if (key.empty() || std::find(kDropped.begin(), kDropped.end(), key) != kDropped.end()) continue;
        req.headers.Set(key, CutText(v.get<std::string>(), kMaxHeaderValue));
      }
    }
    req.headers.Set("User-Agent", "tavmo-app/" + scope.App().Name + " (" + host_version + ")");

    http::ClientOptions o = AppTransport(transport, grants, false, budget);
    // A thumbnail call's hosts are noted as they are asked for, a redirect's
    // once it is allowed: the file's data may go with every request.
    scope.NoteSent(host);
    if (scope.Thumb) {
      o.redirect_check = [check = o.redirect_check, &scope](const http::RedirectHop& hop) -> base::Status {
        TRY(check(hop));
        if (auto to = base::ParseURL(hop.to)) scope.NoteSent(base::ToLower(to->Hostname()));
        return {};
      };
    }
    http::Client client(std::move(o));
    auto [bctx, cancel] = base::WithTimeout(ctx, budget);
    auto resp = client.Do(bctx, std::move(req));
    auto failed = [&](const base::Error& err) -> base::Error {
      if (bctx.Done() || base::Is(err, http::kErrClientTimeout))
        return HostErr("timeout", "request exceeded its time budget");
      return HostErr(kUnavailable, CutText(err.message(), 300));
    };
    if (!resp) {
      base::Error e = failed(resp.error());
      cancel();
      return base::Fail(e);
    }
    std::string got;
    {
      base::Reader& r = resp->body();
      std::string buf(64 << 10, '\0');
      for (;;) {
        auto n = r.Read(buf.data(), buf.size());
        if (!n) {
          base::Error e = bctx.Done() ? failed(n.error()) : HostErr(kUnavailable, "read: " + n.error().message());
          cancel();
          return base::Fail(e);
        }
        if (*n == 0) break;
        got.append(buf.data(), *n);
        if (got.size() > kMaxHTTPBody) {
          cancel();
          return base::Fail(HostErr(kTooLarge, "response over 8 MiB"));
        }
      }
    }
    cancel();
    nlohmann::json headers = nlohmann::json::object();
    for (const http::Headers::Field& f : resp->headers()) {
      if (base::EqualFold(f.name, "Set-Cookie") || headers.contains(f.name)) continue;
      headers[f.name] = CutText(f.value, kMaxHeaderValue);
    }
    return appclock::Value{nlohmann::json{
        {"status", resp->status()}, {"headers", std::move(headers)}, {"body_b64", base::Base64Encode(got)}}};
  }
}

}  // namespace

JSONHandler HTTPRequest(http::ClientOptions transport, std::string host_version) {
  return [transport = std::move(transport), host_version = std::move(host_version)](
             const base::Context& ctx, Scope& scope, std::string_view input) {
    return httpRequest(transport, host_version, ctx, scope, input);
  };
}

JSONHandler HTTPRequestVia(const Registry* reg, std::string host_version) {
  return [reg, host_version = std::move(host_version)](const base::Context& ctx, Scope& scope,
                                                       std::string_view input) {
    return httpRequest(reg->Outbound(), host_version, ctx, scope, input);
  };
}

}  // namespace tavmo::runtime
