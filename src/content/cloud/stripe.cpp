#include "content/cloud/stripe.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "lib/crypto/hmac.h"
#include "lib/http/response_writer.h"

namespace tavmo::cloud {

namespace {

bool loopbackHost(std::string_view host) {
  std::string h = base::ToLower(host);
  return h == "localhost" || h == "::1" || h.starts_with("127.");
}

std::string hmacHex(std::string_view secret, std::string_view ts, std::string_view body) {
  std::string msg;
  msg.reserve(ts.size() + 1 + body.size());
  msg.append(ts).append(".").append(body);
  return base::HexEncode(crypto::HmacSha256(secret, msg));
}

}  // namespace

base::Status CheckAPIBase(std::string_view raw) {
  auto u = base::ParseURL(base::TrimSpace(raw));
  if (!u || u->Hostname().empty()) return base::Fail(fmt::format("cloud: stripe: the API address {:?} is not an address", std::string(raw)));
  if (u->scheme == "https") return base::Ok();
  if (u->scheme == "http" && loopbackHost(u->Hostname())) return base::Ok();
  return base::Fail(fmt::format("cloud: stripe: the API address must be https (http only to this machine), not {:?}",
                                std::string(raw)));
}

base::Result<std::string> StripeClient::CreateCheckoutSession(const base::Context& ctx, std::string_view price_id,
                                                              std::string_view success_url,
                                                              std::string_view cancel_url,
                                                              std::string_view client_reference_id,
                                                              std::string_view plan_id) const {
  if (!Configured()) return base::Fail(ErrStripeNotConfigured);
  if (price_id.empty()) return base::Fail("cloud: stripe: price id required");
  TRY(CheckAPIBase(APIBase));
  base::Values form;
  form.Set("mode", "subscription");
  form.Set("line_items[0][price]", price_id);
  form.Set("line_items[0][quantity]", "1");
  form.Set("success_url", success_url);
  form.Set("cancel_url", cancel_url);
  if (!client_reference_id.empty()) form.Set("client_reference_id", client_reference_id);
  if (!plan_id.empty()) form.Set("metadata[plan]", plan_id);
  std::string base(base::TrimSpace(APIBase));
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto req = http::ClientRequest::WithBody("POST", base + "/v1/checkout/sessions", form.Encode());
  req.headers.Set("Authorization", "Bearer " + Secret);
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  std::shared_ptr<const http::Client> client = HTTP;
  if (!client) {
    http::ClientOptions o;
    o.timeout = base::seconds(15);
    o.redirects = http::RedirectMode::kNone;
    client = std::make_shared<http::Client>(o);
  }
  auto resp = TRY(client->Do(ctx, std::move(req)));
  std::string body;
  {
    // At most 1 MiB of the answer is read.
    std::string buf(4096, '\0');
    while (body.size() < (1 << 20)) {
      auto n = resp.body().Read(buf.data(), std::min(buf.size(), (size_t{1} << 20) - body.size()));
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      body.append(buf.data(), *n);
    }
  }
  if (resp.status() == 200) {
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_object() && doc.contains("url") && doc["url"].is_string()) return doc["url"].get<std::string>();
    return std::string();
  }
  return base::Fail(fmt::format("cloud: stripe: checkout session: {} {}: {}", resp.status(),
                                http::StatusText(resp.status()), base::TrimSpace(body)));
}

std::pair<std::string, std::string> ReturnURLs(std::string_view origin) {
  std::string o(base::TrimSpace(origin));
  while (!o.empty() && o.back() == '/') o.pop_back();
  return {o + "/?billing=done&session_id={CHECKOUT_SESSION_ID}", o + "/?billing=cancelled"};
}

base::Status VerifyWebhookSignature(std::string_view body, std::string_view header, std::string_view secret,
                                    base::Time now) {
  if (base::TrimSpace(secret).empty()) return base::Fail(ErrWebhookSecretMissing);
  int64_t ts = 0;
  std::vector<std::string> candidates;
  for (std::string_view part : base::Split(header, ",")) {
    part = base::TrimSpace(part);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = part.substr(0, eq), value = part.substr(eq + 1);
    if (key == "t") {
      int64_t v = 0;
      auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
      ts = (ec == std::errc() && p == value.data() + value.size()) ? v : 0;
    } else if (key == "v1") {
      candidates.emplace_back(value);
    }
  }
  if (ts <= 0 || candidates.empty()) return base::Fail(ErrWebhookSignature);
  int64_t diff = base::UnixSeconds(now) - ts;
  if (diff > kWebhookTolerance || diff < -kWebhookTolerance) return base::Fail(ErrWebhookSignature);
  std::string want = hmacHex(secret, std::to_string(ts), body);
  bool ok = false;
  for (const auto& c : candidates) ok |= crypto::ConstantTimeEqual(want, c);
  if (!ok) return base::Fail(ErrWebhookSignature);
  return base::Ok();
}

std::string SignWebhook(std::string_view body, std::string_view secret, int64_t timestamp) {
  std::string ts = std::to_string(timestamp);
  return "t=" + ts + ",v1=" + hmacHex(secret, ts, body);
}

}  // namespace tavmo::cloud
