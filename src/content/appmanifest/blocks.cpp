// The manifest's views, actions, public pages, routes, link shortener,
// setup, encrypted-folder and co-editing blocks.
#include <algorithm>
#include <regex>

#include "base/strings.h"
#include "content/appmanifest/applies.h"
#include "content/appmanifest/manifest.h"
#include "content/appmanifest/permissions.h"
#include "content/appmanifest/steps_impl.h"
#include "kit/shortlinkrule/shortlinkrule.h"

namespace tavmo::appmanifest {
namespace {

using steps::Identifier;
using steps::kIDPattern;
using steps::Refuse;

std::string qt(std::string_view s) { return base::Quote(s); }
bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool hasEn(const pluginwire::Text& t) {
  auto en = t.find("en");
  return en != t.end() && !en->second.empty();
}

bool has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

bool hasViewerWithUI(const Manifest& m) {
  return std::any_of(m.Views.begin(), m.Views.end(),
                     [](const pluginwire::View& v) { return v.Placement == "viewer" && !v.UI.empty(); });
}

// A label rule of routes and the setup reset: "en", then every declared
// language.
base::Status labelRule(const Manifest& m, const pluginwire::Text& t, const std::string& name) {
  auto en = t.find("en");
  if (en == t.end() || isBlank(en->second)) return Refuse(name + ": en is required");
  for (const std::string& lang : m.Languages) {
    auto it = t.find(lang);
    if (it == t.end() || isBlank(it->second)) {
      return Refuse(name + " has no " + qt(lang) + " text, but the plugin declares that language");
    }
  }
  return base::Ok();
}

}  // namespace

base::Status CheckPurpose(const std::optional<pluginwire::PagePurpose>& purpose, const std::vector<std::string>& languages) {
  if (!purpose) return base::Ok();
  if (purpose->Label.empty()) return base::Fail("purpose.label is required");
  std::vector<std::string> langs = languages.empty() ? std::vector<std::string>{"en"} : languages;
  for (const std::string& lang : langs) {
    auto l = purpose->Label.find(lang);
    if (l == purpose->Label.end() || isBlank(l->second)) {
      return base::Fail("purpose.label has no " + qt(lang) + " text, but the app declares that language");
    }
    if (!purpose->Revoke.empty()) {
      auto r = purpose->Revoke.find(lang);
      if (r == purpose->Revoke.end() || isBlank(r->second)) {
        return base::Fail("purpose.revoke has no " + qt(lang) + " text, but the app declares that language");
      }
    }
  }
  if (!purpose->Section.empty() && !Identifier(purpose->Section, 64, "_.-")) {
    return base::Fail("purpose.section " + qt(purpose->Section) + " must match " + std::string(kIDPattern));
  }
  return base::Ok();
}

std::string EngineEditorDir(const pluginwire::OfficeEngineSpec* office) {
  std::string_view dir = office == nullptr ? std::string_view() : base::TrimSpace(office->Editor);
  while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? std::string("editor") : std::string(dir);
}

namespace steps {

base::Status Views(Manifest& m, ValidateState& st) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < m.Views.size(); ++i) {
    pluginwire::View& v = m.Views[i];
    if (!Identifier(v.ID, 64, "_.-")) return Refuse(fmt::format("views[{}]: id {} must match {}", i, qt(v.ID), kIDPattern));
    if (has(ids, v.ID)) return Refuse("views: duplicate id " + qt(v.ID));
    ids.push_back(v.ID);
    if (v.Placement.empty()) v.Placement = "modal";
    static constexpr std::string_view kPlacements[] = {"modal", "page", "inspector", "home", "viewer", "setup"};
    if (std::find(std::begin(kPlacements), std::end(kPlacements), v.Placement) == std::end(kPlacements)) {
      return Refuse(fmt::format("views[{}]: placement {} must be modal, page, inspector, home, viewer or setup", i,
                                qt(v.Placement)));
    }
    if (v.Placement == "setup" && !v.UI.empty()) {
      return Refuse(fmt::format("views[{}] ({}): placement setup is a screen tavmo draws - leave ui out", i, v.ID));
    }
    if (v.Placement == "viewer" && v.UI.empty()) {
      return Refuse(fmt::format("views[{}] ({}): placement viewer is for the app's own interface - give it a ui file", i, v.ID));
    }
    if (!hasEn(v.Label)) return Refuse(fmt::format("views[{}]: label.en is required", i));
    if (auto st2 = ValidateApplies(v.Applies); !st2) return Refuse(fmt::format("views[{}]: {}", i, st2.error().message()));
    if (v.Placement == "viewer") {
      if (auto st2 = CheckViewerApplies(v.Applies); !st2) {
        return Refuse(fmt::format("views[{}] ({}): {}", i, v.ID, st2.error().message()));
      }
    }
    if (!v.Requires.empty() && !has(st.UserPermissionIDs, v.Requires)) {
      return Refuse(fmt::format("views[{}] ({}): requires {}, which is not declared in user_permissions", i, v.ID,
                                qt(v.Requires)));
    }
  }
  return base::Ok();
}

