// What the handlers ask of the app plug-in registry and runtime: the
// registry lives outside this layer, and the server hands the handlers an
// implementation of this interface when one runs. Without one, app links
// are answered as links whose app is not there, short addresses as
// addresses no app answers, and no shortener exists.
//
// Also the route and shortening records of the plug-in kit that the
// handlers fill and read, the call failure the registry reports, and the
// small rules the handlers apply to what a plug-in answers (text choice by
// language, the outbound address check).
//
// Implementations must be safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/sharing.h"
#include "lib/http/handler.h"

namespace tavmo::handlers {

// The registry's answer when no running app holds the route (app missing,
// stopped or without that route), or no shortener runs or it has no bases.
inline const base::Sentinel kErrRouteNotAnswered{"wasmplugin: the route is not answered now"};

// A plug-in call failure, carried as the payload of the registry's error.
struct CallError {
  std::string Code;  // "busy", "refused", "timeout", "unsupported", "plugin_error", ...
  std::string Message;
};

// A text by language code.
using Text = std::map<std::string, std::string>;
// The text for lang: that language, else its base language before "-",
// else "en", else any entry; "" for an empty map.
std::string TextGet(const Text& t, std::string_view lang);

// An absolute http or https address with a host, at most 2048 bytes,
// without user information and without white space.
bool CheckOutboundURL(std::string_view address);

// One file an app link exposes.
struct FileRef {
  std::string Ref;
  std::string Name;
  int64_t Size = 0;
  std::string Mime;
  std::string PathRel;
  std::string Path;
  bool ReadOnly = false;
};
// The files an app link exposes, read from its saved file list (a JSON list
// of {"ref", "name", "size", "mime", "path_rel", "path", "read_only"});
// none when the list is empty or unreadable.
std::vector<FileRef> ExposedFiles(const model::Share& link);

// The route input the door fills; the registry adds the route and the
// app's route settings.
struct RouteBase {
  int64_t ID = 0;
  std::string URL;
};
struct RouteInput {
  RouteBase Base;
  std::string Path;  // the code, "+" after it for a preview
  std::string Query;  // raw, at most 1024 bytes
  std::string Method;
  bool Countable = false;
  std::string Locale;
};
struct RoutePage {
  Text Title;
  Text Body;  // the page's text
  std::string Link;
  Text LinkLabel;
};
// Exactly one of Redirect, Page and Miss, as the registry checked.
struct RouteOutput {
  std::string Redirect;  // an absolute http or https address
  std::optional<RoutePage> Page;
  bool Miss = false;
};

// The running app that makes short addresses.
struct Shortener {
  std::string Name;
  // The app user permission callers must hold; empty for none.
  std::string Requires;
  // Whether the manifest declares a user permission with that id.
  bool RequiresDeclared = false;
};
struct ShortenTarget {
  std::string Kind;  // "share" or "file_request"
  std::string URL;   // the long public link
  std::string Link;  // the share's token
  std::string Name;
};
struct ShortenInput {
  ShortenTarget Target;
  bool Existing = false;  // only an address that already exists is wanted
};
struct ShortenOutput {
  std::string URL;
  Text Error;  // a refusal text by language
};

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

  // The running shortener, the first by name when several qualify.
  virtual std::optional<Shortener> ShortenerApp(const base::Context& ctx) = 0;
  // Calls the shortener's export for user in lang: the output (its address
  // lies on one of the shortener's bases), an error with a CallError
  // payload, or kErrRouteNotAnswered.
  virtual base::Result<ShortenOutput> Shorten(const base::Context& ctx, const model::User& user, std::string_view lang,
                                              const ShortenInput& in) = 0;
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

// The answer to a failed plug-in call: a CallError "busy" 503 with
// Retry-After "2", "refused" 403, "timeout" 504, "unsupported" 404, other
// codes 502 (in the error envelope when the catalogue has a text for the
// code, else as error and message); any other error 500 "internal_error"
// with its detail.
void writeAppCallFailure(http::ResponseWriter& w, const http::Request& r, const base::Error& err);

}  // namespace tavmo::handlers
