#include "lib/acme/client.h"

#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/strings.h"
#include "lib/json/json.h"

namespace tavmo::acme {

using Json = nlohmann::json;

namespace {

constexpr size_t kMaxReply = 1 << 20;
constexpr int kNonceTries = 5;
constexpr const char* kBadNonce = "urn:ietf:params:acme:error:badNonce";

base::Duration retryAfter(const http::Headers& h, base::Duration dflt) {
  std::string v = h.Get("Retry-After");
  if (v.empty()) return dflt;
  char* end = nullptr;
  long s = std::strtol(v.c_str(), &end, 10);
  if (end == v.c_str() || s < 0) return dflt;
  return std::min<base::Duration>(base::seconds(s), base::seconds(10));
}

std::string textOf(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

struct Client::Reply {
  int status = 0;
  http::Headers headers;
  std::string body;
  Json json;  // the body parsed when it is JSON, else null
};

Client::Client(ClientOptions o) : o_(std::move(o)) {}

std::string Client::KeyAuthorization(std::string_view token) const {
  return std::string(token) + "." + o_.account_key->Thumbprint();
}

base::Status Client::loadDirectory(const base::Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (!new_order_.empty()) return base::Ok();
  }
  Request req;
  req.url = o_.directory_url;
  Response res = TRY(o_.transport->RoundTrip(ctx, req));
  std::string body = TRY(PeekBody(res, kMaxReply));
  if (res.status != 200) return base::Fail(base::Errorf("acme: directory {}: status {}", o_.directory_url, res.status));
  auto j = json::Parse(body);
  if (!j || !j->is_object()) return base::Fail(base::Errorf("acme: directory {}: not a JSON object", o_.directory_url));
  std::lock_guard l(mu_);
  new_nonce_ = textOf(*j, "newNonce");
  new_account_ = textOf(*j, "newAccount");
  new_order_ = textOf(*j, "newOrder");
  if (new_nonce_.empty() || new_account_.empty() || new_order_.empty())
    return base::Fail(base::Errorf("acme: directory {} lacks newNonce, newAccount or newOrder", o_.directory_url));
  return base::Ok();
}

base::Result<std::string> Client::nonce(const base::Context& ctx) {
  std::string url;
  {
    std::lock_guard l(mu_);
    if (!nonces_.empty()) {
      std::string n = std::move(nonces_.back());
      nonces_.pop_back();
      return n;
    }
    url = new_nonce_;
  }
  Request req;
  req.method = "HEAD";
  req.url = url;
  Response res = TRY(o_.transport->RoundTrip(ctx, req));
  std::string n = res.headers.Get("Replay-Nonce");
  if (n.empty()) return base::Fail(base::Errorf("acme: {} gave no nonce (status {})", url, res.status));
  return n;
}

base::Result<Client::Reply> Client::post(const base::Context& ctx, const std::string& url, const std::string* payload,
                                         bool with_jwk, std::string_view accept) {
  for (int attempt = 1;; attempt++) {
    std::string n = TRY(nonce(ctx));
    Json prot = {{"alg", "ES256"}, {"nonce", n}, {"url", url}};
    if (with_jwk) {
      prot["jwk"] = Json::parse(o_.account_key->JWK());
    } else {
      std::lock_guard l(mu_);
      prot["kid"] = kid_;
    }
    std::string p64 = base::Base64RawURLEncode(prot.dump());
    std::string b64 = payload ? base::Base64RawURLEncode(*payload) : std::string();
    std::string sig = TRY(o_.account_key->Sign(p64 + "." + b64));
    Json jws = {{"protected", p64}, {"payload", b64}, {"signature", base::Base64RawURLEncode(sig)}};
    Request req;
    req.method = "POST";
    req.url = url;
    req.headers.Set("Content-Type", "application/jose+json");
    if (!accept.empty()) req.headers.Set("Accept", accept);
    req.body = jws.dump();
    Response res = TRY(o_.transport->RoundTrip(ctx, req));
    Reply r;
    r.status = res.status;
    r.headers = res.headers;
    r.body = TRY(PeekBody(res, kMaxReply));
    if (std::string rn = r.headers.Get("Replay-Nonce"); !rn.empty()) {
      std::lock_guard l(mu_);
      if (nonces_.size() < 16) nonces_.push_back(std::move(rn));
    }
    if (auto j = json::Parse(r.body)) r.json = std::move(*j);
    if (r.status < 400) return r;
    Problem pr{r.status, r.json.is_object() ? textOf(r.json, "type") : "", r.json.is_object() ? textOf(r.json, "detail") : ""};
    if (pr.type == kBadNonce && attempt < kNonceTries) continue;
    std::string what = pr.detail.empty() ? pr.type : pr.detail;
    if (what.empty()) what = "status " + std::to_string(r.status);
    return base::Fail(base::Errorf("acme: {}: {}", url, what).WithSentinel(kErrProblem).WithPayload(pr));
  }
}

base::Status Client::Register(const base::Context& ctx) {
  TRY(loadDirectory(ctx));
  std::string url;
  {
    std::lock_guard l(mu_);
    if (!kid_.empty()) return base::Ok();
    url = new_account_;
  }
  Json body = {{"termsOfServiceAgreed", true}};
  if (!o_.email.empty()) body["contact"] = Json::array({"mailto:" + o_.email});
  std::string payload = body.dump();
  Reply r = TRY(post(ctx, url, &payload, true));
  std::string kid = r.headers.Get("Location");
  if (kid.empty()) return base::Fail("acme: the new account has no Location");
  std::lock_guard l(mu_);
  kid_ = kid;
  return base::Ok();
}

base::Result<Issued> Client::Obtain(const base::Context& ctx, std::string_view host,
                                    const std::vector<std::string>& types, Solver& solver) {
  TRY(Register(ctx));
  auto cert_key = TRY(Key::Generate());
  base::Error last = base::Errorf("acme: no challenge type to answer for {}", host);
  for (const std::string& type : types) {
    bool try_next = false;
    auto chain = obtainWith(ctx, host, type, solver, *cert_key, try_next);
    if (chain) return Issued{std::move(*chain), TRY(cert_key->PEM())};
    last = chain.error();
    if (!try_next || ctx.Done()) break;
  }
  return base::Fail(last);
}

base::Result<std::string> Client::obtainWith(const base::Context& ctx, std::string_view host, const std::string& type,
                                             Solver& solver, const Key& cert_key, bool& try_next) {
  std::string url;
  {
    std::lock_guard l(mu_);
    url = new_order_;
  }
  Json ids = Json::array({{{"type", "dns"}, {"value", std::string(host)}}});
  std::string payload = Json{{"identifiers", ids}}.dump();
  Reply order = TRY(post(ctx, url, &payload, false));
  std::string order_url = order.headers.Get("Location");
  if (order_url.empty() || !order.json.is_object())
    return base::Fail(base::Errorf("acme: the order for {} came without its URL", host));
  auto authz = order.json.find("authorizations");
  if (authz != order.json.end() && authz->is_array()) {
    for (const Json& a : *authz) {
      if (!a.is_string()) continue;
      TRY(answer(ctx, a.get<std::string>(), host, type, solver, try_next));
    }
  }
  std::string finalize = textOf(order.json, "finalize");
  if (finalize.empty()) return base::Fail(base::Errorf("acme: the order for {} has no finalize URL", host));
  std::string csr = TRY(CertificateRequest(cert_key, host));
  std::string fin = Json{{"csr", base::Base64RawURLEncode(csr)}}.dump();
  Reply done = TRY(post(ctx, finalize, &fin, false));
  if (std::string loc = done.headers.Get("Location"); !loc.empty()) order_url = loc;
  Json state = done.json;
  for (;;) {
    std::string status = state.is_object() ? textOf(state, "status") : "";
    if (status == "valid") break;
    if (status == "invalid") return base::Fail(base::Errorf("acme: the order for {} turned invalid", host));
    TRY(base::Sleep(ctx, retryAfter(done.headers, o_.poll_interval)));
    done = TRY(post(ctx, order_url, nullptr, false));
    state = done.json;
  }
  std::string cert_url = textOf(state, "certificate");
  if (cert_url.empty()) return base::Fail(base::Errorf("acme: the order for {} is valid without a certificate", host));
  Reply cert = TRY(post(ctx, cert_url, nullptr, false, "application/pem-certificate-chain"));
  if (cert.body.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return base::Fail(base::Errorf("acme: the certificate for {} is not PEM", host));
  return cert.body;
}

base::Status Client::answer(const base::Context& ctx, const std::string& authz_url, std::string_view host,
                            const std::string& type, Solver& solver, bool& try_next) {
  Reply a = TRY(post(ctx, authz_url, nullptr, false));
  std::string status = a.json.is_object() ? textOf(a.json, "status") : "";
  if (status == "valid") return base::Ok();
  if (status != "pending") return base::Fail(base::Errorf("acme: the authorization for {} is {}", host, status));
  const Json* chosen = nullptr;
  if (auto chs = a.json.find("challenges"); chs != a.json.end() && chs->is_array())
    for (const Json& c : *chs)
      if (c.is_object() && textOf(c, "type") == type) chosen = &c;
  if (chosen == nullptr) {
    try_next = true;
    return base::Fail(base::Errorf("acme: the authority offers no {} challenge for {}", type, host));
  }
  std::string token = textOf(*chosen, "token");
  std::string ch_url = textOf(*chosen, "url");
  if (token.empty() || ch_url.empty()) return base::Fail(base::Errorf("acme: the {} challenge for {} is incomplete", type, host));
  TRY(solver.Present(type, host, token, KeyAuthorization(token)));
  base::Defer done{[&] { solver.CleanUp(type, host, token); }};
  std::string empty = "{}";
  TRY(post(ctx, ch_url, &empty, false));
  for (;;) {
    TRY(base::Sleep(ctx, retryAfter(a.headers, o_.poll_interval)));
    a = TRY(post(ctx, authz_url, nullptr, false));
    status = a.json.is_object() ? textOf(a.json, "status") : "";
    if (status == "valid") return base::Ok();
    if (status != "pending") break;
  }
  std::string why = "the authority gave no reason";
  if (auto chs = a.json.find("challenges"); chs != a.json.end() && chs->is_array())
    for (const Json& c : *chs)
      if (c.is_object() && c.contains("error") && c["error"].is_object()) why = textOf(c["error"], "detail");
  try_next = true;
  return base::Fail(base::Errorf("acme: {} validation of {} failed: {}", type, host, why));
}

}  // namespace tavmo::acme
