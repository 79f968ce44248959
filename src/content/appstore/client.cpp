#include "content/appstore/client.h"

#include <cstdlib>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "content/appstore/error.h"
#include "content/appstore/patterns.h"
#include "lib/http/client.h"
#include "lib/json/json.h"

namespace tavmo::appstore {
namespace {

// Reads at most limit + 1 bytes of the body, so an answer one byte over
// the limit is told apart from one exactly at it.
base::Result<std::string> readCapped(base::Reader& body, size_t limit) {
  std::string out;
  char buf[32 << 10];
  while (out.size() <= limit) {
    size_t want = std::min(sizeof buf, limit + 1 - out.size());
    size_t n = TRY(body.Read(buf, want));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

std::string installPath(std::string_view token) { return "/v1/install/" + base::PathEscape(token); }

}  // namespace

std::shared_ptr<Client> NewClient(bool loopback, std::string user_agent) {
  outbound::Policy policy{loopback};
  http::ClientOptions o = policy.Transport(base::seconds(60));
  o.timeout = base::seconds(30);
  o.user_agent.clear();  // doRaw sends the client's own, when it has one
  if (const char* roots = std::getenv("SSL_CERT_FILE"); roots != nullptr && *roots != '\0') o.ca_file = roots;
  auto c = std::make_shared<Client>();
  c->HTTP = std::make_shared<http::Client>(std::move(o));
  c->Guard = policy;
  c->UserAgent = std::move(user_agent);
  return c;
}

base::Result<Answer> Client::doJSON(const base::Context& ctx, std::string_view method, std::string_view origin,
                                    std::string_view path, const nlohmann::ordered_json* body, size_t limit) const {
  if (body == nullptr) return doRaw(ctx, method, origin, path, std::nullopt, nullptr, limit);
  std::string text = json::Dump(*body);
  return doRaw(ctx, method, origin, path, std::string_view(text), nullptr, limit);
}

base::Result<Answer> Client::doRaw(const base::Context& ctx, std::string_view method, std::string_view origin,
                                   std::string_view path, std::optional<std::string_view> body,
                                   const http::Headers* extra, size_t limit) const {
  std::string address = std::string(origin) + std::string(path);
  auto url = base::ParseURL(address);
  if (!url || url->host.empty() || (url->scheme != "http" && url->scheme != "https")) {
    return base::Fail(StoreError(kStoreInvalid, "bad store address"));
  }
  if (Guard) {
    std::string host = url->Hostname();
    if (auto ip = outbound::ParseIP(host); ip && Guard->Refused(ip)) {
      return base::Fail(StoreError(kStoreInvalid, host + " " + std::string(outbound::kErrPrivate.message()) +
                                                      "; stores are reached at public addresses only"));
    }
  }
  if (!HTTP) return base::Fail(StoreError(kStoreInvalid, "bad store address"));

  http::ClientRequest req;
  if (body) {
    req = http::ClientRequest::WithBody(std::string(method), address, std::string(*body));
  } else {
    req.method = std::string(method);
    req.url = address;
  }
  req.headers.Set("Accept", "application/json");
  if (body) req.headers.Set("Content-Type", "application/json");
  if (!UserAgent.empty()) req.headers.Set("User-Agent", UserAgent);
  if (extra != nullptr) {
    for (const auto& f : *extra) req.headers.Set(f.name, f.value);
  }

  auto resp = HTTP->Do(ctx, std::move(req));
  if (!resp) {
    const base::Error& err = resp.error();
    if (base::Is(err, outbound::kErrPrivate)) return base::Fail(StoreError(kStoreInvalid, err.message()));
    return base::Fail(StoreError(kStoreUnreachable, "the store could not be reached: " + err.message()));
  }
  int status = resp->status();
  if (status >= 300 && status <= 399) {
    return base::Fail(StoreError(kStoreBadAnswer, "the store answered " + std::to_string(status) +
                                                      ", a redirect; a store's API is answered at its own address "
                                                      "and tavmo does not follow it elsewhere"));
  }
  auto text = readCapped(resp->body(), limit);
  if (!text) return base::Fail(StoreError(kStoreUnreachable, "the store's answer was cut off: " + text.error().message()));
  if (text->size() > limit) {
    return base::Fail(StoreError(kStoreBadAnswer, "the store's answer is larger than " + std::to_string(limit) + " bytes"));
  }
  return Answer{status, std::move(*text)};
}

base::Result<KeySet> Client::Keys(const base::Context& ctx, std::string_view origin) const {
  Answer a = TRY(doJSON(ctx, "GET", origin, "/v1/keys.json", nullptr, kKeysLimit));
  if (a.Status != 200) {
    return base::Fail(StoreError(kStoreBadAnswer, "the store answered " + std::to_string(a.Status) + " for its keys"));
  }
  auto set = DecodeKeySet(a.Body);
  if (!set) return base::Fail(StoreError(kStoreBadAnswer, "the store's keys.json does not read: " + set.error().message()));
  if (auto st = set->Validate(); !st) {
    return base::Fail(StoreError(kStoreBadAnswer, "the store's keys.json: " + st.error().message()));
  }
  return std::move(*set);
}

base::Result<Envelope> Client::Intent(const base::Context& ctx, std::string_view origin, std::string_view token) const {
  if (!matchInstallToken(token)) return base::Fail(StoreError(kIntentInvalid, "the link's token is not one a store hands out"));
  Answer a = TRY(doJSON(ctx, "GET", origin, installPath(token), nullptr, kIntentLimit));
  switch (a.Status) {
    case 200: {
      auto env = ParseEnvelope(a.Body);
      if (!env) return base::Fail(StoreError(kStoreBadAnswer, env.error().message()));
      return std::move(*env);
    }
    case 404: return base::Fail(StoreError(kIntentUnknown, "the store does not know this install link"));
    case 410: return base::Fail(StoreError(kIntentGone, "this install link was used already, or has expired"));
    default:
      return base::Fail(StoreError(kStoreBadAnswer, "the store answered " + std::to_string(a.Status) + " for the install link"));
  }
}

base::Status Client::Complete(const base::Context& ctx, std::string_view origin, std::string_view token,
                              std::string_view instance_id, std::string_view result) const {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["instance_id"] = std::string(instance_id);
  body["result"] = std::string(result);
  Answer a = TRY(doJSON(ctx, "POST", origin, installPath(token) + "/complete", &body, kIntentLimit));
  if (a.Status < 200 || a.Status > 299) {
    return base::Fail(StoreError(kStoreBadAnswer, "the store answered " + std::to_string(a.Status) + " to the completion"));
  }
  return base::Ok();
}

}  // namespace tavmo::appstore
