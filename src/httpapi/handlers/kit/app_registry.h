// What the handlers ask of the app plug-in registry and runtime: the
// registry lives outside this layer, and the server hands the handlers an
// implementation of this interface when one runs. Without one, app links
// are answered as links whose app is not there, short addresses as
// addresses no app answers, and no shortener exists.
//
// The plug-in kit's records the handlers fill and read (texts, file
// references, page events and surfaces, actions, routes and short links)
// are those of kit/pluginwire, named here as the handlers know them. Also
// the call failure the registry reports, and the outbound address check
// the handlers apply to what a plug-in answers.
//
// Implementations must be safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/sharing.h"
#include "kit/pluginwire/manifest.h"
#include "kit/pluginwire/messages.h"
#include "kit/pluginwire/outbound.h"
#include "kit/pluginwire/text.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::kit {

// The registry's answer when no running app holds the route (app missing,
// stopped or without that route), or no shortener runs or it has no bases.
inline const base::Sentinel kErrRouteNotAnswered{"wasmplugin: the route is not answered now"};

// LoadPage: the link is expired, or its plug-in is missing or not running.
inline const base::Sentinel kErrPageGone{"page is no longer available"};
// LoadPage and PageFile: no such page or file.
inline const base::Sentinel kErrPageNotFound{"page not found"};

// A plug-in call failure, carried as the payload of the registry's error.
struct CallError {
  std::string Code;  // "busy", "refused", "timeout", "unsupported", "plugin_error", ...
  std::string Message;
};

// A text by language tag, and the text of one language (pluginwire's
// fallback order).
using Text = pluginwire::Text;
using pluginwire::TextGet;

// Whether an address may be sent to a visitor's browser (pluginwire's rule).
using pluginwire::CheckOutboundURL;

// One file an app link exposes.
using FileRef = pluginwire::FileRef;
// The files an app link exposes, read from its saved file list (a JSON list
// of file references); none when the list is empty or unreadable, and an
// entry that is not a file reference with a ref is left out.
std::vector<FileRef> ExposedFiles(const model::Share& link);

// An installed plug-in.
struct InstalledPlugin {
  int64_t ID = 0;
  std::string Name;
  std::string State;  // "running" when it serves
};
// An app page link and the plug-in serving it.
struct AppPage {
  model::Share Link;
  InstalledPlugin Plugin;
};
// A page event for the plug-in: the handler fills the event, its action,
// state and data and the context's locale; the registry fills the view id,
// the rest of the call context and data.page.
using ViewEventInput = pluginwire::ViewEventInput;
// What a page shows (nodes, actions, errors), as the registry sanitised
// it; its job, when present, is a job request.
using Surface = pluginwire::Surface;
using JobOutput = pluginwire::Output;
using JobRequest = pluginwire::JobRequest;
// The job request of a surface.
std::optional<JobRequest> SurfaceJob(const Surface& s);
// The storage and path (without a leading "/") an app link anchors on.
struct PageAnchor {
  int64_t StorageID = 0;
  std::string Path;
};
// An action of the plug-in's manifest.
using PluginAction = pluginwire::Action;
struct ResolvedAction {
  InstalledPlugin Plugin;
  PluginAction Action;
  bool Writable = false;  // the action writes its input in place
};
// One exposed file of a page with its stored copy open for reading; the
// copy closes when Body goes.
struct PageFileOf {
  FileRef Ref;
  std::string Name;
  int64_t Size = 0;
  std::string Mime;
  base::Time ModTime{};
  std::unique_ptr<base::ReaderAt> Body;
};

// The route input the door fills (base, path: the code with "+" after it
// for a preview, raw query, method, countable, locale); the registry adds
// the route and the app's route settings.
using RouteBase = pluginwire::RouteBase;
using RouteInput = pluginwire::RouteInput;
using RoutePage = pluginwire::RoutePage;
// Exactly one of Redirect (an absolute http or https address), Page and
// Miss, as the registry checked.
using RouteOutput = pluginwire::RouteOutput;

// The running app that makes short addresses.
struct Shortener {
  std::string Name;
  // The app user permission callers must hold; empty for none.
  std::string Requires;
  // Whether the manifest declares a user permission with that id.
  bool RequiresDeclared = false;
};
// The link to shorten; the registry adds the bases, actor, locale and
// settings. The answer is a short address or a refusal text by language.
using ShortenTarget = pluginwire::ShortenTarget;
using ShortenInput = pluginwire::ShortenInput;
using ShortenOutput = pluginwire::ShortenOutput;

