#include "content/appstore/connection.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "content/appstore/canonical.h"
#include "content/appstore/error.h"
#include "content/appstore/origin.h"
#include "content/appstore/patterns.h"
#include "content/appstore/service.h"
#include "lib/crypto/ed25519.h"
#include "lib/crypto/random.h"
#include "lib/http/headers.h"
#include "lib/json/fields.h"
#include "lib/json/json.h"

namespace tavmo::appstore {
namespace {

using ::tavmo::json::F;
using ::tavmo::json::Fields;
using ::tavmo::json::kOmitEmpty;

constexpr auto kConnectionFields =
    Fields(F("store", &connection::Store), F("instance_id", &connection::InstanceID),
           F("key_fingerprint", &connection::KeyFingerprint), F("key_sealed", &connection::KeySealed),
           F("connected_at", &connection::ConnectedAt), F("connected_by", &connection::ConnectedBy, kOmitEmpty),
           F("connected_by_name", &connection::ConnectedByName, kOmitEmpty));
constexpr auto kReqLinkFields = Fields(F("request_id", &reqLink::RequestID), F("expires", &reqLink::Expires));

// The signed payload of a store's answer to a connection.
struct connectPayload {
  std::string Store;
  std::string InstanceID;
  std::string TavmoOrigin;
  std::string KeyFingerprint;
  std::string ConnectedAt;
};
constexpr auto kConnectPayloadFields =
    Fields(F("store", &connectPayload::Store), F("instance_id", &connectPayload::InstanceID),
           F("tavmo_origin", &connectPayload::TavmoOrigin), F("key_fingerprint", &connectPayload::KeyFingerprint),
           F("connected_at", &connectPayload::ConnectedAt));
TAVMO_JSON_FIELDS(connectPayload, kConnectPayloadFields)

// A time as the records write it; the zero time in its RFC 3339 form.
std::string timeText(base::Time t) {
  return base::IsZero(t) ? std::string("0001-01-01T00:00:00Z") : base::FormatRFC3339(t);
}

std::string connKey(std::string_view origin) { return std::string(kConnPrefix) + std::string(origin); }
std::string reqLinkKey(std::string_view origin, std::string_view token_id) {
  return std::string(kReqLinkPrefix) + std::string(origin) + "/" + std::string(token_id);
}
std::string sealLabel(std::string_view origin) { return std::string(kConnSealLabel) + std::string(origin); }

ConnectionView viewOf(const connection& c) {
  return ConnectionView{c.Store, true, c.InstanceID, c.KeyFingerprint, c.ConnectedAt, c.ConnectedByName};
}

// The {error, message} a store answers a refusal with; empty members when
// the body does not read.
std::pair<std::string, std::string> storeRefusal(std::string_view body) {
  auto j = json::Parse(body);
  if (!j || !j->is_object()) return {};
  auto text = [&](const char* k) {
    auto it = j->find(k);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return {text("error"), text("message")};
}

base::Error storeErrorWith(std::string_view code, std::string message, std::map<std::string, std::string> detail) {
  return StoreError(Error{std::string(code), std::move(message), std::move(detail)});
}

std::string jsonText(std::string_view s) { return json::Dump(nlohmann::json(std::string(s))); }

}  // namespace

void to_json(nlohmann::json& j, const connection& v) { ::tavmo::json::ToJSON(j, v, kConnectionFields); }
void from_json(const nlohmann::json& j, connection& v) { ::tavmo::json::FromJSON(j, v, kConnectionFields); }
void to_json(nlohmann::json& j, const reqLink& v) { ::tavmo::json::ToJSON(j, v, kReqLinkFields); }
void from_json(const nlohmann::json& j, reqLink& v) { ::tavmo::json::FromJSON(j, v, kReqLinkFields); }

void to_json(nlohmann::json& j, const ConnectionView& v) {
  j = nlohmann::json::object();
  j["store"] = v.Store;
  j["connected"] = v.Connected;
  if (!v.InstanceID.empty()) j["instance_id"] = v.InstanceID;
  if (!v.KeyFingerprint.empty()) j["key_fingerprint"] = v.KeyFingerprint;
  j["connected_at"] = timeText(v.ConnectedAt);
  if (!v.ConnectedByName.empty()) j["connected_by_name"] = v.ConnectedByName;
}

void to_json(nlohmann::json& j, const RequestedIntent& v) {
  j = nlohmann::json::object();
  j["store"] = v.Store;
  j["token"] = v.Token;
  j["token_id"] = v.TokenID;
  j["app"] = v.App;
  j["version"] = v.Version;
  j["expires_at"] = timeText(v.ExpiresAt);
}

std::string RequestText(std::string_view method, std::string_view path, std::string_view instance_id,
                        std::string_view key_fingerprint, std::string_view timestamp, std::string_view nonce,
                        std::string_view body) {
  std::string out(kRequestTextMagic);
  for (std::string_view line : {method, path, instance_id, key_fingerprint, timestamp, nonce}) {
    out += '\n';
    out += line;
  }
  out += '\n';
  out += sha256Hex(body);
  return out;
}

base::Result<std::map<std::string, std::string>> SignRequest(std::string_view private_key, std::string_view method,
                                                             std::string_view path, std::string_view instance_id,
                                                             std::string_view body, base::Time now) {
  if (private_key.size() != crypto::kEd25519PrivateKeySize) {
    return base::Fail(base::Errorf("appstore: an instance key is {} bytes, not {}", crypto::kEd25519PrivateKeySize,
                                   private_key.size()));
  }
  std::string fingerprint = sha256Hex(private_key.substr(crypto::kEd25519SeedSize));
  std::string timestamp = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  std::string nonce = base::Base64RawURLEncode(TRY(crypto::RandomBytes(18)));
  std::string text = RequestText(base::ToUpper(method), path, instance_id, fingerprint, timestamp, nonce, body);
  std::string sig = TRY(crypto::Ed25519Sign(private_key, sha256Hex(text)));
  return std::map<std::string, std::string>{{"Tapps-Instance", std::string(instance_id)},
                                            {"Tapps-Key", fingerprint},
                                            {"Tapps-Timestamp", timestamp},
                                            {"Tapps-Nonce", nonce},
                                            {"Tapps-Signature", base::HexEncode(sig)}};
}

base::Result<std::optional<connection>> Service::connectionOf(const base::Context& ctx, std::string_view origin) {
  nlohmann::json j;
  auto [found, st] = getJSON(ctx, connKey(origin), j);
  if (!st) return base::Fail(st.error());
  if (!found) return std::optional<connection>();
  auto c = json::As<connection>(j);
  if (!c) return base::Fail(c.error());
  return std::optional<connection>(std::move(*c));
}

base::Result<ConnectionView> Service::Connection(const base::Context& ctx, std::string_view origin) {
  std::optional<connection> c = TRY(connectionOf(ctx, origin));
  if (!c) {
    ConnectionView v;
    v.Store = std::string(origin);
    return v;
  }
  return viewOf(*c);
}

bool Service::Connected(const base::Context& ctx, std::string_view origin) {
  auto c = connectionOf(ctx, origin);
  return c && c->has_value();
}

base::Result<ConnectionView> Service::Connect(const base::Context& ctx, std::string_view origin,
                                              std::string_view code_in, std::string_view own,
                                              std::optional<int64_t> user, std::string_view user_name) {
  std::string code(base::TrimSpace(code_in));
  if (!matchConnectionCode(code)) {
    return base::Fail(StoreError(kStoreConnectCodeInvalid,
                                 "a connection code is tvc_ and 43 characters; copy it again from the store's My "
                                 "instances page"));
  }
  if (!opts.Box.Enabled()) {
    return base::Fail(StoreError(kStoreNotConnected,
                                 "a store connection's key is kept encrypted, and this installation has no "
                                 "TAVMO_SECRET_KEY"));
  }
  if (own.empty()) {
    return base::Fail(StoreError(kIntentWrongInstance,
                                 "this tavmo does not know its own address (TAVMO_PUBLIC_URL); a store connection is "
                                 "held to it"));
  }
  TRY(trustFor(ctx, origin, true));
  std::string installation = TRY(InstanceID(ctx));

  crypto::Secret key = TRY(crypto::Ed25519Generate());
  std::string_view pub = key.view().substr(crypto::kEd25519SeedSize);
  std::string fingerprint = sha256Hex(pub);

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["code"] = code;
  body["public_key"] = base::HexEncode(pub);
  body["tavmo_origin"] = std::string(own);
  body["tavmo_instance_id"] = installation;
  Answer a = TRY(opts.Client->doJSON(ctx, "POST", origin, "/v1/instances/connect", &body, kIntentLimit));

  switch (a.Status) {
    case 200: break;
    case 404:
    case 410:
      return base::Fail(StoreError(kStoreConnectCodeInvalid,
                                   "the store did not take this connection code: " + storeRefusal(a.Body).second));
    case 409: {
      auto [err, msg] = storeRefusal(a.Body);
      return base::Fail(storeErrorWith(kStoreConnectCodeInvalid, "the store refused the connection: " + msg,
                                       {{"store_error", jsonText(err)}}));
    }
    default:
      return base::Fail(
          StoreError(kStoreBadAnswer, "the store answered " + std::to_string(a.Status) + " to the connection"));
  }
  auto env = ParseEnvelope(a.Body);
  if (!env) return base::Fail(StoreError(kStoreBadAnswer, env.error().message()));
  TRY(verifyWith(ctx, origin, *env, kUseIndex, false));
  connectPayload p;
  {
    auto j = json::Parse(env->Payload);
    base::Result<connectPayload> got = j ? json::As<connectPayload>(*j) : base::Result<connectPayload>(base::Fail(j.error()));
    if (j && !j->is_object()) got = base::Fail(base::Error("the payload is not an object"));
    if (!got) return base::Fail(StoreError(kStoreBadAnswer, "the store's signed connection does not read: " + got.error().message()));
    p = std::move(*got);
  }
  auto signedFor = NormalizeOrigin(p.Store, true);
  if (!signedFor || *signedFor != origin) {
    return base::Fail(StoreError(kStoreBadAnswer, "the store signed a connection for " + base::Quote(p.Store) +
                                                      ", not for " + std::string(origin)));
  }
  auto boundTo = instanceOrigin(p.TavmoOrigin, false);
  if (!boundTo || *boundTo != own) {
    return base::Fail(storeErrorWith(
        kIntentWrongInstance,
        "the store bound this code to " + p.TavmoOrigin + ", not to this tavmo (" + std::string(own) + ")",
        {{"tavmo_origin", jsonText(p.TavmoOrigin)}, {"this_tavmo", jsonText(own)}}));
  }
  if (p.KeyFingerprint != fingerprint) {
    return base::Fail(StoreError(kStoreBadAnswer, "the store bound another key than the one this tavmo sent"));
  }
  if (!matchStoreInstanceID(p.InstanceID)) {
    return base::Fail(StoreError(kStoreBadAnswer, "the store's instance id " + base::Quote(p.InstanceID) +
                                                      " is not one it hands out"));
  }

  std::string seedText = base::Base64Encode(key.view().substr(0, crypto::kEd25519SeedSize));
  crypto::Secret seedWiped = crypto::Secret::Take(std::move(seedText));
  std::string sealed = TRY(opts.Box.SealFor(seedWiped.view(), sealLabel(origin)));

  std::optional<connection> before = connectionOf(ctx, origin).value_or(std::nullopt);
  connection rec;
  rec.Store = std::string(origin);
  rec.InstanceID = p.InstanceID;
  rec.KeyFingerprint = fingerprint;
  rec.KeySealed = std::move(sealed);
  rec.ConnectedAt = Now();
  rec.ConnectedBy = user;
  rec.ConnectedByName = std::string(user_name);
  TRY(putJSON(ctx, connKey(origin), nlohmann::json(rec)));

  nlohmann::json details = {{"store", std::string(origin)}, {"instance_id", rec.InstanceID},
                            {"key_fingerprint", fingerprint}};
  if (before) details["previous_key_fingerprint"] = before->KeyFingerprint;
  audit(ctx, user, "app_store.connect", "app_store", origin, details);
  return viewOf(rec);
}

base::Result<crypto::Secret> Service::privateKey(const connection& c) {
  auto cannotOpen = [&] {
    return base::Fail(StoreError(kStoreNotConnected, "this tavmo's key for " + c.Store +
                                                         " does not open (TAVMO_SECRET_KEY changed?); connect it again"));
  };
  if (!opts.Box.Enabled() || !c.KeySealed.starts_with(secretbox::kPrefix)) return cannotOpen();
  auto opened = opts.Box.OpenFor(c.KeySealed, sealLabel(c.Store));
  if (!opened) return cannotOpen();
  auto seed = base::Base64Decode(opened->view());
  if (!seed || seed->size() != crypto::kEd25519SeedSize) {
    if (seed) crypto::Secret::Take(std::move(*seed));
    return base::Fail(StoreError(kStoreNotConnected, "this tavmo's key for " + c.Store + " does not open; connect it again"));
  }
  crypto::Secret s = crypto::Secret::Take(std::move(*seed));
  return crypto::Ed25519FromSeed(s.view());
}

base::Result<Answer> Service::signedRequest(const base::Context& ctx, std::string_view origin,
                                            std::string_view method, std::string_view path_template,
                                            const nlohmann::ordered_json* body) {
  std::optional<connection> c = TRY(connectionOf(ctx, origin));
  if (!c) {
    return base::Fail(StoreError(kStoreNotConnected, "this tavmo is not connected to " + std::string(origin) +
                                                         ": an administrator connects it (Apps, Trusted stores, "
                                                         "Connect) with a code from the store"));
  }
  crypto::Secret key = TRY(privateKey(*c));
  std::optional<std::string> bytes;
  if (body != nullptr) bytes = json::Dump(*body);
  std::string path(path_template);
  std::string escaped = base::PathEscape(c->InstanceID);
  for (size_t at = path.find("{id}"); at != std::string::npos; at = path.find("{id}", at + escaped.size())) {
    path.replace(at, 4, escaped);
  }
  auto headers = TRY(SignRequest(key.view(), method, path, c->InstanceID, bytes ? *bytes : std::string_view(),
                                 opts.SystemNow()));
  http::Headers extra;
  for (const auto& [k, v] : headers) extra.Set(k, v);
  return opts.Client->doRaw(ctx, method, origin, path,
                            bytes ? std::optional<std::string_view>(*bytes) : std::optional<std::string_view>(),
                            &extra, kIntentLimit);
}

base::Result<bool> Service::Disconnect(const base::Context& ctx, std::string_view origin,
                                       std::optional<int64_t> user) {
  std::optional<connection> c = TRY(connectionOf(ctx, origin));
  if (!c) return false;
  auto told = signedRequest(ctx, origin, "DELETE", "/v1/instances/{id}/connection", nullptr);
  if (!told || (told->Status != 204 && told->Status != 401)) {
    log.Warn("app-store: the store was not told to forget this tavmo's key",
             {{"store", std::string(origin)},
              {"status", told ? int64_t(told->Status) : int64_t(0)},
              {"err", told ? std::string() : told.error().message()}});
  }
  bool removed = TRY(opts.Store->DeleteAppStoreState(ctx, connKey(origin)));
  if (removed) {
    audit(ctx, user, "app_store.disconnect", "app_store", origin,
          {{"store", std::string(origin)}, {"instance_id", c->InstanceID}});
  }
  return removed;
}

base::Result<RequestedIntent> Service::RequestIntent(const base::Context& ctx, std::string_view origin,
                                                     std::string_view app, std::string_view version,
                                                     std::optional<int64_t> user) {
  TRY(trustFor(ctx, origin, false));
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["app"] = std::string(app);
  std::string_view v = base::TrimSpace(version);
  if (!v.empty()) body["version"] = std::string(v);
  Answer a = TRY(signedRequest(ctx, origin, "POST", "/v1/instances/{id}/intents", &body));
  if (a.Status == 201) {
    auto bad = [] { return base::Fail(StoreError(kStoreBadAnswer, "the store's install link does not read")); };
    auto j = json::Parse(a.Body);
    if (!j || !j->is_object()) return bad();
    auto text = [&](const char* k, bool& ok) {
      auto it = j->find(k);
      if (it == j->end() || it->is_null()) return std::string();
      if (!it->is_string()) ok = false;
      return it->is_string() ? it->get<std::string>() : std::string();
    };
    bool ok = true;
    RequestedIntent out;
    out.Store = std::string(origin);
    out.Token = text("token", ok);
    out.TokenID = text("token_id", ok);
    std::string expires = text("expires_at", ok);
    out.App = text("app", ok);
    out.Version = text("version", ok);
    if (!ok || !matchInstallToken(out.Token) || !matchTokenID(out.TokenID) || out.App != app) return bad();
    auto t = base::ParseRFC3339(expires);
    if (!t) return base::Fail(StoreError(kStoreBadAnswer, "the store's install link has no expiry"));
    out.ExpiresAt = *t;
    audit(ctx, user, "app_store.intent_request", "app_plugin", app,
          {{"store", std::string(origin)}, {"app", out.App}, {"version", out.Version}, {"token_id", out.TokenID}});
    return out;
  }
  auto [err, msg] = storeRefusal(a.Body);
  if (a.Status == 401) {
    return base::Fail(storeErrorWith(kStoreConnectionRefused,
                                     "the store refused this tavmo's signed request (" + err + "): " + msg +
                                         ". If the store disconnected this tavmo, connect it again with a new code.",
                                     {{"store_error", jsonText(err)}}));
  }
  if (a.Status == 429) {
    return base::Fail(StoreError(kStoreRefused, "the store asks this tavmo to slow down; try again later"));
  }
  if (a.Status >= 400 && a.Status <= 499) {
    return base::Fail(storeErrorWith(kStoreRefused, "the store refused the install link: " + msg,
                                     {{"store_error", jsonText(err)}}));
  }
  return base::Fail(
      StoreError(kStoreBadAnswer, "the store answered " + std::to_string(a.Status) + " for an install link"));
}

base::Status Service::RememberRequest(const base::Context& ctx, std::string_view origin, std::string_view token_id,
                                      int64_t request_id, base::Time expires) {
  return putJSON(ctx, reqLinkKey(origin, token_id), nlohmann::json(reqLink{request_id, expires}));
}

int64_t Service::RequestFor(const base::Context& ctx, std::string_view origin, std::string_view token_id) {
  nlohmann::json j;
  auto [found, st] = getJSON(ctx, reqLinkKey(origin, token_id), j);
  if (!found || !st) return 0;
  auto r = json::As<reqLink>(j);
  return r ? r->RequestID : 0;
}

void Service::pruneReqLinks(const base::Context& ctx, base::Time now) {
  auto rows = opts.Store->ListAppStoreState(ctx, kReqLinkPrefix);
  if (!rows) return;
  for (const auto& [key, value] : *rows) {
    auto j = json::Parse(value);
    if (!j) continue;
    auto r = json::As<reqLink>(*j);
    if (!r || base::IsZero(r->Expires) || now - r->Expires <= kUsedKeep) continue;
    (void)opts.Store->DeleteAppStoreState(ctx, key);
  }
}

}  // namespace tavmo::appstore