base::Status Actions(Manifest& m, ValidateState& st) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < m.Actions.size(); ++i) {
    pluginwire::Action& a = m.Actions[i];
    if (!Identifier(a.ID, 64, "_.-")) return Refuse(fmt::format("actions[{}]: id {} must match {}", i, qt(a.ID), kIDPattern));
    if (has(ids, a.ID)) return Refuse("actions: duplicate id " + qt(a.ID));
    ids.push_back(a.ID);
    if (!hasEn(a.Label)) return Refuse(fmt::format("actions[{}]: label.en is required", i));
    if (auto v = ValidateApplies(a.Applies); !v) return Refuse(fmt::format("actions[{}]: {}", i, v.error().message()));
    if (!a.View.empty() && !m.View(a.View)) return Refuse(fmt::format("actions[{}]: view {} is not declared in views", i, qt(a.View)));
    if (!a.Requires.empty() && !has(st.UserPermissionIDs, a.Requires)) {
      return Refuse(fmt::format("actions[{}] ({}): requires {}, which is not declared in user_permissions", i, a.ID,
                                qt(a.Requires)));
    }
    if (!a.MinRole.empty() && a.MinRole != "viewer" && a.MinRole != "editor" && a.MinRole != "owner") {
      return Refuse(fmt::format("actions[{}]: min_role {} must be viewer, editor or owner", i, qt(a.MinRole)));
    }
    pluginwire::Output& out = a.Output;
    if (out.Mode.empty()) out.Mode = "none";
    if (out.Mode == "folder") {
      return Refuse(fmt::format(
          "actions[{}]: output.mode \"folder\" is chosen per job; declare sibling with output.elsewhere instead", i));
    }
    if (out.Mode != "sibling" && out.Mode != "version" && out.Mode != "none") {
      return Refuse(fmt::format("actions[{}]: output.mode {} must be sibling, version or none", i, qt(out.Mode)));
    }
    if (out.Mode != "none" && !st.DeclaredHas("files:write")) {
      return Refuse(fmt::format("actions[{}]: output.mode {} needs the files:write permission", i, qt(out.Mode)));
    }
    if (out.Elsewhere && out.Mode != "sibling") {
      return Refuse(fmt::format("actions[{}]: output.elsewhere is for a NEW file (mode sibling), not {}", i, qt(out.Mode)));
    }
    if (!out.Dir.empty()) return Refuse(fmt::format("actions[{}]: output.dir is chosen per job, not declared", i));
    if (a.Applies.Writable && !st.DeclaredHas("files:write")) {
      return Refuse(fmt::format("actions[{}]: applies.writable needs the files:write permission", i));
    }
    if (out.Mode == "sibling" && out.Name.empty()) out.Name = "{stem}-" + a.ID + "{ext}";
  }
  return base::Ok();
}

base::Status EncryptedFolders(Manifest& m, ValidateState&) {
  if (!m.EncryptedFolders || !m.EncryptedFolders->Open) return base::Ok();
  if (!m.UI) return Refuse("encrypted_folders.open hands the plaintext to the app's interface only, and the manifest has no ui block");
  if (!hasViewerWithUI(m)) {
    return Refuse("encrypted_folders.open: an encrypted file opens only in a viewer, and no view is a viewer with a ui file");
  }
  if (!has(m.Perms, "files:read")) return Refuse("encrypted_folders.open needs the files:read permission");
  m.Perms.push_back("files:e2e-plaintext");
  return base::Ok();
}

// The office engine an app brings runs code on the server: always pinned,
// its editor's scripts and fonts read from the app's own interface bundle.
base::Status OfficeEngine(Manifest& m, ValidateState&) {
  for (const std::string& p : m.Permissions) {
    if (base::TrimSpace(p) == "office-engine") {
      return Refuse("permission " + qt(p) + " is derived from the engines.office block - leave it out of permissions");
    }
  }
  if (!m.Engines) return base::Ok();
  if (!m.Engines->Office) return Refuse("engines names no engine (the one an app may bring is office)");
  if (!m.UI) {
    return Refuse("engines.office reads the editor's scripts and fonts from the app's interface bundle, and the manifest "
                  "has no ui block");
  }
  pluginwire::OfficeEngineSpec& office = *m.Engines->Office;
  office.SHA256 = base::ToLower(base::TrimSpace(office.SHA256));
  const bool hex = office.SHA256.size() == 64 && std::all_of(office.SHA256.begin(), office.SHA256.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) {
    return Refuse("engines.office.sha256 must be engine.zip's SHA-256 (64 lower-case hex digits) - the engine runs code "
                  "on the server, so it is always pinned");
  }
  if (!UIPathOK(EngineEditorDir(&office))) {
    return Refuse("engines.office.editor " + qt(office.Editor) +
                  " must be a directory of the interface bundle (a relative path, forward slashes)");
  }
  m.Perms.push_back("office-engine");
  return base::Ok();
}

