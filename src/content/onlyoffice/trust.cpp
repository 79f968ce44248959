#include "content/onlyoffice/trust.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "content/onlyoffice/convert.h"
#include "content/onlyoffice/jwt.h"

namespace tavmo::onlyoffice {

namespace {

// The member of obj named key, matched exactly first and then without
// regard to letter case; null when there is none.
const nlohmann::json* trustMember(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
  const std::string want = base::ToLower(key);
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::ToLower(it.key()) == want) return &*it;
  }
  return nullptr;
}

// Whole seconds of a finite JSON number, its fraction cut off and held
// within the 64-bit range.
int64_t trustSeconds(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.is_number_unsigned() && v.get<uint64_t>() > uint64_t(INT64_MAX)
                                        ? INT64_MAX
                                        : v.get<int64_t>();
  double d = std::trunc(v.get<double>());
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// The claim's time, none when absent or null, or the failure of a value
// that is not a finite number.
base::Result<std::optional<int64_t>> claimTime(const nlohmann::json& claims, const char* key) {
  auto it = claims.find(key);
  if (it == claims.end() || it->is_null()) return std::optional<int64_t>{};
  if (!it->is_number()) return base::Fail(kErrTokenTimes);
  if (it->is_number_float() && !std::isfinite(it->get<double>())) return base::Fail(kErrTokenTimes);
  return std::optional<int64_t>{trustSeconds(*it)};
}

bool editorShaped(const nlohmann::json& obj) {
  return obj.is_object() && (obj.contains("document") || obj.contains("editorConfig") || obj.contains("documentType"));
}

// Whether v is a JSON number with no fractional part.
bool wholeNumber(const nlohmann::json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && std::trunc(d) == d;
}

std::string kindOf(const nlohmann::json& v) {
  if (v.is_string()) return "a text";
  if (v.is_number()) return "a number";
  if (v.is_boolean()) return "a boolean";
  if (v.is_array()) return "a list";
  if (v.is_object()) return "an object";
  return "null";
}

base::Status readText(const nlohmann::json& obj, const char* key, std::string& out) {
  const nlohmann::json* v = trustMember(obj, key);
  if (v == nullptr || v->is_null()) return base::Ok();
  if (!v->is_string()) return base::Fail(fmt::format("\"{}\" is {}, not a text", key, kindOf(*v)));
  out = v->get<std::string>();
  return base::Ok();
}

// The payload claims read into a record, keys matched without regard to
// case; the failure names the field of the wrong kind.
base::Result<CallbackPayload> readPayload(const nlohmann::json& obj) {
  CallbackPayload p;
  TRY(readText(obj, "key", p.Key));
  TRY(readText(obj, "url", p.URL));
  TRY(readText(obj, "token", p.Token));
  TRY(readText(obj, "changesurl", p.ChangesURL));
  TRY(readText(obj, "filetype", p.FileType));
  if (const nlohmann::json* s = trustMember(obj, "status"); s != nullptr && !s->is_null()) {
    if (!wholeNumber(*s)) return base::Fail(fmt::format("\"status\" is {}, not a whole number", kindOf(*s)));
    if (s->is_number_float()) {
      double d = s->get<double>();
      if (d >= 9.2e18 || d <= -9.2e18) return base::Fail(std::string("\"status\" is out of range"));
      p.Status = static_cast<int64_t>(d);
    } else if (s->is_number_unsigned() && s->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return base::Fail(std::string("\"status\" is out of range"));
    } else {
      p.Status = s->get<int64_t>();
    }
  }
  if (const nlohmann::json* h = trustMember(obj, "history")) p.History = std::make_shared<const nlohmann::json>(*h);
  return p;
}

}  // namespace

