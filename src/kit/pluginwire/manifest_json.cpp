// The JSON forms of the manifest's records.
#include <string>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "kit/pluginwire/codec_impl.h"

namespace tavmo::pluginwire::wire_impl {
namespace {

// A label, help or placeholder: plain text, or a table by language whose
// plain text is its "en" text. Null gives nothing.
void textOrString(const J& j, std::string& plain, Text& table) {
  plain.clear();
  table.clear();
  if (j.is_null()) return;
  if (j.is_string()) {
    plain = j.get<std::string>();
    return;
  }
  bool ok = j.is_object();
  if (ok) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (it->is_null()) continue;
      if (!it->is_string()) {
        ok = false;
        break;
      }
      table.emplace(it.key(), it->get<std::string>());
    }
  }
  if (!ok) {
    table.clear();
    Fail("expected a string or a {\"en\": …} map, got " + Shown(j));
  }
  plain = TextGet(table, "en");
}

// The table when it holds any text, else the plain text.
OJ tableOrString(const Text& table, const std::string& plain) {
  return table.empty() ? OJ(plain) : Write(table);
}

}  // namespace

void Read(const J& j, FieldOption& v, Mode) {
  // Options are read the way the app's own field reader reads them: keys
  // it does not know are ignored.
  Obj o(j, Mode::kLenient);
  if (const J* value = o.Raw("value")) v.Value = value->is_string() ? value->get<std::string>() : value->dump();
  std::string label;
  Text table;
  if (const J* l = o.Raw("label")) At("label", [&] { textOrString(*l, label, table); });
  v.Label = std::move(label);
  v.LabelI18n = std::move(table);
}

OJ Write(const FieldOption& v) {
  OJ out = OJ::object();
  out["value"] = v.Value;
  out["label"] = tableOrString(v.LabelI18n, v.Label);
  return out;
}

void Read(const J& j, Condition& v, Mode m) {
  Obj o(j, m);
  o.Get("key", v.Key);
  o.Get("equals", v.Equals);
  o.End();
}

OJ Write(const Condition& v) { return ObjW().Put("key", v.Key).Put("equals", v.Equals).Done(); }

void Read(const J& j, Field& v, Mode) {
  Obj o(j, Mode::kLenient);
  o.Get("key", v.Key);
  o.Get("type", v.Type);
  const J* label = o.Raw("label");
  const J* help = o.Raw("help");
  o.Get("required", v.Required);
  o.Get("secret", v.Secret);
  o.Any("default", *v.Default);
  const J* placeholder = o.Raw("placeholder");
  o.Get("options", v.Options);
  o.Get("min", v.Min);
  o.Get("max", v.Max);
  o.Get("multi", v.Multi);
  o.Get("style", v.Style);
  o.Get("show_when", v.ShowWhen);
  o.Get("required_when", v.RequiredWhen);

  FieldI18n i18n;
  struct Part {
    const char* name;
    const J* raw;
    std::string* plain;
    Text* table;
  };
  for (const Part& p : {Part{"label", label, &v.Label, &i18n.Label}, Part{"help", help, &v.Help, &i18n.Help},
                        Part{"placeholder", placeholder, &v.Placeholder, &i18n.Placeholder}}) {
    if (p.raw == nullptr) continue;
    try {
      textOrString(*p.raw, *p.plain, *p.table);
    } catch (Failure& f) {
      f.what = "field " + base::Quote(v.Key) + " " + p.name + ": " + f.what;
      throw;
    }
  }
  if (!i18n.Label.empty() || !i18n.Help.empty() || !i18n.Placeholder.empty()) {
    v.I18n = std::move(i18n);
  } else {
    v.I18n.reset();
  }
}

OJ Write(const Field& v) {
  static const Text kNone;
  const Text& label = v.I18n ? v.I18n->Label : kNone;
  const Text& help = v.I18n ? v.I18n->Help : kNone;
  const Text& placeholder = v.I18n ? v.I18n->Placeholder : kNone;
  ObjW w;
  w.Put("key", v.Key).Put("type", v.Type);
  OJ out = w.Done();
  out["label"] = tableOrString(label, v.Label);
  if (!help.empty() || !v.Help.empty()) out["help"] = tableOrString(help, v.Help);
  if (v.Required) out["required"] = true;
  if (v.Secret) out["secret"] = true;
  if (!IsEmpty(*v.Default)) out["default"] = Write(*v.Default);
  if (!placeholder.empty() || !v.Placeholder.empty()) out["placeholder"] = tableOrString(placeholder, v.Placeholder);
  if (!v.Options.empty()) out["options"] = Write(v.Options);
  if (v.Min) out["min"] = *v.Min;
  if (v.Max) out["max"] = *v.Max;
  if (v.Multi) out["multi"] = true;
  if (!v.Style.empty()) out["style"] = v.Style;
  if (v.ShowWhen) out["show_when"] = Write(*v.ShowWhen);
  if (v.RequiredWhen) out["required_when"] = Write(*v.RequiredWhen);
  return out;
}

