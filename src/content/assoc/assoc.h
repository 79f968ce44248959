// The vocabulary of file associations: which handler serves a kind of file
// for a capability ("open" a file in the file manager, draw its
// "thumbnail", run "engine" work such as office conversions), the handler
// ids, the chains a file gets, the administrator's rules per kind, the
// records the administration exchanges, the table of known kinds with
// their media types, and the pure functions over them.
//
// Nothing here has state; every function is safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kit/pluginwire/text.h"

namespace tavmo::assoc {

inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kThumbnail = "thumbnail";
inline constexpr std::string_view kEngine = "engine";
// The engine kind office work runs under.
inline constexpr std::string_view kOffice = "office";
inline constexpr std::string_view kBuiltin = "builtin";
inline constexpr std::string_view kOnlyOffice = "onlyoffice";

// One handler as chains and answers carry it: "builtin", "onlyoffice",
// "app:<app>/<view>" (a viewer) or "app:<app>" (a drawer or an engine).
struct Handler {
  std::string ID;
  std::string App;      // app handlers
  std::string View;     // app viewers
  std::string Version;  // the app's installed version
  pluginwire::Text Label;

  bool IsBuiltin() const { return ID == kBuiltin; }
  bool IsOnlyOffice() const { return ID == kOnlyOffice; }
  bool IsApp() const { return ID.starts_with("app:"); }
  // The id, followed by "@" and the version when there is one (never for
  // "builtin"): two versions of one app have different keys.
  std::string Key() const;
  bool operator==(const Handler&) const = default;
};

// A handler that carries only its id ("builtin", "onlyoffice").
Handler Plain(std::string_view id);

// A handler an installed app offers, with the files it serves: extensions
// and media types, exact ("text/csv") or a family ("image/*").
struct AppHandler : Handler {
  std::vector<std::string> Ext;
  std::vector<std::string> Mime;

  // Whether it serves a file of this kind and media type.
  bool Matches(std::string_view kind, std::string_view mime) const;
  bool operator==(const AppHandler&) const = default;
};

// The handlers of one capability for one file, most preferred first; Off
// lists the available ones an administrator switched off; Custom tells
// that a rule exists for the capability and kind.
struct Chain {
  std::vector<Handler> On, Off;
  bool Custom = false;

  // Every available handler was switched off.
  bool AllOff() const { return On.empty() && !Off.empty(); }
  bool Has(std::string_view id) const;
  std::vector<std::string> Keys() const;
  bool operator==(const Chain&) const = default;
};

// An administrator's rule for one capability and kind: handler ids in the
// order wanted, and those switched off.
struct Rule {
  std::vector<std::string> Order, Off;
  bool operator==(const Rule&) const = default;
};

// A capability of one kind in the administration's list.
struct KindCap {
  std::vector<Handler> On, Off;
  bool Custom = false;
  std::optional<assoc::Rule> Rule;
  bool operator==(const KindCap&) const = default;
};

// One kind in the administration's list.
struct Kind {
  std::string Ext;
  std::string Mime;  // from the kinds table, or empty
  KindCap Open, Thumbnail;
  bool operator==(const Kind&) const = default;
};

// Where a new handler lands: "first", "last" or "off".
using Place = std::string;
inline constexpr std::string_view kFirst = "first";
inline constexpr std::string_view kLast = "last";
inline constexpr std::string_view kPlaceOff = "off";

// A kind an app version being installed would serve, for the review.
struct InstallKind {
  std::string Capability, Ext, Mime;
  assoc::Handler Handler;
  std::vector<assoc::Handler> Current;  // in use today
  assoc::Place Default;                 // where it lands by itself
  bool operator==(const InstallKind&) const = default;
};

// An administrator's choice for one kind of an app being installed.
struct Placement {
  std::string Capability, Ext, Handler;
  assoc::Place Place;
  bool operator==(const Placement&) const = default;
};

// A placement that was not applied: Say is a short code the API turns into
// its error code, Message the English text.
struct PlaceFailure {
  std::string Capability, Ext, Handler, Say;
  std::map<std::string, std::string> Params;
  std::string Message;
  bool operator==(const PlaceFailure&) const = default;
};

// The refusal of a rule or a placement, carried as the payload of its
// error (base::As<ErrInvalid>). Say is one of "capability", "kind",
// "not_handler", "cannot", "placement", "place", "unknown"; Params names
// the offending values.
struct ErrInvalid {
  std::string Message, Say;
  std::map<std::string, std::string> Params;
  bool operator==(const ErrInvalid&) const = default;
};

// --- kinds and ids ---------------------------------------------------------

// The kind of a path or file name: the lower-cased text after the last dot
// of its last part, when it has the shape of a kind; none for hidden files
// (".profile") and names ending in a dot.
std::string ExtOf(std::string_view path);
// The app named in "app:<app>/<view>" or "app:<app>"; empty for others.
std::string AppOf(std::string_view id);
// Whether the id has a form valid for the capability: "builtin" for any,
// "onlyoffice" for open, thumbnail and engine, "app:<app>/<view>" for open,
// "app:<app>" for thumbnail and engine.
bool ValidID(std::string_view capability, std::string_view id);
// The capabilities a rule may be stored for.
bool KnownCapability(std::string_view capability);

// One entry of the kinds table.
struct KnownKind {
  std::string_view Ext, Mime;
};
// The 92 known kinds with their media types, sorted by kind.
std::span<const KnownKind> KindsTable();
// The table's media type of a kind (looked up lower-cased), or empty.
std::string MimeOf(std::string_view kind);
// The table's kinds a media type or family ("image/*") covers, sorted;
// none for "*/*" or an empty text.
std::vector<std::string> ExtsOfMime(std::string_view pattern);
// The kinds the document server may open from the open chain.
std::span<const std::string_view> OnlyOfficeOpenExts();

// The kinds an app handler serves: its extensions that have a kind's
// shape and the kinds its media types cover, sorted, without repeats.
std::vector<std::string> KindsOf(const AppHandler& h);
// "open .<kind>" for every kind of every open handler and
// "thumbnail .<kind>" for those of the thumbnail handlers.
std::set<std::string> HandledKinds(std::span<const AppHandler> open, std::span<const AppHandler> thumbnail);
// The key HandledKinds uses for one capability and kind.
std::string HandledKey(std::string_view capability, std::string_view kind);

// --- rules -----------------------------------------------------------------

struct OnOff {
  std::vector<Handler> On, Off;
};
// The chain the rule makes of the available handlers: ids the rule orders
// first, in its order; then the others in their order; those it switches
// off go to Off. Ids of handlers not available are skipped.
OnOff Apply(std::span<const Handler> defaults, const Rule* rule);
// The lists trimmed, without empty ids and repeats; an id in both stays
// only in Off.
Rule Clean(std::span<const std::string> order, std::span<const std::string> off);

// --- JSON ------------------------------------------------------------------

void to_json(nlohmann::ordered_json& j, const Handler& h);
void to_json(nlohmann::ordered_json& j, const Rule& r);
void to_json(nlohmann::ordered_json& j, const KindCap& c);
void to_json(nlohmann::ordered_json& j, const Kind& k);
void to_json(nlohmann::ordered_json& j, const InstallKind& k);
void to_json(nlohmann::ordered_json& j, const Placement& p);
// Strict reads for request bodies: the keys must be there with the right
// types (order and off lists of texts; capability, ext, handler and place
// texts); anything else throws nlohmann's type error.
void from_json(const nlohmann::ordered_json& j, Rule& r);
void from_json(const nlohmann::ordered_json& j, Placement& p);

}  // namespace tavmo::assoc
