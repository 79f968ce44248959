// Password sign-in with its two-factor and bot-check refusals, the
// hand-off to a tenant's own address, and the two small reads of the
// user's language.
#include <map>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/client.h"
#include "cmd/cliclient/login_impl.h"
#include "cmd/cliclient/request_impl.h"
#include "lib/json/json.h"

namespace tavmo::cliclient {

namespace {

// The text member key of an object, or "" (also for a member of another type).
std::string textMember(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

base::Result<std::string> handoffTarget(std::string_view base_url, std::string_view origin) {
  std::string trimmed(base::TrimSpace(origin));
  auto u = base::ParseURL(trimmed);
  if (!u || (u->scheme != "https" && u->scheme != "http") || u->host.empty() || u->has_user || !u->raw_query.empty() ||
      u->force_query || !u->fragment.empty() || !u->opaque.empty()) {
    return base::Fail(base::Errorf(
        "the server handed this sign-in to an address the CLI does not use ({}) - sign in at the tenant's own address "
        "with --url",
        base::Quote(origin)));
  }
  auto b = base::ParseURL(base::TrimSpace(base_url));
  if (b && base::EqualFold(b->scheme, "https") && u->scheme == "http") {
    return base::Fail(base::Errorf(
        "the server handed this sign-in from an encrypted address to an unencrypted one ({}); the CLI does not send "
        "the one-use code there - sign in at the tenant's https address with --url, and ask the operator to check "
        "the tenant's address and TAVMO_PUBLIC_URL",
        trimmed));
  }
  return std::string(base::TrimRight(trimmed, "/"));
}

base::Result<Client::LoginResponse> redeemHandoff(const Client& c, const base::Context& ctx, std::string_view origin,
                                                  const std::string& code) {
  std::string target = TRY(handoffTarget(c.BaseURL, origin));
  if (base::TrimSpace(code).empty()) {
    return base::Fail(base::Errorf(
        "the server handed this sign-in to {} without a code - sign in there directly: tavmo client login --url {}",
        target, target));
  }
  // The code goes to the tenant's address alone, without the token held.
  Client there = c;
  there.BaseURL = target;
  there.Token.clear();
  Request r = TRY(newRequest(there, ctx, "POST", "/api/auth/handoff"));
  setJSONBody(r, nlohmann::ordered_json{{"code", code}});
  auto body = doJSON(there, std::move(r));
  if (!body) {
    return base::Fail(Rephrase(
        body.error(), fmt::format("the server handed this sign-in to the tenant's own address {}, which did not accept "
                                  "it: {} - the code it carried works once, there only, for {}; sign in there "
                                  "directly: tavmo client login --url {}",
                                  target, body.error().message(), "60 seconds", target)));
  }
  auto parsed = json::Parse(*body);
  if (!parsed) return base::Fail(base::Wrapf(parsed.error(), "parse handoff response from {}", target));
  Client::LoginResponse out;
  out.Token = textMember(*parsed, "token");
  if (out.Token.empty()) {
    return base::Fail(base::Errorf(
        "the handoff at {} carried no token - sign in there directly: tavmo client login --url {}", target, target));
  }
  out.URL = target;
  out.HandedOff = true;
  out.Raw = std::move(*body);
  return out;
}

base::Result<Client::LoginResponse> Client::Login(const base::Context& ctx, const LoginRequest& req) const {
  nlohmann::ordered_json body{{"email", req.Email}, {"password", req.Password}, {"totp", req.TOTP}};
  if (auto realm = base::TrimSpace(req.Realm); !realm.empty()) body["realm"] = std::string(realm);
  Request r = TRY(newRequest(*this, ctx, "POST", "/api/auth/login"));
  setJSONBody(r, body);
  auto answer = doJSON(*this, std::move(r));
  if (!answer) {
    const base::Error& err = answer.error();
    if (IsTOTPRequired(err)) {
      return base::Fail(Rephrase(err, err.message() + " (this account has two-factor auth - pass --totp <code>)"));
    }
    if (IsCaptchaRefusal(err)) {
      return base::Fail(Rephrase(err, err.message() +
                                          " (this server protects the password sign-in with a bot check: create an "
                                          "API key in the browser (Connections, API keys) and use it with "
                                          "TAVMO_TOKEN)"));
    }
    return base::Fail(err);
  }
  auto parsed = json::Parse(*answer);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "parse login response"));
  if (!parsed->is_object()) return base::Fail("parse login response: the answer is not a JSON object");
  LoginResponse out;
  out.Token = textMember(*parsed, "token");
  if (!out.Token.empty()) {
    out.URL = BaseURL;
    out.Raw = std::move(*answer);
    return out;
  }
  auto handoff = parsed->find("handoff");
  if (handoff != parsed->end() && handoff->is_object()) {
    return redeemHandoff(*this, ctx, textMember(*handoff, "origin"), textMember(*handoff, "code"));
  }
  return base::Fail("login response carried no token");
}

base::Result<std::string> Client::AccountLanguage(const base::Context& ctx) const {
  nlohmann::json me;
  TRY(getJSON(*this, ctx, "/api/auth/me", nullptr, "account", me));
  if (!me.is_object()) return std::string();
  auto user = me.find("user");
  if (user == me.end() || !user->is_object()) return std::string();
  return std::string(base::TrimSpace(textMember(*user, "locale")));
}

base::Result<std::optional<std::map<std::string, std::string>>> Client::UILocale(const base::Context& ctx,
                                                                                  std::string_view code) const {
  std::string lang = base::ToLower(base::TrimSpace(code));
  if (lang.empty()) return std::optional<std::map<std::string, std::string>>();
  nlohmann::json pack;
  auto got = getJSON(*this, ctx, "/api/public/ui-locales/" + base::PathEscape(lang), nullptr, "language pack", pack);
  if (!got) {
    const APIError* api = AsAPIError(got.error());
    if (api != nullptr && api->Status == 404) return std::optional<std::map<std::string, std::string>>();
    return base::Fail(got.error());
  }
  std::map<std::string, std::string> strings;
  if (pack.is_object()) {
    auto s = pack.find("strings");
    if (s != pack.end() && s->is_object()) {
      for (auto it = s->begin(); it != s->end(); ++it) {
        if (it->is_string()) strings[it.key()] = it->get<std::string>();
      }
    }
  }
  return std::optional<std::map<std::string, std::string>>(std::move(strings));
}

}  // namespace tavmo::cliclient