void Read(const J& j, Applies& v, Mode m) {
  Obj o(j, m);
  o.Get("kind", v.Kind);
  o.Get("ext", v.Ext);
  o.Get("mime", v.Mime);
  o.Get("multi", v.Multi);
  o.Get("min", v.Min);
  o.Get("max", v.Max);
  o.Get("state", v.State);
  o.Get("no_state", v.NoState);
  o.Get("engine_ext", v.EngineExt);
  o.Get("writable", v.Writable);
  o.End();
}

OJ Write(const Applies& v) {
  return ObjW()
      .PutIf("kind", v.Kind)
      .PutIf("ext", v.Ext)
      .PutIf("mime", v.Mime)
      .PutIf("multi", v.Multi)
      .PutIf("min", v.Min)
      .PutIf("max", v.Max)
      .PutIf("state", v.State)
      .PutIf("no_state", v.NoState)
      .PutIf("engine_ext", v.EngineExt)
      .PutIf("writable", v.Writable)
      .Done();
}

void Read(const J& j, Output& v, Mode m) {
  Obj o(j, m);
  o.Get("mode", v.Mode);
  o.Get("name", v.Name);
  o.Get("elsewhere", v.Elsewhere);
  o.Get("dir", v.Dir);
  o.End();
}

OJ Write(const Output& v) {
  return ObjW().Put("mode", v.Mode).PutIf("name", v.Name).PutIf("elsewhere", v.Elsewhere).PutIf("dir", v.Dir).Done();
}

void Read(const J& j, Limits& v, Mode m) {
  Obj o(j, m);
  o.Get("memory_pages", v.MemoryPages);
  o.Get("call_timeout_s", v.CallTimeoutS);
  o.Get("max_input_bytes", v.MaxInputBytes);
  o.Get("timeout_s", v.TimeoutS);
  o.End();
}

OJ Write(const Limits& v) {
  return ObjW()
      .PutIf("memory_pages", v.MemoryPages)
      .PutIf("call_timeout_s", v.CallTimeoutS)
      .PutIf("max_input_bytes", v.MaxInputBytes)
      .PutIf("timeout_s", v.TimeoutS)
      .Done();
}

void Read(const J& j, Action& v, Mode m) {
  Obj o(j, m);
  o.Get("id", v.ID);
  o.Get("label", v.Label);
  o.Get("icon", v.Icon);
  o.Get("applies", v.Applies);
  o.Get("view", v.View);
  o.Get("confirm", v.Confirm);
  o.Get("min_role", v.MinRole);
  o.Get("danger", v.Danger);
  o.Get("output", v.Output);
  o.Get("limits", v.Limits);
  o.Get("hidden", v.Hidden);
  o.Get("requires", v.Requires);
  o.End();
}

OJ Write(const Action& v) {
  return ObjW()
      .Put("id", v.ID)
      .Put("label", v.Label)
      .PutIf("icon", v.Icon)
      .Put("applies", v.Applies)
      .PutIf("view", v.View)
      .PutIf("confirm", v.Confirm)
      .PutIf("min_role", v.MinRole)
      .PutIf("danger", v.Danger)
      .Put("output", v.Output)
      .Put("limits", v.Limits)
      .PutIf("hidden", v.Hidden)
      .PutIf("requires", v.Requires)
      .Done();
}

void Read(const J& j, View& v, Mode m) {
  Obj o(j, m);
  o.Get("id", v.ID);
  o.Get("placement", v.Placement);
  o.Get("label", v.Label);
  o.Get("applies", v.Applies);
  o.Get("size", v.Size);
  o.Get("ui", v.UI);
  o.Get("requires", v.Requires);
  o.End();
}

OJ Write(const View& v) {
  return ObjW()
      .Put("id", v.ID)
      .Put("placement", v.Placement)
      .Put("label", v.Label)
      .Put("applies", v.Applies)
      .PutIf("size", v.Size)
      .PutIf("ui", v.UI)
      .PutIf("requires", v.Requires)
      .Done();
}

void Read(const J& j, UserPermission& v, Mode m) {
  Obj o(j, m);
  o.Get("id", v.ID);
  o.Get("label", v.Label);
  o.Get("description", v.Description);
  o.Get("default", v.Default);
  o.End();
}

OJ Write(const UserPermission& v) {
  return ObjW().Put("id", v.ID).Put("label", v.Label).PutIf("description", v.Description).Put("default", v.Default).Done();
}

void Read(const J& j, PagePurpose& v, Mode m) {
  Obj o(j, m);
  o.Get("label", v.Label);
  o.Get("revoke", v.Revoke);
  o.Get("section", v.Section);
  o.End();
}

