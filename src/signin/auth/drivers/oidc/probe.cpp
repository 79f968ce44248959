#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "lib/http/client.h"
#include "signin/auth/drivers/oidc/oidc.h"
#include "signin/auth/drivers/oidc/oidc_internal.h"

namespace tavmo::auth::oidc {

namespace {

constexpr size_t kProbeDocument = 1 << 20;
constexpr size_t kProbeAnswer = 64 << 10;

auth::ProbeCheck check(std::string id, std::string status, std::map<std::string, std::string> params = {}) {
  return {std::move(id), std::move(status), std::move(params), ""};
}

std::string trimmedText(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? std::string(base::TrimSpace(it->get<std::string>())) : std::string();
}

auth::ProbeCheck probeClientCredentials(const base::Context& ctx, const http::Client& client,
                                        const std::string& endpoint, const std::vector<std::string>& methods,
                                        const std::string& id, const std::string& secret) {
  if (secret.empty()) return check("client", "unchecked", {{"client", id}, {"reason", "public"}});
  base::Values form;
  form.Set("grant_type", "client_credentials");
  bool post = !methods.empty() && std::find(methods.begin(), methods.end(), "client_secret_basic") == methods.end() &&
              std::find(methods.begin(), methods.end(), "client_secret_post") != methods.end();
  http::Headers h;
  if (post) {
    form.Set("client_id", id);
    form.Set("client_secret", secret);
  } else {
    h.Set("Authorization", "Basic " + base::Base64Encode(base::QueryEscape(id) + ":" + base::QueryEscape(secret)));
  }
  auto u = base::ParseURL(endpoint);
  if (!u || (u->scheme != "https" && u->scheme != "http") || u->host.empty())
    return check("client", "fail", {{"client", id}, {"reason", "bad_url"}, {"detail", "not an http(s) address: " + endpoint}});
  auto req = http::ClientRequest::WithBody("POST", endpoint, form.Encode());
  req.headers = std::move(h);
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Set("Accept", "application/json");
  auto [tctx, cancel] = base::WithTimeout(ctx, base::seconds(10));
  auto resp = client.Do(tctx, std::move(req));
  if (!resp) {
    cancel();
    return check("client", "fail", {{"client", id}, {"reason", auth::NetReason(resp.error())}, {"detail", resp.error().message()}});
  }
  auto body = resp->ReadBody(kProbeAnswer);
  cancel();
  std::string err;
  if (body) {
    auto j = nlohmann::json::parse(*body, nullptr, false);
    if (!j.is_discarded() && j.is_object() && j.contains("error") && j["error"].is_string()) err = j["error"].get<std::string>();
  }
  int status = resp->status();
  if (status == 200 || err == "unauthorized_client") return check("client", "ok", {{"client", id}});
  if (status == 401 || err == "invalid_client") return check("client", "fail", {{"client", id}, {"reason", "credentials"}});
  return check("client", "unchecked", {{"client", id}, {"reason", "unclear"}, {"status", std::to_string(status)}, {"detail", err}});
}

}  // namespace

std::vector<auth::ProbeCheck> Driver::Probe(const base::Context& ctx, const auth::Settings& settings,
                                            const http::Request&) {
  std::vector<auth::ProbeCheck> out;
  std::string issuer = auth::CfgString(settings, "issuer");
  std::string clientID = auth::CfgString(settings, "client_id");
  std::string secret = auth::CfgString(settings, "client_secret");
  std::string redirect = auth::CfgString(settings, "redirect_url");
  std::vector<std::string> missing;
  if (issuer.empty()) missing.push_back("issuer");
  if (clientID.empty()) missing.push_back("client_id");
  if (redirect.empty()) missing.push_back("redirect_url");
  if (!missing.empty()) return {check("required", "fail", {{"fields", base::Join(missing, ",")}})};
  out.push_back(check("required", "ok"));
  out.push_back(firstlogin::FirstLoginCheck(settings, auth::CfgString(settings, "role_claim")));

  auto client = providerClient(auth::CfgBool(settings, "guarded"), base::seconds(10));
  std::string configured(base::TrimRight(issuer, "/"));
  std::string url = configured + "/.well-known/openid-configuration";
  auto u = base::ParseURL(url);
  if (!u || (u->scheme != "https" && u->scheme != "http") || u->host.empty()) {
    out.push_back(check("discovery", "fail", {{"url", url}, {"reason", "bad_url"}}));
    return out;
  }
  http::ClientRequest req;
  req.url = url;
  req.headers.Set("Accept", "application/json");
  auto [dctx, cancel] = base::WithTimeout(ctx, base::seconds(10));
  auto resp = client->Do(dctx, std::move(req));
  if (!resp) {
    cancel();
    out.push_back(check("discovery", "fail", {{"url", url}, {"reason", auth::NetReason(resp.error())}, {"detail", resp.error().message()}}));
    return out;
  }
  // A document over the limit is cut and then reads as no document.
  std::string body;
  {
    std::string chunk(64 << 10, '\0');
    while (body.size() < kProbeDocument) {
      auto n = resp->body().Read(chunk.data(), std::min(chunk.size(), kProbeDocument - body.size()));
      if (!n) {
        cancel();
        out.push_back(check("discovery", "fail", {{"url", url}, {"reason", auth::NetReason(n.error())},
                                                   {"detail", "reading the discovery document: " + n.error().message()}}));
        return out;
      }
      if (*n == 0) break;
      body.append(chunk.data(), *n);
    }
  }
  cancel();
  if (resp->status() != 200) {
    out.push_back(check("discovery", "fail", {{"url", url}, {"reason", "status"}, {"status", std::to_string(resp->status())}}));
    return out;
  }
  auto doc = nlohmann::json::parse(body, nullptr, false);
  auto isText = [&](const char* k) { return !doc.contains(k) || doc[k].is_string(); };
  bool shaped = !doc.is_discarded() && doc.is_object() && isText("issuer") && isText("authorization_endpoint") &&
                isText("token_endpoint") && isText("jwks_uri");
  std::vector<std::string> methods;
  if (shaped && doc.contains("token_endpoint_auth_methods_supported")) {
    const auto& m = doc["token_endpoint_auth_methods_supported"];
    if (!m.is_array()) shaped = false;
    else
      for (const auto& v : m) {
        if (!v.is_string()) shaped = false;
        else methods.push_back(v.get<std::string>());
      }
  }
  if (!shaped) {
    out.push_back(check("discovery", "fail", {{"url", url}, {"reason", "not_json"}}));
    return out;
  }
  out.push_back(check("discovery", "ok", {{"url", url}}));

  std::string announced = doc.value("issuer", "");
  if (std::string(base::TrimRight(announced, "/")) != configured) {
    out.push_back(check("issuer", "fail", {{"configured", configured}, {"announced", announced}}));
    return out;
  }
  out.push_back(check("issuer", "ok", {{"issuer", announced}}));

  std::vector<std::string> lacking;
  for (const char* k : {"authorization_endpoint", "jwks_uri", "token_endpoint"})
    if (trimmedText(doc, k).empty()) lacking.push_back(k);
  if (!lacking.empty()) {
    out.push_back(check("endpoints", "fail", {{"missing", base::Join(lacking, ",")}}));
    return out;
  }
  out.push_back(check("endpoints", "ok"));
  out.push_back(probeClientCredentials(ctx, *client, trimmedText(doc, "token_endpoint"), methods, clientID, secret));
  out.push_back(check("redirect", "unchecked", {{"url", redirect}}));
  return out;
}

}  // namespace tavmo::auth::oidc