// A thumbnail is drawn of named kinds of file; each kind is a permission
// the administrator grants or refuses.
base::Status Thumbnails(Manifest& m, ValidateState&) {
  if (!m.Thumbnails) return base::Ok();
  const std::string prefix = "thumbnails: ";
  pluginwire::Applies& a = m.Thumbnails->Applies;
  if (auto st = ValidateApplies(a); !st) return Refuse(prefix + st.error().message());
  if (a.Kind != "file") {
    return Refuse(prefix + "a thumbnail is drawn of a file: applies.kind must be file, not " + qt(a.Kind));
  }
  if (a.Ext.empty() && a.Mime.empty()) {
    return Refuse(prefix + "name the kinds the app draws - give applies.ext or applies.mime (an app may not draw every file)");
  }
  if (a.Multi || a.Min != 0 || a.Max != 0 || !a.State.empty() || !a.NoState.empty() || !a.EngineExt.empty() ||
      a.Writable) {
    return Refuse(prefix + "the rule names kinds of file (ext, mime) and nothing else");
  }
  static const std::regex ext(R"(^[a-z0-9][a-z0-9_+-]{0,31}(\.[a-z0-9][a-z0-9_+-]{0,31}){0,2}$)");
  static const std::regex mime(R"(^[a-z0-9][a-z0-9.+-]{0,63}/([a-z0-9][a-z0-9.+-]{0,127}|\*)$)");
  for (const std::string& e : a.Ext) {
    if (!std::regex_match(e, ext)) return Refuse(prefix + "applies.ext " + qt(e) + " is not a file extension");
  }
  for (const std::string& t : a.Mime) {
    if (!std::regex_match(t, mime)) {
      return Refuse(prefix + "applies.mime " + qt(t) + " is not a media type (a family like image/* is; */* is not)");
    }
  }
  auto derive = [&](std::string p) {
    if (!has(m.Perms, p)) m.Perms.push_back(std::move(p));
  };
  for (const std::string& e : a.Ext) derive("thumbnail:." + e);
  for (const std::string& t : a.Mime) derive("thumbnail:" + t);
  return base::Ok();
}

base::Status CoEdit(Manifest& m, ValidateState&) {
  for (const std::string& p : m.Permissions) {
    if (base::TrimSpace(p) == "files:co-edit") {
      return Refuse("permission " + qt(p) + " is derived from the co_edit block - leave it out of permissions");
    }
  }
  if (!m.CoEdit || !m.CoEdit->Open) return base::Ok();
  if (!m.UI) return Refuse("co_edit.open is for an app's own interface, and the manifest has no ui block");
  if (!hasViewerWithUI(m)) {
    return Refuse("co_edit.open: a file is edited together where it opens, and no view is a viewer with a ui file");
  }
  if (!has(m.Perms, "files:read")) {
    return Refuse("co_edit.open needs the files:read permission - a member opens the document it edits");
  }
  m.Perms.push_back("files:co-edit");
  return base::Ok();
}