OJ Write(const PagePurpose& v) {
  return ObjW().Put("label", v.Label).PutIf("revoke", v.Revoke).PutIf("section", v.Section).Done();
}

void Read(const J& j, PublicPage& v, Mode m) {
  Obj o(j, m);
  o.Get("id", v.ID);
  o.Get("label", v.Label);
  o.Get("pin", v.Pin);
  o.Get("default_ttl_days", v.DefaultTTLDays);
  o.Get("max_ttl_days", v.MaxTTLDays);
  o.Get("purpose", v.Purpose);
  o.End();
}

OJ Write(const PublicPage& v) {
  return ObjW()
      .Put("id", v.ID)
      .Put("label", v.Label)
      .PutIf("pin", v.Pin)
      .PutIf("default_ttl_days", v.DefaultTTLDays)
      .PutIf("max_ttl_days", v.MaxTTLDays)
      .PutIf("purpose", v.Purpose)
      .Done();
}

void Read(const J& j, WasmSource& v, Mode m) {
  Obj o(j, m);
  o.Get("url", v.URL);
  o.Get("sha256", v.SHA256);
  o.End();
}

OJ Write(const WasmSource& v) { return ObjW().PutIf("url", v.URL).PutIf("sha256", v.SHA256).Done(); }

void Read(const J& j, UIBundle& v, Mode m) {
  Obj o(j, m);
  o.Get("url", v.URL);
  o.Get("sha256", v.SHA256);
  o.End();
}

OJ Write(const UIBundle& v) { return ObjW().PutIf("url", v.URL).PutIf("sha256", v.SHA256).Done(); }

void Read(const J& j, UIExternal& v, Mode m) {
  Obj o(j, m);
  o.Get("url", v.URL);
  o.Get("as", v.As);
  o.Get("sha256", v.SHA256);
  o.Get("reason", v.Reason);
  o.End();
}

OJ Write(const UIExternal& v) {
  return ObjW().Put("url", v.URL).Put("as", v.As).PutIf("sha256", v.SHA256).PutIf("reason", v.Reason).Done();
}

void Read(const J& j, UIExtra& v, Mode m) {
  Obj o(j, m);
  o.Get("catalog", v.Catalog);
  o.End();
}

OJ Write(const UIExtra& v) { return ObjW().PutIf("catalog", v.Catalog).Done(); }

void Read(const J& j, UISpec& v, Mode m) {
  Obj o(j, m);
  o.Get("bundle", v.Bundle);
  o.Get("csp", v.CSP);
  o.Get("external", v.External);
  o.Get("package_fetch", v.PackageFetch);
  o.Get("download", v.Download);
  o.Get("frame_package", v.FramePackage);
  o.Get("connect_blob", v.ConnectBlob);
  o.Get("print", v.Print);
  o.Get("extras", v.Extras);
  o.End();
}

OJ Write(const UISpec& v) {
  return ObjW()
      .Put("bundle", v.Bundle)
      .PutIf("csp", v.CSP)
      .PutIf("external", v.External)
      .PutIf("package_fetch", v.PackageFetch)
      .PutIf("download", v.Download)
      .PutIf("frame_package", v.FramePackage)
      .PutIf("connect_blob", v.ConnectBlob)
      .PutIf("print", v.Print)
      .PutIf("extras", v.Extras)
      .Done();
}

void Read(const J& j, NewDocument& v, Mode m) {
  Obj o(j, m);
  o.Get("ext", v.Ext);
  o.Get("label", v.Label);
  o.Get("view", v.View);
  o.Get("template", v.Template);
  o.End();
}

OJ Write(const NewDocument& v) {
  return ObjW().Put("ext", v.Ext).Put("label", v.Label).Put("view", v.View).PutIf("template", v.Template).Done();
}

void Read(const J& j, ThumbnailSpec& v, Mode m) {
  Obj o(j, m);
  o.Get("applies", v.Applies);
  o.End();
}

OJ Write(const ThumbnailSpec& v) { return ObjW().Put("applies", v.Applies).Done(); }

void Read(const J& j, EncryptedFolders& v, Mode m) {
  Obj o(j, m);
  o.Get("open", v.Open);
  o.End();
}

OJ Write(const EncryptedFolders& v) { return ObjW().PutIf("open", v.Open).Done(); }

void Read(const J& j, CoEditSpec& v, Mode m) {
  Obj o(j, m);
  o.Get("open", v.Open);
  o.End();
}

OJ Write(const CoEditSpec& v) { return ObjW().PutIf("open", v.Open).Done(); }

void Read(const J& j, OfficeEngineSpec& v, Mode m) {
  Obj o(j, m);
  o.Get("url", v.URL);
  o.Get("sha256", v.SHA256);
  o.Get("editor", v.Editor);
  o.End();
}

