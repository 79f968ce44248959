// Apps answering public addresses of their own (route visits) and the app
// that makes the server's short addresses: the calls, and the checks every
// answer passes before it reaches a visitor.
#include <cctype>
#include <string>
#include <utility>

#include "apps/runtime/call_impl.h"
#include "apps/runtime/data.h"
#include "apps/runtime/registry.h"
#include "base/defer.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "kit/pluginwire/codec.h"

namespace tavmo::runtime {

namespace {

constexpr size_t kMaxPageText = 4096;
constexpr base::Duration kRouteLimit = std::chrono::seconds(1);
constexpr base::Duration kRouteWait = std::chrono::milliseconds(50);
constexpr base::Duration kShortenLimit = std::chrono::seconds(5);
constexpr base::Duration kShortenWait = std::chrono::seconds(2);
constexpr size_t kMaxLinkToken = 256;
constexpr base::Duration kLiveLinkFor = std::chrono::seconds(5);
constexpr size_t kMaxLiveLinks = 50000;

bool TextTooLong(const pluginwire::Text& t) {
  for (const auto& [_, v] : t) {
    if (v.size() > kMaxPageText) return true;
  }
  return false;
}

}  // namespace

base::Status CheckRouteOutput(const pluginwire::RouteOutput& out) {
  if (!out.Redirect.empty()) {
    if (auto st = CheckOutboundURL(out.Redirect); !st) return base::Fail("redirect " + st.error().message());
  }
  if (out.Page) {
    const pluginwire::RoutePage& p = *out.Page;
    bool titled = false;
    for (const auto& [_, v] : p.Title) titled = titled || !v.empty();
    if (!titled) return base::Fail("a page needs a title");
    if (!p.Link.empty()) {
      if (auto st = CheckOutboundURL(p.Link); !st) return base::Fail("page link " + st.error().message());
    }
    if (TextTooLong(p.Title) || TextTooLong(p.Body) || TextTooLong(p.LinkLabel)) {
      return base::Fail("a page's text is at most 4 KiB");
    }
  }
  const int given = (out.Redirect.empty() ? 0 : 1) + (out.Page ? 1 : 0) + (out.Miss ? 1 : 0);
  if (given != 1) return base::Fail("a route answers exactly one of redirect, page and miss");
  return base::Ok();
}

base::Result<pluginwire::RouteOutput> Registry::Route(const base::Context& ctx, std::string_view name,
                                                      std::string_view route, int64_t tenant,
                                                      pluginwire::RouteInput in) const {
  auto found = ByName(name);
  if (!found) return base::Fail(kErrRouteNotAnswered);
  const InstalledPtr app = *found;
  bool declared = false;
  for (const pluginwire::Route& r : app->Manifest.Routes) declared = declared || r.ID == route;
  if (!declared) return base::Fail(kErrRouteNotAnswered);
  auto module = app->Running();
  if (!module) return base::Fail(kErrRouteNotAnswered);

  ScopeOptions so;
  so.App = app->Host();
  ScopePtr scope = TRY(rt_->NewScope(std::move(so)));
  scope->Route = true;
  scope->DataTenant = tenant;
  base::Defer closing{[&] { scope->Close(); }};
  in.Route = std::string(route);
  in.Settings = RouteSettings(ctx, app);
  std::string answer = TRY((*module)->HotCall(ctx, scope, "route", pluginwire::Encode(in), kRouteLimit, kRouteWait));
  auto out = pluginwire::Decode<pluginwire::RouteOutput>(answer, pluginwire::Mode::kLenient);
  if (!out) return base::Fail(NewCallError("plugin_error", "route", "route returned malformed JSON").Err());
  if (auto st = CheckRouteOutput(*out); !st) {
    app->Log("warn", "route: " + st.error().message());
    return base::Fail(NewCallError("plugin_error", "route", st.error().message()).Err());
  }
  return *out;
}

std::optional<std::map<std::string, std::vector<pluginwire::RouteBase>>> Registry::CallRoutes(
    const base::Context& ctx, const Installed& app, const model::User* user) const {
  if (app.Manifest.Routes.empty()) return std::nullopt;
  const int64_t tenant = opts_.MultiTenant && user ? TenantKey(ctx, user->ProviderID.value_or(0)) : 0;
  std::map<std::string, std::vector<pluginwire::RouteBase>> out;
  for (const pluginwire::Route& r : app.Manifest.Routes) {
    auto bases = AppRouteBases(ctx, app, r.ID, tenant);
    if (!bases.empty()) out[r.ID] = std::move(bases);
  }
  return out;
}

std::optional<InstalledPtr> Registry::Shortener() const {
  for (const InstalledPtr& a : All()) {
    if (a->Manifest.LinkShortener && a->Grants.Has("link_shortener") && a->State().Word == kStateRunning) return a;
  }
  return std::nullopt;
}

std::string Registry::ShortenerRequires() const {
  auto app = Shortener();
  if (!app || (*app)->Manifest.LinkShortener->Requires.empty()) return "";
  return "app." + (*app)->Row.Name + "." + (*app)->Manifest.LinkShortener->Requires;
}

base::Result<pluginwire::ShortenOutput> Registry::Shorten(const base::Context& ctx, const model::User* user,
                                                          std::string_view locale, std::string_view ip,
                                                          pluginwire::ShortenInput in) const {
  auto found = Shortener();
  if (!found) return base::Fail(kErrRouteNotAnswered);
  const InstalledPtr app = *found;
  auto module = app->Running();
  if (!module) return base::Fail(kErrRouteNotAnswered);

  ScopeOptions so;
  so.App = app->Host();
  if (user) so.Actor = *user;
  so.Locale = std::string(locale);
  ScopePtr scope = TRY(rt_->NewScope(std::move(so)));
  base::Defer closing{[&] { scope->Close(); }};
  DataServices tenancy;
  tenancy.MultiTenant = opts_.MultiTenant;
  tenancy.TenantKey = [this](const base::Context& c, int64_t id) { return TenantKey(c, id); };
  const int64_t tenant = DataTenant(ctx, *scope, tenancy);
  in.Bases = AppRouteBases(ctx, *app, app->Manifest.LinkShortener->Route, tenant);
  if (in.Bases.empty()) return base::Fail(kErrRouteNotAnswered);
  in.Locale = std::string(locale);
  in.Settings = PublicSettings(ctx, *app);
  if (user) in.Actor = WireActor(ctx, app.get(), *user, ip);

  std::string answer =
      TRY((*module)->HotCall(ctx, scope, "shorten", pluginwire::Encode(in), kShortenLimit, kShortenWait));
  auto out = pluginwire::Decode<pluginwire::ShortenOutput>(answer, pluginwire::Mode::kLenient);
  if (!out) return base::Fail(NewCallError("plugin_error", "shorten", "shorten returned malformed JSON").Err());
  if (out->URL.empty()) return *out;
  if (auto st = CheckOutboundURL(out->URL); !st) {
    return base::Fail(NewCallError("plugin_error", "shorten", "the short address " + st.error().message()).Err());
  }
  for (const pluginwire::RouteBase& b : in.Bases) {
    std::string_view base = b.URL;
    while (base.ends_with('/')) base.remove_suffix(1);
    if (out->URL.size() > base.size() && std::string_view(out->URL).starts_with(base) && out->URL[base.size()] == '/')
      return *out;
  }
  app->Log("warn", "shorten answered an address on none of its bases: " + out->URL);
  return base::Fail(
      NewCallError("plugin_error", "shorten", "the short address lies on none of the app's addresses").Err());
}

bool Registry::LinkLive(const base::Context& ctx, std::string_view raw, int64_t tenant) const {
  std::string_view trimmed = base::TrimSpace(raw);
  if (trimmed.empty() || trimmed.size() > kMaxLinkToken || !opts_.Store) return false;
  std::string token(trimmed);
  for (char& c : token) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const base::Time now = base::Now();
  const auto key = std::make_pair(token, tenant);
  {
    std::lock_guard lock(liveLinksMu_);
    if (auto it = liveLinks_.find(key); it != liveLinks_.end() && now - it->second.second < kLiveLinkFor &&
                                        now >= it->second.second)
      return it->second.first;
  }
  const bool live = linkLiveNow(ctx, token, tenant);
  std::lock_guard lock(liveLinksMu_);
  if (liveLinks_.size() >= kMaxLiveLinks) liveLinks_.clear();
  liveLinks_[key] = {live, now};
  return live;
}

bool Registry::linkLiveNow(const base::Context& ctx, const std::string& token, int64_t tenant) const {
  auto share = opts_.Store->GetShareByToken(ctx, token);
  if (!share) return false;
  if (share->PluginID > 0 && !share->PageID.empty()) return false;
  if (share->RevokedAt || share->IsExpired(base::Now())) return false;
  if (opts_.MultiTenant && TenantKey(ctx, share->TenantID) != tenant) return false;
  if (share->CreatedBy) {
    auto user = opts_.Store->GetUser(ctx, *share->CreatedBy);
    if (!user || !user->Enabled) return false;
  }
  return true;
}

}  // namespace tavmo::runtime
