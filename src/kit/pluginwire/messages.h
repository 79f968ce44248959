// The call messages of the plug-in kit: the JSON document each app export
// takes and the one it answers, the records they share (call context,
// acting user, file references, host errors) and the surface, the screen
// an app answers and the web application draws.
//
// Export    input             answer
// describe      DescribeInput     Manifest
// action_run    ActionRunInput    ActionRunOutput
// view_event    ViewEventInput    Surface
// page_event    ViewEventInput    Surface
// ui_call       UICallInput       UICallOutput
// tick          TickInput         TickOutput
// route         RouteInput        RouteOutput
// shorten       ShortenInput      ShortenOutput
// thumbnail     ThumbnailInput    ThumbnailOutput
// reset         ResetInput        (not read)
//
// Tables "from text to any JSON" (state, data, params, props) are JSON
// objects. Times travel as RFC 3339 text, bytes as standard Base64. Their
// JSON forms are in codec.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"
#include "kit/pluginwire/manifest.h"
#include "lib/json/value.h"
#include "kit/pluginwire/text.h"

namespace tavmo::pluginwire {

// The user a call acts for.
struct Actor {
  int64_t ID = 0;
  std::string Email;
  std::string Name;
  std::string Role;
  std::string IP;
  // The app-defined user permissions this user holds.
  std::vector<std::string> Permissions;
};

// Whether the actor is there and holds exactly that app permission.
bool Can(const std::optional<Actor>& actor, std::string_view permission);

// A file handed to a call.
struct FileRef {
  std::string Ref;
  std::string Name;
  int64_t Size = 0;
  std::string Mime;
  std::string PathRel;
  std::string Path;  // storage name, "://" and the path
  bool ReadOnly = false;
};

// A file the call made, to be stored under Name.
struct OutputRef {
  std::string Ref;
  std::string Name;
};

// How a host function refused.
struct HostError {
  std::string Code;
  std::string Message;
};

// One public address of a route.
struct RouteBase {
  int64_t ID = 0;
  std::string URL;
  bool Default = false;
};

// What the server tells an interactive call of its circumstances.
struct CallContext {
  std::vector<FileRef> Inputs;
  std::optional<pluginwire::Actor> Actor;
  std::string Locale;
  std::map<std::string, std::string> Settings;
  std::map<std::string, bool> Engines;
  std::optional<int64_t> ShareMaxTTLDays;
  std::string Home;
  std::map<std::string, std::vector<RouteBase>> Routes;
};

struct DescribeInput {
  std::string HostVersion;
  std::string Locale;
};

struct ActionRunInput {
  std::string JobID;
  std::string ActionID;
  tavmo::json::Value Params = tavmo::json::Value::Object();
  std::vector<FileRef> Inputs;
  pluginwire::Output Output;
  pluginwire::Actor Actor;
  std::string Locale;
  std::map<std::string, std::string> Settings;
  std::map<std::string, bool> Engines;
  std::optional<int64_t> ShareMaxTTLDays;
};

// A job of one of the app's actions, asked for by a surface.
struct JobRequest {
  std::string ActionID;
  tavmo::json::Value Params = tavmo::json::Value::Object();
  std::optional<pluginwire::Output> Output;
};

// A file to open, in a view or with an action (at most one of the two).
struct OpenRequest {
  std::string Path;
  std::string Action;
  std::string View;
};

// One element of a surface; Props hold the properties of its type.
struct Node {
  std::string ID;
  std::string Type;
  tavmo::json::Value Props = tavmo::json::Value::Object();
  std::vector<Node> Children;
};

struct SurfaceAction {
  std::string ID;
  Text Label;
  bool Primary = false;
  bool Danger = false;
  bool Disabled = false;
};

struct Section {
  std::string ID;
  Text Label;
  std::optional<int64_t> Count;
};

// A screen an app answers from view_event, page_event and action_run.
struct Surface {
  Text Title;
  std::string Size;  // "sm", "md", "lg" or "xl"; any other is dropped when read
  tavmo::json::Value State = tavmo::json::Value::Object();
  std::vector<Node> Nodes;
  std::vector<SurfaceAction> Actions;
  Text Toast;
  bool Done = false;
  std::optional<JobRequest> Job;
  std::map<std::string, Text> Errors;
  std::optional<OpenRequest> Open;
  std::vector<pluginwire::Section> Sections;
  std::string Section;
};

struct ActionRunOutput {
  bool OK = false;
  std::vector<OutputRef> Outputs;
  Text Message;
  std::optional<pluginwire::Surface> Surface;
};

// The input of view_event and page_event.
struct ViewEventInput {
  std::string ViewID;
  std::string Event;  // "open", "action", "change", ...
  std::string ActionID;
  tavmo::json::Value State = tavmo::json::Value::Object();
  tavmo::json::Value Data = tavmo::json::Value::Object();
  CallContext Context;
};

struct UICallInput {
  std::string ViewID;
  std::string Method;
  tavmo::json::Value Params;  // null: absent
  CallContext Context;
};

// The answer of ui_call: a result for the interface, or an error text.
struct UICallOutput {
  tavmo::json::Value Result;  // null when absent
  Text Error;
};

// The input of a schedule tick; its times are app times.
struct TickInput {
  base::Time Now{};
  base::Time WindowStart{};
  base::Time WindowEnd{};
  int64_t MaxItems = 0;
  int64_t MaxPaths = 0;
  std::string Locale;
  std::map<std::string, std::string> Settings;
  std::map<std::string, bool> Engines;
};

struct ScheduleItem {
  std::string Key;
  base::Time DueAt{};
  std::string ActionID;
  std::vector<std::string> Paths;
  tavmo::json::Value Params = tavmo::json::Value::Object();
};

struct TickOutput {
  std::vector<ScheduleItem> Items;
  Text Note;
};

struct RouteInput {
  std::string Route;
  RouteBase Base;
  std::string Path;
  std::string Query;  // at most 1024 bytes
  std::string Method;
  bool Countable = false;
  std::string Locale;
  std::map<std::string, std::string> Settings;
};

// A small page a route shows. Body is the JSON key "text".
struct RoutePage {
  Text Title;
  Text Body;
  std::string Link;
  Text LinkLabel;
};

// Exactly one of Redirect, Page and Miss (the registry checks it).
struct RouteOutput {
  std::string Redirect;
  std::optional<RoutePage> Page;
  bool Miss = false;
};

struct ShortenTarget {
  std::string Kind;  // "share", "file_request", ...
  std::string URL;   // the long public address
  std::string Link;  // the link's token
  std::string Name;
};

struct ShortenInput {
  ShortenTarget Target;
  bool Existing = false;  // only the address the link already has is wanted
  std::vector<RouteBase> Bases;
  std::optional<pluginwire::Actor> Actor;
  std::string Locale;
  std::map<std::string, std::string> Settings;
};

struct ShortenOutput {
  std::string URL;
  Text Error;
};

struct ThumbnailInput {
  FileRef File;
  std::string Ext;
  int64_t MaxWidth = 0;
  int64_t MaxHeight = 0;
  int64_t MaxOutputBytes = 0;
  std::string Locale;
  std::map<std::string, std::string> Settings;
};

struct ThumbnailOutput {
  std::string Image;  // the picture's bytes
};

struct ResetInput {
  bool Removing = false;
  std::map<std::string, std::string> Settings;
};

}  // namespace tavmo::pluginwire
