#include <string>

#include "httpapi/routes/routes.h"
#include "base/strings.h"
#include "edge/basepath/basepath.h"
#include "lib/http/answers.h"

namespace tavmo::routes {
namespace {

// "/p/{token}" and below: the share page's old address.
void retiredPagePrefix(http::ResponseWriter& w, http::Request& r) {
  std::string token = r.PathValue("token");
  http::Redirect(w, r, basepath::Path(r.Context(), "/s/" + base::PathEscape(token)), 301);
}

// "/api/p/{token}" and below: the public share API's old address; a rest
// other than "view" is kept.
void retiredPageAPI(http::ResponseWriter& w, http::Request& r) {
  std::string target = "/api/public/s/" + base::PathEscape(r.PathValue("token"));
  std::string rest = r.PathValue("*");
  if (!rest.empty() && rest != "view") target += "/" + base::EscapePath(rest);
  http::Redirect(w, r, basepath::Path(r.Context(), target), 301);
}

constexpr RouteRow kPublicHead[] = {
    {"GET", "/api/files/share/{token}", "Share.HandleMetadata"},
    {"GET", "/api/public/branding", "PublicAPI.Branding"},
    {"GET", "/api/public/ui-locales/{code}", "PublicAPI.UILocale"},
    {"GET", "/api/public/strings", "PublicAPI.Strings"},
};

constexpr RouteRow kPublicShare[] = {
    {"GET", "/", "PublicAPI.Share"},
    {"POST", "/pin", "PublicAPI.SharePIN"},
    {"POST", "/event", "PublicAPI.Event"},
    {"GET", "/file/{ref}", "PublicAPI.File"},
    {"GET", "/entries", "PublicAPI.Entries"},
    {"GET", "/slots", "PublicAPI.ShareSlots"},
    {"GET", "/branding", "PublicAPI.ShareBranding"},
};

constexpr RouteRow kPublicDrop[] = {
    {"GET", "/", "PublicAPI.DropState"},
    {"POST", "/pin", "PublicAPI.DropPIN"},
    {"POST", "/captcha", "Captcha.DropPass"},
    {"POST", "/upload", "PublicAPI.DropUpload"},
    {"GET", "/slots", "PublicAPI.DropSlots"},
    {"GET", "/branding", "PublicAPI.DropBranding"},
};

constexpr RouteRow kCaptcha[] = {
    {"GET", "/api/captcha/config", "Captcha.Config"},
    {"POST", "/api/captcha/local/challenge", "Captcha.LocalChallenge"},
};

constexpr RouteRow kLinkPages[] = {
    {"GET,POST", "/s/{token}", "Share.HandleDownload"},
    {"GET", "/s/{token}/f/*", "Share.HandleBrowseFile"},
    {"GET", "/s/{token}/*", "Share.HandleFolderPage"},
    {"GET", "/d/{token}", "Drop.Page"},
    {"POST", "/d/{token}", "Drop.Upload"},
    {"PUT,POST", "/u/{ticket}", "TicketUpload.Upload"},
    {"POST", "/api/uploads", "Uploads.Upload"},
    {"POST", "/api/storages/{id}/watch/events", "StorageWatch.Events"},
    {"GET", "/x/{token}", "UploadDelete.Page"},
    {"POST", "/x/{token}", "UploadDelete.Delete"},
    {"GET", "/z/{ticket}", "Archive.DownloadArchive"},
    {"GET,HEAD", "/_print/", "printframe.Handler"},
};

constexpr RouteRow kOnlyOfficeHooks[] = {
    {"GET", "/api/files/onlyoffice/fetch", "OnlyOffice.Fetch"},
    {"POST", "/api/files/onlyoffice/callback", "OnlyOffice.Callback"},
    {"GET", "/api/tls/ask", "TLSHooks.Ask"},
    {"GET", "/api/tls/certificate", "TLSHooks.Certificate"},
};

constexpr RouteRow kSignIn[] = {
    {"POST", "/login", "Auth.Login"},
    {"POST", "/handoff", "Auth.Handoff"},
    {"POST", "/logout", "Auth.Logout"},
    {"GET", "/methods", "Auth.Methods"},
    {"GET", "/oidc/start", "Auth.OIDCStart"},
    {"GET", "/oidc/callback", "Auth.OIDCCallback"},
    {"GET", "/oidc/done", "Auth.OIDCDone"},
    {"GET", "/whoami", "Auth.WhoAmI"},
    {"POST", "/desktop/exchange", "DesktopAuth.Exchange"},
    {"POST", "/connect/exchange", "DesktopAuth.ConnectExchange"},
};

constexpr RouteRow kOAuthClient[] = {
    {"POST", "/api/oauth/register", "MCPOAuth.Register"},
    {"POST", "/api/oauth/token", "MCPOAuth.Token"},
    {"POST", "/api/oauth/revoke", "MCPOAuth.Revoke"},
};

}  // namespace

void MountRows(http::Router& r, const RouteEnv& env, std::string_view prefix, std::span<const RouteRow> rows,
               const http::Middleware* mw) {
  r.Route(prefix, [&](http::Router& sub) {
    if (mw != nullptr) sub.Use(*mw);
    AddRows(sub, env, rows);
  });
}

void PublicRoutes(http::Router& r, const RouteEnv& env, const Deps& deps) {
  const config::Config& cfg = deps.Cfg;
  AddRows(r, env, kPublicHead);
  MountRows(r, env, "/api/public/s/{token}", kPublicShare);
  MountRows(r, env, "/api/public/d/{token}", kPublicDrop);
  AddRows(r, env, kCaptcha);
  r.Handle("/p/{token}", retiredPagePrefix);
  r.Handle("/p/{token}/*", retiredPagePrefix);
  r.Handle("/api/p/{token}", retiredPageAPI);
  r.Handle("/api/p/{token}/*", retiredPageAPI);
  AddRows(r, env, kLinkPages);
  if (env.handlers.Has("wasmplugin.UIHandler")) {
    // Only with an app plug-in registry, which registers its file server.
    // It serves GET and HEAD and answers every other method itself, with
    // the methods it allows.
    r.Handle("/_appui/*", env.H("wasmplugin.UIHandler"));
  }
  if (!cfg.AppUIOrigin.empty()) {
    r.Get("/_appui/_onlyoffice/editor", env.H("OnlyOffice.Frame"));
    r.Head("/_appui/_onlyoffice/editor", env.H("OnlyOffice.Frame"));
  }
  AddRows(r, env, kOnlyOfficeHooks);
  MountRows(r, env, "/api/auth", kSignIn);
  AddRows(r, env, kOAuthClient);
}

void SmallGroups(http::Router& r, const RouteEnv& env, const http::Middleware& tenant) {
  Guards& g = env.guards;
  r.Group([&](http::Router& oauth) {
    oauth.Use(g.SignIn(false));
    oauth.Use(tenant);
    oauth.Get("/api/oauth/authorize", env.H("MCPOAuth.Authorize"));
    oauth.Post("/api/oauth/authorize", env.H("MCPOAuth.Authorize"));
  });
  r.Group([&](http::Router& thumbs) {
    thumbs.Use(g.SignIn(false));
    thumbs.Use(g.RequireVerb("read"));
    thumbs.Use(tenant);
    thumbs.Use(g.Confine());
    thumbs.Get("/api/files/thumb/{id}", env.H("Thumb.Serve"));
  });
  r.Group([&](http::Router& caps) {
    caps.Use(g.AnnotateToken());
    caps.Use(g.AnnotateUser());
    http::Handler get = env.H("Capabilities.Get");
    caps.Get("/api/capabilities", get);
    caps.Get("/api/files/capabilities", get);
  });
}

void BrandingRoutes(http::Router& r, const RouteEnv& env, const Deps& deps) {
  r.Get("/api/branding", env.H("Branding.Get"));
  r.Get("/api/appearance", env.H("Appearance.Get"));
  if (deps.Cfg.Cloud.Enabled) {
    // Hosted sign-up registers its own routes on this sub-router.
    r.Mount("/api/cloud", env.H("Cloud.Register"));
  }
}

void LiveSocketGroup(http::Router& r, const RouteEnv& env, const http::Middleware& tenant) {
  Guards& g = env.guards;
  r.Group([&](http::Router& ws) {
    ws.Use(g.SignIn(false));
    ws.Use(g.RequireVerb("read"));
    ws.Use(tenant);
    ws.Get("/api/ws", env.H("WS.Handle"));
    ws.Get("/api/coedit/ws", env.H("CoEdit.Socket"));
  });
}

void ShareXRoutes(http::Router& r, const RouteEnv& env, const http::Middleware& tenant) {
  Guards& g = env.guards;
  r.Route("/api/sharex", [&](http::Router& sx) {
    sx.Use(g.APIToken(false));
    sx.Use(tenant);
    sx.Use(g.Audit());
    sx.With(g.RequireScope("write")).Post("/upload", env.H("ShareX.Upload"));
  });
}

}  // namespace tavmo::routes
