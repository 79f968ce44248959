// Reverse-path checks and the probe links they send the document server.
#include "content/onlyoffice/reverse.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "lib/crypto/random.h"

namespace tavmo::onlyoffice {

namespace {

constexpr base::Duration kCheckLimit = base::seconds(15);
constexpr base::Duration kUnsignedProbeLimit = base::seconds(10);
constexpr base::Duration kProbeWait = base::milliseconds(100);
constexpr int kProbeWaitRounds = 20;

constexpr std::string_view kAdviceJWTOff =
    "It also accepted a request without a token, so JWT is off on it: it then applies its private-address filter "
    "to every download (on by default since ONLYOFFICE Docs 7.4; a container network is private) and its save "
    "callbacks arrive unsigned, which tavmo refuses. Enable JWT on the document server (JWT_ENABLED=true) with the "
    "same secret as tavmo. Only if JWT has to stay off, allow private addresses there (ALLOW_PRIVATE_IP_ADDRESS=true)";
constexpr std::string_view kAdviceRoute =
    "It enforces JWT, and by default it fetches the address in a signed request without its private-address "
    "filter, so it cannot reach tavmo at that address: check the name, the network and any proxy from inside its "
    "container. The filter applies to a signed request only if that default was turned off on the document server "
    "(externalRequest.directIfIn, or allowPrivateIPAddressForSignedRequests on Docs 7.5 to 8.0); then allow "
    "private addresses there (ALLOW_PRIVATE_IP_ADDRESS=true)";
constexpr std::string_view kAdviceCheckJWT =
    "Check first that JWT is enabled on the document server with the same secret as tavmo: by default it fetches "
    "the address in a signed request without its private-address filter, so with JWT on the document server cannot "
    "reach tavmo at that address - try it from inside its container. The private-address filter "
    "(ALLOW_PRIVATE_IP_ADDRESS) matters when JWT is off, or when that signed-request default was turned off "
    "(externalRequest.directIfIn, or allowPrivateIPAddressForSignedRequests on Docs 7.5 to 8.0)";

std::string trimmedBase(std::string_view s) { return std::string(base::TrimRight(base::TrimSpace(s), "/")); }

bool probeExpired(const Service::ProbeRegistry::State& s, base::Time now) { return now - s.issued > kProbeLife; }

}  // namespace

void to_json(nlohmann::json& j, const ReverseResult& r) {
  j = nlohmann::json{{"checked", r.Checked}, {"ok", r.OK}};
  if (!r.URL.empty()) j["url"] = r.URL;
  if (r.Code != 0) j["code"] = r.Code;
  if (!r.Detail.empty()) j["detail"] = r.Detail;
  if (!r.Advice.empty()) j["advice"] = r.Advice;
  if (r.JWTEnforced) j["jwt_enforced"] = *r.JWTEnforced;
}

std::string Service::ProbeRegistry::issue(bool draft, std::string secret) {
  auto raw = crypto::RandomBytes(16);
  if (!raw) return "";
  std::string token = base::HexEncode(*raw);
  base::Time now = base::Now();
  std::lock_guard lock(mu);
  std::erase_if(probes, [&](const auto& kv) { return probeExpired(kv.second, now); });
  probes[token] = State{now, false, 0, "", draft, std::move(secret)};
  return token;
}

std::optional<Service::ProbeRegistry::State> Service::ProbeRegistry::arrive(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(mu);
  auto it = probes.find(token);
  if (it == probes.end() || probeExpired(it->second, base::Now())) return std::nullopt;
  it->second.arrived = true;
  return it->second;
}

void Service::ProbeRegistry::settle(std::string_view token, int status, std::string reason) {
  std::lock_guard lock(mu);
  auto it = probes.find(token);
  if (it == probes.end()) return;
  it->second.status = status;
  it->second.reason = std::move(reason);
}

Service::ProbeRegistry::State Service::ProbeRegistry::get(std::string_view token) {
  std::lock_guard lock(mu);
  auto it = probes.find(token);
  return it == probes.end() ? State{} : it->second;
}

Service::ProbeRegistry& Service::probeRegistry() const {
  std::call_once(probeOnce_, [this] { probes_ = std::make_shared<ProbeRegistry>(); });
  return *probes_;
}

std::string probeURL(std::string_view base, std::string_view token, std::string_view secret) {
  int64_t exp = base::UnixSeconds(base::Now() + kProbeLife);
  base::Values q;
  q.Set("exp", std::to_string(exp));
  q.Set("n", "0");
  q.Set("sig", fetchSignatureIn(0, exp, 0, secret));
  q.Set("t", std::string(token));
  return std::string(base) + std::string(kFetchPath) + "?" + q.Encode();
}

Posted askConvert(const base::Context& ctx, std::string_view convert_base, std::string_view link,
                  std::string_view key, std::string_view secret, bool async) {
  Converter c;
  c.DocumentServerURL = std::string(convert_base);
  c.Secret = std::string(secret);
  ConvertRequest r;
  r.FetchURL = std::string(link);
  r.FileType = "txt";
  r.OutputType = "docx";
  r.Title = "tavmo-probe.txt";
  r.Key = std::string(key);
  return c.post(ctx, payload(r, async));
}

std::pair<int, std::string> Service::ServeFetchProbe(const base::Context& ctx, std::string_view token, int64_t exp,
                                                     std::string_view sig) const {
  ProbeRegistry& reg = probeRegistry();
  auto probe = reg.arrive(token);
  if (!probe) return {404, ""};
  std::string secret = probe->secret;
  if (!probe->draft) {
    if (!EnabledCtx(ctx)) {
      reg.settle(token, 503, "onlyoffice is not configured in tavmo");
      return {503, ""};
    }
    secret = settings(ctx).Secret;
  }
  if (auto st = verifyFetchIn(0, exp, 0, sig, secret); !st) {
    reg.settle(token, 401, "signature refused: " + st.error().message());
    return {401, ""};
  }
  reg.settle(token, 200, "");
  return {200, "tavmo reachability probe\n"};
}

std::optional<bool> Service::jwtEnforced(const base::Context& parent, std::string_view convert_base,
                                         std::string_view reach_base, std::string_view secret, bool draft) const {
  ProbeRegistry& reg = probeRegistry();
  std::string token = reg.issue(draft, std::string(secret));
  if (token.empty()) return std::nullopt;
  auto [ctx, cancel] = base::WithTimeout(parent, kUnsignedProbeLimit);
  Posted p = askConvert(ctx, convert_base, probeURL(reach_base, token, secret), token, "", true);
  cancel();
  if (reg.get(token).arrived) return false;
  if (p.Transport) return std::nullopt;
  if (p.Parsed && p.Answer.Error == -8) return true;
  if (p.Status >= 400 || !p.Parsed) return std::nullopt;
  return false;
}

ReverseResult Service::VerifyReversePath(const base::Context& ctx) const { return CheckReversePath(ctx, nullptr); }

ReverseResult Service::CheckReversePath(const base::Context& parent, const Target* given) const {
  ReverseResult out;
  Target t = given != nullptr ? *given : LiveTarget(parent);
  std::string ds = std::string(base::TrimRight(t.DocumentServerURL, "/"));
  if (ds.empty()) {
    out.Detail = "the document server URL is not configured";
    return out;
  }
  std::string internal = trimmedBase(t.InternalURL);
  std::string convert_base = internal.empty() ? ds : internal;
  std::string reach = std::string(base::TrimRight(t.CallbackURL, "/"));
  if (reach.empty()) reach = PublicURL;
  if (reach.empty()) {
    out.Detail = "tavmo has no public URL to be reached at";
    return out;
  }
  ProbeRegistry& reg = probeRegistry();
  std::string token = reg.issue(t.Draft, t.Secret);
  if (token.empty()) {
    out.Detail = "could not generate a probe token";
    return out;
  }
  out.URL = probeURL(reach, token, t.Secret);

  auto [ctx, cancel] = base::WithTimeout(parent, kCheckLimit);
  struct Cancel {
    base::CancelFunc& f;
    ~Cancel() { f(); }
  } cancelAtEnd{cancel};
  Posted p = askConvert(ctx, convert_base, out.URL, token, t.Secret, false);
  if (p.Transport) {
    out.Detail = "the document server did not answer the conversion request: " + p.Transport->message();
    return out;
  }
  ProbeRegistry::State st = reg.get(token);
  if (!st.arrived && (p.Status >= 400 || !p.Parsed)) {
    out.Detail = fmt::format(
        "the document server did not answer the conversion endpoint ({}{} returned HTTP {}), so its route back to "
        "tavmo could not be measured",
        convert_base, "/ConvertService.ashx", p.Status);
    return out;
  }
  const int code = p.Answer.Error;
  for (int round = 0; st.status == 0 && code == 0 && round < kProbeWaitRounds; ++round) {
    if (ctx.WaitFor(kProbeWait)) break;
    st = reg.get(token);
  }
  st = reg.get(token);
  out.Checked = true;
  out.OK = st.arrived && st.status == 200;
  out.Code = code;
  if (code == -8 || code == -9) {
    out.JWTEnforced = true;
  } else {
    out.JWTEnforced = jwtEnforced(ctx, convert_base, reach, t.Secret, t.Draft);
  }

  if (out.OK) {
    out.Detail = "the document server fetched " + out.URL +
                 " through the signed document address - the route back to tavmo works";
  } else if (st.arrived) {
    out.Advice = "tavmo_refused";
    out.Detail = fmt::format("the document server reached tavmo at {}, and tavmo refused the request (HTTP {}): {}",
                             out.URL, st.status, st.reason);
  } else if (code == 0) {
    out.Detail = "no request reached tavmo at " + out.URL + " within the timeout";
  } else if (code == -8 || code == -9) {
    out.Checked = false;
    out.Detail =
        "the document server rejected the request's signature, so it never tried to download anything - check "
        "that the JWT secret matches the one in the document server's configuration";
  } else if (code == -4) {
    out.Detail = "the document server could not download " + out.URL + " (its error -4). ";
    if (out.JWTEnforced == false) {
      out.Advice = "jwt_off";
      out.Detail += kAdviceJWTOff;
    } else if (out.JWTEnforced == true) {
      out.Advice = "route";
      out.Detail += kAdviceRoute;
    } else {
      out.Advice = "check_jwt";
      out.Detail += kAdviceCheckJWT;
    }
  } else {
    out.Detail = fmt::format("the document server answered error {} and no request reached tavmo at {}", code, out.URL);
  }
  return out;
}

}  // namespace tavmo::onlyoffice
