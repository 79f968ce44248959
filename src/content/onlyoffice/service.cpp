#include "content/onlyoffice/service.h"

#include <nlohmann/json.hpp>

#include "access/writegate/writegate.h"
#include "base/strings.h"

namespace tavmo::onlyoffice {
namespace {

std::string withoutTrailingSlashes(std::string_view s) { return std::string(base::TrimRight(s, "/")); }

}  // namespace

std::shared_ptr<Service> Service::New(std::shared_ptr<db::Store> store, DriverResolver storage_resolver,
                                      std::string_view document_server_url, std::string_view jwt_secret,
                                      std::string_view public_url, base::Duration fetch_ttl) {
  std::shared_ptr<Service> s(new Service());
  s->Store = std::move(store);
  s->StorageResolver = std::move(storage_resolver);
  s->DocumentServerURL = withoutTrailingSlashes(document_server_url);
  s->JWTSecret = std::string(jwt_secret);
  s->PublicURL = withoutTrailingSlashes(public_url);
  s->FetchTTL = fetch_ttl <= base::Duration::zero() ? base::Duration(base::hours(1)) : fetch_ttl;
  return s;
}

LiveSettings Service::settings(const base::Context& ctx) const {
  if (Live) {
    LiveSettings s = Live(ctx);
    s.URL = withoutTrailingSlashes(s.URL);
    return s;
  }
  return {DocumentServerURL, JWTSecret};
}

bool Service::EnabledCtx(const base::Context& ctx) const {
  LiveSettings s = settings(ctx);
  return !s.URL.empty() && !s.Secret.empty();
}

bool Service::Enabled() const { return EnabledCtx(base::Background()); }

Service::Bases Service::serverBases(const base::Context& ctx) const {
  std::string pub = settings(ctx).URL;
  if (pub.empty()) return {};
  if (LiveInternalURL) {
    std::string internal = withoutTrailingSlashes(base::TrimSpace(LiveInternalURL(ctx)));
    if (!internal.empty() && internal != pub) return {internal, pub};
  }
  return {pub, ""};
}

std::string Service::callbackBase(const base::Context& ctx) const {
  if (LiveCallbackURL) {
    std::string cb = withoutTrailingSlashes(LiveCallbackURL(ctx));
    if (!cb.empty()) return cb;
  }
  return PublicURL;
}

Target Service::LiveTarget(const base::Context& ctx) const {
  LiveSettings s = settings(ctx);
  Target t;
  t.DocumentServerURL = s.URL;
  Bases b = serverBases(ctx);
  if (!b.Browser.empty()) t.InternalURL = b.Server;
  t.Secret = s.Secret;
  t.CallbackURL = callbackBase(ctx);
  return t;
}

nlohmann::json gateRefusal(const base::Error& err) {
  std::string message;
  if (const auto* locked = base::As<writegate::LockedError>(err)) {
    message = "locked by app " + locked->Lock.PluginName;
  } else if (base::As<writegate::VaultPathError>(err) != nullptr || base::Is(err, writegate::ErrVaultPath) ||
             base::Is(err, writegate::ErrVaultKeyFile)) {
    message = std::string(writegate::ErrVaultPath.message());
  } else {
    message = "reserved for tavmo's own use";
  }
  return nlohmann::json{{"error", 1}, {"message", message}};
}

}  // namespace tavmo::onlyoffice
