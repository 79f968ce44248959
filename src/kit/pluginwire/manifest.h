// The app manifest of the plug-in kit: the document an app declares itself
// in (file "tavmo-app.json", and the answer of its describe export), with
// the form fields, actions, views, pages, routes and other blocks it holds.
//
// These are plain records; what an install requires of them (names, ids,
// permissions, limits) is judged by the registry, never here. Their JSON
// forms are in codec.h.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "kit/pluginwire/text.h"
#include "lib/json/value.h"

namespace tavmo::pluginwire {

// The texts of a form field given per language.
struct FieldI18n {
  Text Label;
  Text Help;
  Text Placeholder;
};

// One choice of a "select" field. The value is text: a JSON number or
// true/false is kept as its JSON text.
struct FieldOption {
  std::string Value;
  std::string Label;
  // The labels per language, when the JSON gave an object.
  Text LabelI18n;

  // A copy with the label in that language and no table.
  FieldOption Localized(std::string_view tag) const;
};

// A field is shown (or required) only while the other field's value is one
// of Equals.
struct Condition {
  std::string Key;
  std::vector<std::string> Equals;
};

// One field of a settings form or of a form drawn in a surface. Label, help
// and placeholder are each given as plain text or as a table by language;
// I18n holds the tables when at least one was.
struct Field {
  std::string Key;
  std::string Type;  // "string", "int", "bool" or "select"
  std::string Label;
  std::string Help;
  bool Required = false;
  bool Secret = false;
  tavmo::json::Value Default;  // null: none
  std::string Placeholder;
  std::vector<FieldOption> Options;
  std::optional<int64_t> Min;
  std::optional<int64_t> Max;
  bool Multi = false;
  std::string Style;  // "switch" or "choice"
  std::optional<Condition> ShowWhen;
  std::optional<Condition> RequiredWhen;
  std::optional<FieldI18n> I18n;

  // A copy with plain texts in that language (each table's text for the
  // tag when it has one, else the plain text), no I18n, and its options
  // localised the same way.
  Field Localized(std::string_view tag) const;
};

// Which selections an action, view or thumbnail applies to.
struct Applies {
  std::string Kind;  // "file", "dir" or "any"
  std::vector<std::string> Ext;
  std::vector<std::string> Mime;
  bool Multi = false;
  int64_t Min = 0;
  int64_t Max = 0;
  std::vector<std::string> State;
  std::vector<std::string> NoState;
  std::map<std::string, std::vector<std::string>> EngineExt;
  bool Writable = false;
};

// Where an action's results go.
struct Output {
  std::string Mode;  // "sibling", "version", "none"; "folder" per job
  std::string Name;
  bool Elsewhere = false;
  std::string Dir;
};

struct Limits {
  int64_t MemoryPages = 0;
  int64_t CallTimeoutS = 0;
  int64_t MaxInputBytes = 0;
  int64_t TimeoutS = 0;
};

struct Action {
  std::string ID;
  Text Label;
  std::string Icon;
  pluginwire::Applies Applies;
  std::string View;
  Text Confirm;
  std::string MinRole;  // "", "viewer", "editor" or "owner"
  bool Danger = false;
  pluginwire::Output Output;
  pluginwire::Limits Limits;
  bool Hidden = false;
  std::string Requires;
};

struct View {
  std::string ID;
  std::string Placement;
  Text Label;
  pluginwire::Applies Applies;
  std::string Size;
  std::string UI;
  std::string Requires;
};

struct UserPermission {
  std::string ID;
  Text Label;
  Text Description;
  std::string Default;  // "viewer", "user" or "admin"
};

struct PagePurpose {
  Text Label;
  Text Revoke;
  std::string Section;
};

struct PublicPage {
  std::string ID;
  Text Label;
  std::string Pin;  // "optional", "required" or "none"
  int64_t DefaultTTLDays = 0;
  int64_t MaxTTLDays = 0;
  std::optional<PagePurpose> Purpose;
};

struct WasmSource {
  std::string URL;
  std::string SHA256;
};

struct UIBundle {
  std::string URL;
  std::string SHA256;
};

struct UIExternal {
  std::string URL;
  std::string As;  // "style", "font", "img" or "media"
  std::string SHA256;
  Text Reason;
};

struct UIExtra {
  std::optional<UIBundle> Catalog;
};

struct UISpec {
  UIBundle Bundle;
  std::vector<std::string> CSP;
  std::vector<UIExternal> External;
  bool PackageFetch = false;
  bool Download = false;
  bool FramePackage = false;
  bool ConnectBlob = false;
  bool Print = false;
  std::map<std::string, UIExtra> Extras;
};

struct NewDocument {
  std::string Ext;
  Text Label;
  std::string View;
  std::string Template;
};

struct ThumbnailSpec {
  pluginwire::Applies Applies;
};

struct EncryptedFolders {
  bool Open = false;
};

struct CoEditSpec {
  bool Open = false;
};

struct OfficeEngineSpec {
  std::string URL;
  std::string SHA256;
  std::string Editor;
};

struct EnginesSpec {
  std::optional<OfficeEngineSpec> Office;
};

struct Route {
  std::string ID;
  Text Label;
  std::string DefaultPrefix;
};

struct SetupReset {
  Text Warning;
};

struct SetupSpec {
  std::string View;
  std::optional<SetupReset> Reset;
};

struct LinkShortenerSpec {
  std::string Route;
  std::string Requires;
};

struct Manifest {
  int64_t ManifestVersion = 0;
  std::string Name;
  std::string Version;
  Text Label;
  Text Description;
  std::string Icon;
  std::string Homepage;
  std::string Tavmo;
  std::string MinTavmo;
  std::vector<std::string> Permissions;
  std::vector<std::string> Languages;
  // Language tag -> server text key -> text.
  std::map<std::string, std::map<std::string, std::string>> UILocales;
  std::map<std::string, Text> PermissionReasons;
  std::vector<Field> Settings;
  std::vector<Action> Actions;
  std::vector<UserPermission> UserPermissions;
  std::vector<View> Views;
  std::vector<PublicPage> PublicPages;
  pluginwire::Limits Limits;
  std::optional<WasmSource> Wasm;
  std::optional<UISpec> UI;
  std::vector<NewDocument> NewDocuments;
  std::map<std::string, Text> Messages;
  std::optional<ThumbnailSpec> Thumbnails;
  std::optional<pluginwire::EncryptedFolders> EncryptedFolders;
  std::optional<CoEditSpec> CoEdit;
  std::optional<EnginesSpec> Engines;
  std::vector<Route> Routes;
  std::optional<SetupSpec> Setup;
  std::optional<LinkShortenerSpec> LinkShortener;

  // Whether it only brings translations of the server's interface: some
  // ui_locales, and no module, interface, thumbnails, actions, views,
  // public pages, settings or permissions.
  bool IsLanguagePack() const;
};

}  // namespace tavmo::pluginwire
