// The JSON forms of the call messages and surfaces.
#include <string>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "kit/pluginwire/codec_impl.h"

namespace tavmo::pluginwire::wire_impl {

void Read(const J& j, Actor& v, Mode m) {
  Obj o(j, m);
  o.Get("id", v.ID);
  o.Get("email", v.Email);
  o.Get("name", v.Name);
  o.Get("role", v.Role);
  o.Get("ip", v.IP);
  o.Get("permissions", v.Permissions);
  o.End();
}

OJ Write(const Actor& v) {
  return ObjW()
      .Put("id", v.ID)
      .PutIf("email", v.Email)
      .PutIf("name", v.Name)
      .PutIf("role", v.Role)
      .PutIf("ip", v.IP)
      .PutIf("permissions", v.Permissions)
      .Done();
}

void Read(const J& j, FileRef& v, Mode m) {
  Obj o(j, m);
  o.Get("ref", v.Ref);
  o.Get("name", v.Name);
  o.Get("size", v.Size);
  o.Get("mime", v.Mime);
  o.Get("path_rel", v.PathRel);
  o.Get("path", v.Path);
  o.Get("read_only", v.ReadOnly);
  o.End();
}

OJ Write(const FileRef& v) {
  return ObjW()
      .Put("ref", v.Ref)
      .Put("name", v.Name)
      .Put("size", v.Size)
      .PutIf("mime", v.Mime)
      .PutIf("path_rel", v.PathRel)
      .PutIf("path", v.Path)
      .PutIf("read_only", v.ReadOnly)
      .Done();
}

void Read(const J& j, OutputRef& v, Mode m) {
  Obj o(j, m);
  o.Get("ref", v.Ref);
  o.Get("name", v.Name);
  o.End();
}

OJ Write(const OutputRef& v) { return ObjW().Put("ref", v.Ref).Put("name", v.Name).Done(); }

void Read(const J& j, HostError& v, Mode m) {
  Obj o(j, m);
  o.Get("code", v.Code);
  o.Get("message", v.Message);
  o.End();
}

OJ Write(const HostError& v) { return ObjW().Put("code", v.Code).PutIf("message", v.Message).Done(); }

void Read(const J& j, RouteBase& v, Mode m) {
  Obj o(j, m);
  o.Get("id", v.ID);
  o.Get("url", v.URL);
  o.Get("default", v.Default);
  o.End();
}

OJ Write(const RouteBase& v) { return ObjW().Put("id", v.ID).Put("url", v.URL).PutIf("default", v.Default).Done(); }

void Read(const J& j, CallContext& v, Mode m) {
  Obj o(j, m);
  o.Get("inputs", v.Inputs);
  o.Get("actor", v.Actor);
  o.Get("locale", v.Locale);
  o.Get("settings", v.Settings);
  o.Get("engines", v.Engines);
  o.Get("share_max_ttl_days", v.ShareMaxTTLDays);
  o.Get("home", v.Home);
  o.Get("routes", v.Routes);
  o.End();
}

OJ Write(const CallContext& v) {
  return ObjW()
      .PutIf("inputs", v.Inputs)
      .PutIf("actor", v.Actor)
      .PutIf("locale", v.Locale)
      .PutIf("settings", v.Settings)
      .PutIf("engines", v.Engines)
      .PutIf("share_max_ttl_days", v.ShareMaxTTLDays)
      .PutIf("home", v.Home)
      .PutIf("routes", v.Routes)
      .Done();
}

void Read(const J& j, DescribeInput& v, Mode m) {
  Obj o(j, m);
  o.Get("host_version", v.HostVersion);
  o.Get("locale", v.Locale);
  o.End();
}

OJ Write(const DescribeInput& v) { return ObjW().Put("host_version", v.HostVersion).PutIf("locale", v.Locale).Done(); }

void Read(const J& j, ActionRunInput& v, Mode m) {
  Obj o(j, m);
  o.Get("job_id", v.JobID);
  o.Get("action_id", v.ActionID);
  o.Table("params", *v.Params);
  o.Get("inputs", v.Inputs);
  o.Get("output", v.Output);
  o.Get("actor", v.Actor);
  o.Get("locale", v.Locale);
  o.Get("settings", v.Settings);
  o.Get("engines", v.Engines);
  o.Get("share_max_ttl_days", v.ShareMaxTTLDays);
  o.End();
}

OJ Write(const ActionRunInput& v) {
  return ObjW()
      .Put("job_id", v.JobID)
      .Put("action_id", v.ActionID)
      .PutIf("params", *v.Params)
      .Put("inputs", v.Inputs)
      .Put("output", v.Output)
      .Put("actor", v.Actor)
      .PutIf("locale", v.Locale)
      .PutIf("settings", v.Settings)
      .PutIf("engines", v.Engines)
      .PutIf("share_max_ttl_days", v.ShareMaxTTLDays)
      .Done();
}

void Read(const J& j, JobRequest& v, Mode m) {
  Obj o(j, m);
  o.Get("action_id", v.ActionID);
  o.Table("params", *v.Params);
  o.Get("output", v.Output);
  o.End();
}

OJ Write(const JobRequest& v) {
  return ObjW().Put("action_id", v.ActionID).PutIf("params", *v.Params).PutIf("output", v.Output).Done();
}

void Read(const J& j, OpenRequest& v, Mode m) {
  Obj o(j, m);
  o.Get("path", v.Path);
  o.Get("action", v.Action);
  o.Get("view", v.View);
  o.End();
}

OJ Write(const OpenRequest& v) {
  return ObjW().Put("path", v.Path).PutIf("action", v.Action).PutIf("view", v.View).Done();
}

void Read(const J& j, Node& v, Mode m) {
  Obj o(j, m);
  o.Get("id", v.ID);
  o.Get("type", v.Type);
  o.Table("props", *v.Props);
  o.Get("children", v.Children);
  o.End();
}

OJ Write(const Node& v) {
  return ObjW().PutIf("id", v.ID).Put("type", v.Type).PutIf("props", *v.Props).PutIf("children", v.Children).Done();
}

void Read(const J& j, SurfaceAction& v, Mode m) {
  Obj o(j, m);
  o.Get("id", v.ID);
  o.Get("label", v.Label);
  o.Get("primary", v.Primary);
  o.Get("danger", v.Danger);
  o.Get("disabled", v.Disabled);
  o.End();
}

OJ Write(const SurfaceAction& v) {
  return ObjW()
      .Put("id", v.ID)
      .Put("label", v.Label)
      .PutIf("primary", v.Primary)
      .PutIf("danger", v.Danger)
      .PutIf("disabled", v.Disabled)
      .Done();
}

void Read(const J& j, Section& v, Mode m) {
  Obj o(j, m);
  o.Get("id", v.ID);
  o.Get("label", v.Label);
  o.Get("count", v.Count);
  o.End();
}

OJ Write(const Section& v) { return ObjW().Put("id", v.ID).Put("label", v.Label).PutIf("count", v.Count).Done(); }

void Read(const J& j, Surface& v, Mode m) {
  Obj o(j, m);
  o.Get("title", v.Title);
  o.Get("size", v.Size);
  if (v.Size != "sm" && v.Size != "md" && v.Size != "lg" && v.Size != "xl") v.Size.clear();
  o.Table("state", *v.State);
  o.Get("nodes", v.Nodes);
  o.Get("actions", v.Actions);
  o.Get("toast", v.Toast);
  o.Get("done", v.Done);
  o.Get("job", v.Job);
  o.Get("errors", v.Errors);
  o.Get("open", v.Open);
  o.Get("sections", v.Sections);
  o.Get("section", v.Section);
  o.End();
}

OJ Write(const Surface& v) {
  return ObjW()
      .PutIf("title", v.Title)
      .PutIf("size", v.Size)
      .PutIf("state", *v.State)
      .Put("nodes", v.Nodes)
      .PutIf("actions", v.Actions)
      .PutIf("toast", v.Toast)
      .PutIf("done", v.Done)
      .PutIf("job", v.Job)
      .PutIf("errors", v.Errors)
      .PutIf("open", v.Open)
      .PutIf("sections", v.Sections)
      .PutIf("section", v.Section)
      .Done();
}

void Read(const J& j, ActionRunOutput& v, Mode m) {
  Obj o(j, m);
  o.Get("ok", v.OK);
  o.Get("outputs", v.Outputs);
  o.Get("message", v.Message);
  o.Get("surface", v.Surface);
  o.End();
}

OJ Write(const ActionRunOutput& v) {
  return ObjW()
      .Put("ok", v.OK)
      .PutIf("outputs", v.Outputs)
      .PutIf("message", v.Message)
      .PutIf("surface", v.Surface)
      .Done();
}

void Read(const J& j, ViewEventInput& v, Mode m) {
  Obj o(j, m);
  o.Get("view_id", v.ViewID);
  o.Get("event", v.Event);
  o.Get("action_id", v.ActionID);
  o.Table("state", *v.State);
  o.Table("data", *v.Data);
  o.Get("context", v.Context);
  o.End();
}

OJ Write(const ViewEventInput& v) {
  return ObjW()
      .Put("view_id", v.ViewID)
      .Put("event", v.Event)
      .PutIf("action_id", v.ActionID)
      .PutIf("state", *v.State)
      .PutIf("data", *v.Data)
      .Put("context", v.Context)
      .Done();
}

void Read(const J& j, UICallInput& v, Mode m) {
  Obj o(j, m);
  o.Get("view_id", v.ViewID);
  o.Get("method", v.Method);
  o.Any("params", *v.Params);
  o.Get("context", v.Context);
  o.End();
}

OJ Write(const UICallInput& v) {
  ObjW w;
  w.Put("view_id", v.ViewID).Put("method", v.Method);
  if (!v.Params->is_null()) w.Put("params", *v.Params);
  return w.Put("context", v.Context).Done();
}

void Read(const J& j, UICallOutput& v, Mode m) {
  Obj o(j, m);
  o.Any("result", *v.Result);
  o.Get("error", v.Error);
  o.End();
}

OJ Write(const UICallOutput& v) {
  ObjW w;
  if (!v.Result->is_null()) w.Put("result", *v.Result);
  return w.PutIf("error", v.Error).Done();
}

void Read(const J& j, TickInput& v, Mode m) {
  Obj o(j, m);
  o.Get("now", v.Now);
  o.Get("window_start", v.WindowStart);
  o.Get("window_end", v.WindowEnd);
  o.Get("max_items", v.MaxItems);
  o.Get("max_paths", v.MaxPaths);
  o.Get("locale", v.Locale);
  o.Get("settings", v.Settings);
  o.Get("engines", v.Engines);
  o.End();
}

OJ Write(const TickInput& v) {
  return ObjW()
      .Put("now", v.Now)
      .Put("window_start", v.WindowStart)
      .Put("window_end", v.WindowEnd)
      .Put("max_items", v.MaxItems)
      .Put("max_paths", v.MaxPaths)
      .PutIf("locale", v.Locale)
      .PutIf("settings", v.Settings)
      .PutIf("engines", v.Engines)
      .Done();
}

void Read(const J& j, ScheduleItem& v, Mode m) {
  Obj o(j, m);
  o.Get("key", v.Key);
  o.Get("due_at", v.DueAt);
  o.Get("action_id", v.ActionID);
  o.Get("paths", v.Paths);
  o.Table("params", *v.Params);
  o.End();
}

OJ Write(const ScheduleItem& v) {
  return ObjW()
      .Put("key", v.Key)
      .Put("due_at", v.DueAt)
      .Put("action_id", v.ActionID)
      .Put("paths", v.Paths)
      .PutIf("params", *v.Params)
      .Done();
}

void Read(const J& j, TickOutput& v, Mode m) {
  Obj o(j, m);
  o.Get("items", v.Items);
  o.Get("note", v.Note);
  o.End();
}

OJ Write(const TickOutput& v) { return ObjW().PutIf("items", v.Items).PutIf("note", v.Note).Done(); }

void Read(const J& j, RouteInput& v, Mode m) {
  Obj o(j, m);
  o.Get("route", v.Route);
  o.Get("base", v.Base);
  o.Get("path", v.Path);
  o.Get("query", v.Query);
  o.Get("method", v.Method);
  o.Get("countable", v.Countable);
  o.Get("locale", v.Locale);
  o.Get("settings", v.Settings);
  o.End();
}

OJ Write(const RouteInput& v) {
  return ObjW()
      .Put("route", v.Route)
      .Put("base", v.Base)
      .Put("path", v.Path)
      .PutIf("query", v.Query)
      .Put("method", v.Method)
      .Put("countable", v.Countable)
      .PutIf("locale", v.Locale)
      .PutIf("settings", v.Settings)
      .Done();
}

void Read(const J& j, RoutePage& v, Mode m) {
  Obj o(j, m);
  o.Get("title", v.Title);
  o.Get("text", v.Body);
  o.Get("link", v.Link);
  o.Get("link_label", v.LinkLabel);
  o.End();
}

OJ Write(const RoutePage& v) {
  return ObjW().Put("title", v.Title).PutIf("text", v.Body).PutIf("link", v.Link).PutIf("link_label", v.LinkLabel).Done();
}

void Read(const J& j, RouteOutput& v, Mode m) {
  Obj o(j, m);
  o.Get("redirect", v.Redirect);
  o.Get("page", v.Page);
  o.Get("miss", v.Miss);
  o.End();
}

OJ Write(const RouteOutput& v) {
  return ObjW().PutIf("redirect", v.Redirect).PutIf("page", v.Page).PutIf("miss", v.Miss).Done();
}

void Read(const J& j, ShortenTarget& v, Mode m) {
  Obj o(j, m);
  o.Get("kind", v.Kind);
  o.Get("url", v.URL);
  o.Get("link", v.Link);
  o.Get("name", v.Name);
  o.End();
}

OJ Write(const ShortenTarget& v) {
  return ObjW().Put("kind", v.Kind).Put("url", v.URL).PutIf("link", v.Link).PutIf("name", v.Name).Done();
}

void Read(const J& j, ShortenInput& v, Mode m) {
  Obj o(j, m);
  o.Get("target", v.Target);
  o.Get("existing", v.Existing);
  o.Get("bases", v.Bases);
  o.Get("actor", v.Actor);
  o.Get("locale", v.Locale);
  o.Get("settings", v.Settings);
  o.End();
}

OJ Write(const ShortenInput& v) {
  return ObjW()
      .Put("target", v.Target)
      .PutIf("existing", v.Existing)
      .Put("bases", v.Bases)
      .PutIf("actor", v.Actor)
      .PutIf("locale", v.Locale)
      .PutIf("settings", v.Settings)
      .Done();
}

void Read(const J& j, ShortenOutput& v, Mode m) {
  Obj o(j, m);
  o.Get("url", v.URL);
  o.Get("error", v.Error);
  o.End();
}

OJ Write(const ShortenOutput& v) { return ObjW().PutIf("url", v.URL).PutIf("error", v.Error).Done(); }

void Read(const J& j, ThumbnailInput& v, Mode m) {
  Obj o(j, m);
  o.Get("file", v.File);
  o.Get("ext", v.Ext);
  o.Get("max_width", v.MaxWidth);
  o.Get("max_height", v.MaxHeight);
  o.Get("max_output_bytes", v.MaxOutputBytes);
  o.Get("locale", v.Locale);
  o.Get("settings", v.Settings);
  o.End();
}

OJ Write(const ThumbnailInput& v) {
  return ObjW()
      .Put("file", v.File)
      .PutIf("ext", v.Ext)
      .Put("max_width", v.MaxWidth)
      .Put("max_height", v.MaxHeight)
      .Put("max_output_bytes", v.MaxOutputBytes)
      .PutIf("locale", v.Locale)
      .PutIf("settings", v.Settings)
      .Done();
}

void Read(const J& j, ThumbnailOutput& v, Mode m) {
  Obj o(j, m);
  if (const J* image = o.Raw("image")) {
    At("image", [&] {
      if (!image->is_string()) Expected("Base64 text", *image);
      auto bytes = base::Base64Decode(image->get_ref<const std::string&>());
      if (!bytes) Expected("Base64 text", *image);
      v.Image = std::move(*bytes);
    });
  }
  o.End();
}

OJ Write(const ThumbnailOutput& v) { return ObjW().Put("image", base::Base64Encode(v.Image)).Done(); }

void Read(const J& j, ResetInput& v, Mode m) {
  Obj o(j, m);
  o.Get("removing", v.Removing);
  o.Get("settings", v.Settings);
  o.End();
}

OJ Write(const ResetInput& v) { return ObjW().PutIf("removing", v.Removing).PutIf("settings", v.Settings).Done(); }

}  // namespace tavmo::pluginwire::wire_impl