OJ Write(const OfficeEngineSpec& v) {
  return ObjW().PutIf("url", v.URL).Put("sha256", v.SHA256).PutIf("editor", v.Editor).Done();
}

void Read(const J& j, EnginesSpec& v, Mode m) {
  Obj o(j, m);
  o.Get("office", v.Office);
  o.End();
}

OJ Write(const EnginesSpec& v) { return ObjW().PutIf("office", v.Office).Done(); }

void Read(const J& j, Route& v, Mode m) {
  Obj o(j, m);
  o.Get("id", v.ID);
  o.Get("label", v.Label);
  o.Get("default_prefix", v.DefaultPrefix);
  o.End();
}

OJ Write(const Route& v) {
  return ObjW().Put("id", v.ID).Put("label", v.Label).PutIf("default_prefix", v.DefaultPrefix).Done();
}

void Read(const J& j, SetupReset& v, Mode m) {
  Obj o(j, m);
  o.Get("warning", v.Warning);
  o.End();
}

OJ Write(const SetupReset& v) { return ObjW().Put("warning", v.Warning).Done(); }

void Read(const J& j, SetupSpec& v, Mode m) {
  Obj o(j, m);
  o.Get("view", v.View);
  o.Get("reset", v.Reset);
  o.End();
}

OJ Write(const SetupSpec& v) { return ObjW().PutIf("view", v.View).PutIf("reset", v.Reset).Done(); }

void Read(const J& j, LinkShortenerSpec& v, Mode m) {
  Obj o(j, m);
  o.Get("route", v.Route);
  o.Get("requires", v.Requires);
  o.End();
}

OJ Write(const LinkShortenerSpec& v) { return ObjW().Put("route", v.Route).PutIf("requires", v.Requires).Done(); }

void Read(const J& j, Manifest& v, Mode m) {
  Obj o(j, m);
  o.Get("manifest_version", v.ManifestVersion);
  o.Get("name", v.Name);
  o.Get("version", v.Version);
  o.Get("label", v.Label);
  o.Get("description", v.Description);
  o.Get("icon", v.Icon);
  o.Get("homepage", v.Homepage);
  o.Get("tavmo", v.Tavmo);
  o.Get("min_tavmo", v.MinTavmo);
  o.Get("permissions", v.Permissions);
  o.Get("languages", v.Languages);
  o.Get("ui_locales", v.UILocales);
  o.Get("permission_reasons", v.PermissionReasons);
  o.Get("settings", v.Settings);
  o.Get("actions", v.Actions);
  o.Get("user_permissions", v.UserPermissions);
  o.Get("views", v.Views);
  o.Get("public_pages", v.PublicPages);
  o.Get("limits", v.Limits);
  o.Get("wasm", v.Wasm);
  o.Get("ui", v.UI);
  o.Get("new_documents", v.NewDocuments);
  o.Get("messages", v.Messages);
  o.Get("thumbnails", v.Thumbnails);
  o.Get("encrypted_folders", v.EncryptedFolders);
  o.Get("co_edit", v.CoEdit);
  o.Get("engines", v.Engines);
  o.Get("routes", v.Routes);
  o.Get("setup", v.Setup);
  o.Get("link_shortener", v.LinkShortener);
  o.End();
}

OJ Write(const Manifest& v) {
  return ObjW()
      .Put("manifest_version", v.ManifestVersion)
      .Put("name", v.Name)
      .Put("version", v.Version)
      .Put("label", v.Label)
      .PutIf("description", v.Description)
      .PutIf("icon", v.Icon)
      .PutIf("homepage", v.Homepage)
      .PutIf("tavmo", v.Tavmo)
      .PutIf("min_tavmo", v.MinTavmo)
      .Put("permissions", v.Permissions)
      .PutIf("languages", v.Languages)
      .PutIf("ui_locales", v.UILocales)
      .PutIf("permission_reasons", v.PermissionReasons)
      .PutIf("settings", v.Settings)
      .PutIf("actions", v.Actions)
      .PutIf("user_permissions", v.UserPermissions)
      .PutIf("views", v.Views)
      .PutIf("public_pages", v.PublicPages)
      .Put("limits", v.Limits)
      .PutIf("wasm", v.Wasm)
      .PutIf("ui", v.UI)
      .PutIf("new_documents", v.NewDocuments)
      .PutIf("messages", v.Messages)
      .PutIf("thumbnails", v.Thumbnails)
      .PutIf("encrypted_folders", v.EncryptedFolders)
      .PutIf("co_edit", v.CoEdit)
      .PutIf("engines", v.Engines)
      .PutIf("routes", v.Routes)
      .PutIf("setup", v.Setup)
      .PutIf("link_shortener", v.LinkShortener)
      .Done();
}

}  // namespace tavmo::pluginwire::wire_impl