base::Status Routes(Manifest& m, ValidateState& st) {
  if (m.Routes.size() > 8) return Refuse(fmt::format("at most {} routes", 8));
  std::vector<std::string> ids;
  for (size_t i = 0; i < m.Routes.size(); ++i) {
    pluginwire::Route& r = m.Routes[i];
    if (!Identifier(r.ID, 64, "_.-")) return Refuse(fmt::format("routes[{}]: id {} must match {}", i, qt(r.ID), kIDPattern));
    if (has(ids, r.ID)) return Refuse("routes: duplicate id " + qt(r.ID));
    ids.push_back(r.ID);
    TRY(labelRule(m, r.Label, fmt::format("routes[{}] ({}) label", i, r.ID)));
    if (!r.DefaultPrefix.empty()) {
      auto p = shortlinkrule::CheckPrefix(r.DefaultPrefix, true, nullptr);
      if (!p) {
        return Refuse(fmt::format("routes[{}] ({}): default_prefix {}: one to three segments of a-z, 0-9 and -", i, r.ID,
                                  qt(r.DefaultPrefix)));
      }
      r.DefaultPrefix = *p;
    }
  }
  bool routesPerm = st.DeclaredHas("public_routes");
  if (!m.Routes.empty() && !routesPerm) return Refuse("routes need the public_routes permission");
  if (m.Routes.empty() && routesPerm) return Refuse("the public_routes permission without routes");

  if (m.LinkShortener) {
    if (!st.DeclaredHas("link_shortener")) return Refuse("link_shortener needs the link_shortener permission");
    if (!has(ids, m.LinkShortener->Route)) {
      return Refuse("link_shortener: route " + qt(m.LinkShortener->Route) + " is not declared in routes");
    }
    if (!m.LinkShortener->Requires.empty() && !has(st.UserPermissionIDs, m.LinkShortener->Requires)) {
      return Refuse("link_shortener: requires " + qt(m.LinkShortener->Requires) +
                    ", which is not declared in user_permissions");
    }
  } else if (st.DeclaredHas("link_shortener")) {
    return Refuse("the link_shortener permission without a link_shortener block");
  }

  if (m.Setup) {
    if (!m.Setup->View.empty()) {
      const pluginwire::View* v = m.View(m.Setup->View);
      if (!v) return Refuse("setup: view " + qt(m.Setup->View) + " is not declared in views");
      if (v->Placement != "setup") {
        return Refuse("setup: view " + qt(m.Setup->View) + " has placement " + qt(v->Placement) + ", not setup");
      }
    }
    if (m.Setup->Reset) TRY(labelRule(m, m.Setup->Reset->Warning, "setup.reset.warning"));
  }
  for (size_t i = 0; i < m.Views.size(); ++i) {
    const pluginwire::View& v = m.Views[i];
    if (v.Placement != "setup") continue;
    if (!m.Setup || m.Setup->View != v.ID) {
      return Refuse(fmt::format("views[{}] ({}): a setup view is the one setup.view names", i, v.ID));
    }
    if (!v.Requires.empty()) {
      return Refuse(fmt::format("views[{}] ({}): a setup view is an administrator's - leave requires out", i, v.ID));
    }
  }
  for (size_t i = 0; i < m.Actions.size(); ++i) {
    const pluginwire::View* v = m.Actions[i].View.empty() ? nullptr : m.View(m.Actions[i].View);
    if (v && v->Placement == "setup") {
      return Refuse(fmt::format("actions[{}] ({}): the setup view is opened by the setup wizard, not by an action", i,
                                m.Actions[i].ID));
    }
  }
  return base::Ok();
}

base::Status PublicPages(Manifest& m, ValidateState& st) {
  for (size_t i = 0; i < m.PublicPages.size(); ++i) {
    const pluginwire::PublicPage& p = m.PublicPages[i];
    if (!Identifier(p.ID, 64, "_.-")) {
      return Refuse(fmt::format("public_pages[{}]: id {} must match {}", i, qt(p.ID), kIDPattern));
    }
    if (!p.Pin.empty() && p.Pin != "none" && p.Pin != "optional" && p.Pin != "required") {
      return Refuse(fmt::format("public_pages[{}]: pin {} must be optional, required or none", i, qt(p.Pin)));
    }
    if (p.MaxTTLDays > 0 && p.MaxTTLDays < p.DefaultTTLDays) {
      return Refuse(fmt::format("public_pages[{}]: default_ttl_days exceeds max_ttl_days", i));
    }
  }
  if (!m.PublicPages.empty() && !st.DeclaredHas("public_pages")) return Refuse("public_pages need the public_pages permission");
  return base::Ok();
}

}  // namespace steps

const pluginwire::Action* Manifest::Action(std::string_view id) const {
  for (const auto& a : Actions) {
    if (a.ID == id) return &a;
  }
  return nullptr;
}

const pluginwire::View* Manifest::View(std::string_view id) const {
  for (const auto& v : Views) {
    if (v.ID == id) return &v;
  }
  return nullptr;
}

const pluginwire::Route* Manifest::Route(std::string_view id) const {
  for (const auto& r : Routes) {
    if (r.ID == id) return &r;
  }
  return nullptr;
}

bool Manifest::NeedsSetup() const { return Setup.has_value() || !Routes.empty(); }

base::Status CheckRouteExports(const Manifest& m, const ExportProbe& has_export) {
  std::vector<std::string> needed;
  if (!m.Routes.empty()) needed.push_back("route");
  if (m.LinkShortener) needed.push_back("shorten");
  for (const std::string& name : needed) {
    bool found = TRY(has_export(name));
    if (!found) {
      std::string msg = "the manifest needs a " + name + " export, but the module has none";
      return base::Fail(base::Error(msg).WithPayload(MissingExport{"refused", name, msg}));
    }
  }
  return base::Ok();
}

}  // namespace tavmo::appmanifest