base::Result<std::string> callbackToken(std::string_view authorization, std::string_view body) {
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) {
    return base::Fail(std::string(body.empty() ? "bad json: the body is empty" : "bad json: the body is not JSON"));
  }
  if (!doc.is_object()) return base::Fail("bad json: the body is " + kindOf(doc) + ", not an object");
  std::string token;
  if (const nlohmann::json* t = trustMember(doc, "token"); t != nullptr && !t->is_null()) {
    if (!t->is_string()) return base::Fail("bad json: \"token\" is " + kindOf(*t) + ", not a text");
    token = std::string(base::TrimSpace(t->get<std::string>()));
  }
  if (!token.empty()) return token;
  if (authorization.size() >= 7 && authorization.starts_with("Bearer ")) {
    std::string rest(base::TrimSpace(authorization.substr(7)));
    if (!rest.empty()) return rest;
  }
  return base::Fail(kErrNotSigned);
}

base::Status checkTokenTimes(const nlohmann::json& claims, base::Time now) {
  auto exp = TRY(claimTime(claims, "exp"));
  auto nbf = TRY(claimTime(claims, "nbf"));
  auto iat = TRY(claimTime(claims, "iat"));
  const int64_t t = base::UnixSeconds(now);
  // Sums saturate: a claim near the end of the range never wraps around.
  auto plus = [](int64_t a, int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; };
  if (exp && t > plus(*exp, kTokenSkewSeconds)) return base::Fail(kErrTokenExpired);
  if (nbf && plus(t, kTokenSkewSeconds) < *nbf) return base::Fail(kErrTokenNotYet);
  if (!exp && iat && t > plus(*iat, kTokenLifeSeconds)) return base::Fail(kErrTokenTooOld);
  return base::Ok();
}

ClaimedUsers claimUsers(const nlohmann::json& claims) {
  ClaimedUsers out;
  if (!claims.is_object()) return out;
  auto it = claims.find("users");
  if (it == claims.end() || !it->is_array()) return out;
  out.Listed = true;
  for (const auto& u : *it) {
    if (u.is_string()) {
      out.Users.push_back(u.get<std::string>());
    } else if (u.is_number()) {
      if (u.is_number_float() && !std::isfinite(u.get<double>())) continue;
      out.Users.push_back(std::to_string(trustSeconds(u)));
    }
  }
  return out;
}

base::Result<CallbackPayload> callbackFromToken(std::string_view token, std::string_view secret, base::Time now) {
  nlohmann::json claims = TRY(verifyHS256(token, secret));
  TRY(checkTokenTimes(claims, now));
  auto pit = claims.find("payload");
  const nlohmann::json& payload = pit != claims.end() && pit->is_object() ? *pit : claims;
  if (editorShaped(claims) || editorShaped(payload)) return base::Fail(kErrEditorNotCallback);

  auto key = payload.find("key");
  if (key == payload.end() || !key->is_string() || base::TrimSpace(key->get<std::string>()).empty()) {
    return base::Fail(kErrNotCallback);
  }
  auto status = payload.find("status");
  if (status == payload.end() || !wholeNumber(*status)) return base::Fail(kErrNotCallback);

  nlohmann::json copy = payload;
  copy.erase("users");
  copy.erase("token");
  auto read = readPayload(copy);
  if (!read) {
    return base::Fail(base::Error(fmt::format("{}: {}", kErrNotCallback.message(), read.error().message()))
                          .WithSentinel(kErrNotCallback));
  }
  CallbackPayload p = std::move(*read);
  p.Token.clear();
  p.Users = claimUsers(payload).Users;
  return p;
}

std::shared_ptr<const http::Client> savedClient(std::string_view primaryBase) {
  http::ClientOptions opts;
  opts.redirects = http::RedirectMode::kCheck;
  // The check below decides; the client's own limit stays out of its way.
  opts.max_redirects = 16;
  opts.connect_timeout = base::seconds(10);
  opts.timeout = base::seconds(60);
  opts.redirect_check = [base = std::string(primaryBase)](const http::RedirectHop& hop) -> base::Status {
    if (hop.requests >= 5) return base::Fail(kErrTooManyRedirects);
    if (!sameOrigin(hop.to, base)) return base::Fail(kErrSavedOffServer);
    return base::Ok();
  };
  return std::make_shared<const http::Client>(std::move(opts));
}

}  // namespace tavmo::onlyoffice