class AppRegistry {
 public:
  virtual ~AppRegistry() = default;
  // Wakes the plug-in soon with a note of why.
  virtual void WakeSoon(const base::Context& ctx, int64_t plugin_id, std::string_view note) = 0;

  // Calls the app's route export: the checked output, an error with a
  // CallError payload, or kErrRouteNotAnswered.
  virtual base::Result<RouteOutput> Route(const base::Context& ctx, std::string_view app, std::string_view route,
                                          int64_t tenant, const RouteInput& in) = 0;
  // The data-scope key of a tenant when the registry runs multi-tenant;
  // none otherwise.
  virtual std::optional<int64_t> TenantKey(int64_t tenant_id) = 0;

  // The title of an app link's page as the manifest of its plug-in names
  // it (the page information asked as unlocked); none when the registry
  // does not know the link's plug-in or page.
  virtual std::optional<Text> PageTitle(const base::Context& ctx, const model::Share& link) = 0;

  // The app page link of token and its plug-in: kErrPageGone when the link
  // is expired or its plug-in missing or not running, other errors when
  // there is no such page.
  virtual base::Result<AppPage> LoadPage(const base::Context& ctx, std::string_view token) = 0;
  // Calls the page's event export: the sanitised surface or a call error.
  // Counts a visit of the link on "open" events.
  virtual base::Result<Surface> PageEvent(const base::Context& ctx, const AppPage& page, std::string_view client_ip,
                                          const ViewEventInput& in) = 0;
  virtual std::optional<PageAnchor> PageAnchorOf(const base::Context& ctx, const model::Share& link) = 0;
  // Whether the link's hold still reaches the path.
  virtual bool LinkHolds(const base::Context& ctx, const model::Share& link, int64_t storage_id,
                         std::string_view path) = 0;
  // The plug-in's action: call errors "unsupported" (no such plug-in or
  // action, not running, disabled) or "refused" (administrators only).
  virtual base::Result<ResolvedAction> ResolveAction(const base::Context& ctx, std::string_view plugin,
                                                     std::string_view action, bool as_admin) = 0;
  // The exposed file of the page by reference, opened; kErrPageNotFound.
  virtual base::Result<PageFileOf> PageFile(const base::Context& ctx, const model::Share& link,
                                            std::string_view ref) = 0;

  // The running shortener, the first by name when several qualify.
  virtual std::optional<Shortener> ShortenerApp(const base::Context& ctx) = 0;
  // Calls the shortener's export for user in lang, asked from the client
  // address ip: the output (its address lies on one of the shortener's
  // bases), an error with a CallError payload, or kErrRouteNotAnswered.
  virtual base::Result<ShortenOutput> Shorten(const base::Context& ctx, const model::User& user, std::string_view lang,
                                              std::string_view ip, const ShortenInput& in) = 0;
};

// What the app plug-in API handler answers about app user permissions.
class AppPermissions {
 public:
  virtual ~AppPermissions() = default;
  // Whether the user's permission set holds the app's user permission.
  virtual bool Held(const base::Context& ctx, const model::User& user, std::string_view app,
                    std::string_view permission) = 0;
  // Answers the caller's missing app permission itself and reports
  // whether the caller may go on.
  virtual bool UserPermOK(http::ResponseWriter& w, http::Request& r, std::string_view app,
                          std::string_view permission) = 0;
};

// What the app plug-in API handler judges of the values a page submits.
class SurfaceRules {
 public:
  virtual ~SurfaceRules() = default;
  // For "submit" and "action" events whose data "values" is a non-empty
  // object: fetches the current surface through fetch (a "change" event
  // with the same state and data), answers missing required fields or
  // broken rules with its 422 and gives false; gives true to go on, with
  // hidden fields' values dropped and the judged values in data; gives
  // fetch's call error.
  virtual base::Result<bool> Gate(http::ResponseWriter& w, std::string_view lang, std::string_view event,
                                  const nlohmann::json& state, nlohmann::json& data,
                                  const std::function<base::Result<Surface>()>& fetch) = 0;
  // For "change" events, a field error text in the surface for each value
  // that breaks its field's rule (unless the field has one).
  virtual void Mark(std::string_view event, Surface& surface, const nlohmann::json& data, std::string_view lang) = 0;
};

// The answer to a failed plug-in call: a CallError "busy" 503 with
// Retry-After "2", "refused" 403, "timeout" 504, "unsupported" 404, other
// codes 502 (in the error envelope when the catalogue has a text for the
// code, else as error and message); any other error 500 "internal_error"
// with its detail.
void WriteAppCallFailure(http::ResponseWriter& w, const http::Request& r, const base::Error& err);

}  // namespace tavmo::handlers::kit
