// The manifest's interface rules: the ui block (script exceptions,
// switches, external addresses, the views that open a page), the new
// documents an interface makes and the applies rule of viewer views, and
// the interface permissions they derive.
#include <algorithm>
#include <set>

#include "base/strings.h"
#include "content/appmanifest/applies.h"
#include "content/appmanifest/extras.h"
#include "content/appmanifest/manifest.h"
#include "content/appmanifest/steps_impl.h"
#include "lib/http/content.h"

namespace tavmo::appmanifest {
namespace {

using steps::Refuse;

constexpr size_t kMaxExternals = 32;
constexpr size_t kMaxNewDocuments = 8;

bool uiBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool uiHex64(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A page of the bundle that a frame opens: .html or .htm in any case.
bool uiPageIsHTML(std::string_view page) {
  size_t slash = page.rfind('/');
  std::string_view last = slash == std::string_view::npos ? page : page.substr(slash + 1);
  size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::ToLower(last.substr(dot));
  return ext == ".html" || ext == ".htm";
}

// Appends p to perms unless it is there.
void derive(std::vector<Permission>& perms, Permission p) {
  if (std::find(perms.begin(), perms.end(), p) == perms.end()) perms.push_back(std::move(p));
}

// The media type a standard table gives the extension, without its
// parameters; empty when it has none.
std::string newDocumentType(std::string_view ext) {
  std::string t = http::TypeByExtension("." + std::string(ext));
  return std::string(base::TrimSpace(std::string_view(t).substr(0, t.find(';'))));
}

base::Status checkExternals(Manifest& m, std::vector<Permission>& derived) {
  std::vector<pluginwire::UIExternal>& ext = m.UI->External;
  if (ext.size() > kMaxExternals) return Refuse(fmt::format("ui.external: at most {} addresses", kMaxExternals));
  std::set<std::string, std::less<>> seen;
  for (size_t k = 0; k < ext.size(); ++k) {
    pluginwire::UIExternal& x = ext[k];
    x.URL = std::string(base::TrimSpace(x.URL));
    x.As = base::ToLower(base::TrimSpace(x.As));
    x.SHA256 = base::ToLower(base::TrimSpace(x.SHA256));
    if (x.As == "script") {
      return Refuse(fmt::format(
          "ui.external[{}]: a script is never loaded from outside the package - the package's sha256 is what the "
          "administrator approved, and a script from anywhere else would make it mean nothing. Put the script in the "
          "bundle",
          k));
    }
    if (x.As == "connect") {
      return Refuse(fmt::format(
          "ui.external[{}]: an interface does not talk to the network. Ask your module (engine.call) for the data; the "
          "module's http:<host> permission is approved by the administrator and every request goes through the server",
          k));
    }
    if (x.As != "style" && x.As != "font" && x.As != "img" && x.As != "media") {
      return Refuse(fmt::format("ui.external[{}]: as {} must be style, font, img or media", k, base::Quote(x.As)));
    }
    if (!x.SHA256.empty() && !uiHex64(x.SHA256)) {
      return Refuse(fmt::format("ui.external[{}]: sha256 must be 64 hex characters", k));
    }
    if (auto st = CheckExternalURL(x.URL, !x.SHA256.empty()); !st) {
      return Refuse(fmt::format("ui.external[{}]: {}", k, st.error().message()));
    }
    if (!seen.insert(x.URL).second) return Refuse("ui.external: " + base::Quote(x.URL) + " is named twice");
    for (const std::string& lang : m.Languages) {
      auto r = x.Reason.find(lang);
      if (r == x.Reason.end() || uiBlank(r->second)) {
        return Refuse(fmt::format(
            "ui.external[{}] ({}) has no {} reason, but the app declares that language - the administrator reads it "
            "before allowing the address",
            k, x.URL, base::Quote(lang)));
      }
    }
    if (x.SHA256.empty()) {
      Permission p = "ui-net:" + x.As + ":" + x.URL;
      m.UIReasons[p] = x.Reason;
      derive(derived, std::move(p));
    }
  }
  return base::Ok();
}

base::Status checkPages(Manifest& m, std::vector<Permission>& derived) {
  bool any = false;
  for (size_t i = 0; i < m.Views.size(); ++i) {
    const pluginwire::View& v = m.Views[i];
    if (v.UI.empty()) continue;
    any = true;
    if (!UIPathOK(v.UI)) {
      return Refuse(fmt::format("views[{}] ({}): ui {} is not a relative path inside the bundle", i, v.ID,
                                base::Quote(v.UI)));
    }
    if (!uiPageIsHTML(v.UI)) {
      return Refuse(fmt::format("views[{}] ({}): ui {} must be an .html file", i, v.ID, base::Quote(v.UI)));
    }
    if (v.Placement == "viewer") {
      for (const std::string& e : v.Applies.Ext) derive(derived, "ui-viewer:." + e);
      for (const std::string& t : v.Applies.Mime) derive(derived, "ui-viewer:" + t);
    }
  }
  if (!any) return Refuse("the ui block is opened by no view - give a view `ui: \"index.html\"`");
  return base::Ok();
}

}  // namespace

base::Status CheckViewerApplies(const pluginwire::Applies& a) {
  if (a.Kind != "file") return base::Fail("a viewer opens files: applies.kind must be file, not " + base::Quote(a.Kind));
  if (a.Ext.empty() && a.Mime.empty()) {
    return base::Fail(
        "a viewer names the files it opens: give applies.ext or applies.mime (a viewer with no rule would open every "
        "file)");
  }
  if (!a.EngineExt.empty()) return base::Fail("a viewer opens the kinds it names: applies.engine_ext is for actions");
  for (const std::string& e : a.Ext) {
    if (!KindOK("." + e)) return base::Fail("applies.ext " + base::Quote(e) + " is not a file extension");
  }
  for (const std::string& t : a.Mime) {
    if (!KindOK(t)) {
      return base::Fail("applies.mime " + base::Quote(t) + " is not a media type (a family like image/* is; */* is not)");
    }
  }
  return base::Ok();
}

base::Result<std::vector<Permission>> CheckNewDocuments(Manifest& m) {
  std::vector<Permission> out;
  if (m.NewDocuments.empty()) return out;
  if (!m.UI) return Refuse("new_documents open in the app's interface, and the manifest has no ui block");
  if (m.NewDocuments.size() > kMaxNewDocuments) return Refuse(fmt::format("new_documents: at most {}", kMaxNewDocuments));
  if (std::find(m.Perms.begin(), m.Perms.end(), "files:write") == m.Perms.end()) {
    return Refuse("new_documents need the files:write permission - a new document is saved by the app");
  }
  std::set<std::string, std::less<>> seen;
  for (size_t i = 0; i < m.NewDocuments.size(); ++i) {
    pluginwire::NewDocument& d = m.NewDocuments[i];
    d.Ext = std::string(base::TrimSpace(d.Ext));
    d.View = std::string(base::TrimSpace(d.View));
    d.Template = std::string(base::TrimSpace(d.Template));
    if (!ExtensionOK(d.Ext)) {
      return Refuse(fmt::format("new_documents[{}]: ext {} is a lower-case file extension without the dot", i,
                                base::Quote(d.Ext)));
    }
    if (!seen.insert(d.Ext).second) return Refuse(fmt::format("new_documents: .{} is named twice", d.Ext));
    auto en = d.Label.find("en");
    if (en == d.Label.end() || uiBlank(en->second)) {
      return Refuse(fmt::format("new_documents[{}] (.{}): label.en is required", i, d.Ext));
    }
    for (const std::string& lang : m.Languages) {
      auto l = d.Label.find(lang);
      if (l == d.Label.end() || uiBlank(l->second)) {
        return Refuse(fmt::format("new_documents[{}] (.{}) has no {} label, but the app declares that language", i, d.Ext,
                                  base::Quote(lang)));
      }
    }
    const pluginwire::View* v = m.View(d.View);
    if (v == nullptr || v->Placement != "viewer" || v->UI.empty()) {
      return Refuse(fmt::format(
          "new_documents[{}] (.{}): view {} is not one of the app's viewer views - a new document opens in one", i, d.Ext,
          base::Quote(d.View)));
    }
    Item file{"file", d.Ext, newDocumentType(d.Ext), {}};
    if (!Matches({file}, v->Applies)) {
      return Refuse(fmt::format("new_documents[{}] (.{}): view {} does not open .{} files", i, d.Ext,
                                base::Quote(d.View), d.Ext));
    }
    if (!d.Template.empty() && !UIPathOK(d.Template)) {
      return Refuse(fmt::format("new_documents[{}] (.{}): template {} is not a relative path inside the bundle", i,
                                d.Ext, base::Quote(d.Template)));
    }
    out.push_back("ui-new:." + d.Ext);
  }
  return out;
}

std::map<std::string, pluginwire::View, std::less<>> Manifest::UIViews() const {
  std::map<std::string, pluginwire::View, std::less<>> out;
  for (const pluginwire::View& v : Views) {
    if (!v.UI.empty()) out.emplace(v.ID, v);
  }
  return out;
}

namespace steps {

base::Status UI(Manifest& m, ValidateState&) {
  m.UIReasons.clear();
  if (!m.UI) {
    if (!m.NewDocuments.empty()) {
      return Refuse("new_documents open in the app's interface, and the manifest has no ui block");
    }
    for (size_t i = 0; i < m.Views.size(); ++i) {
      const pluginwire::View& v = m.Views[i];
      if (!v.UI.empty()) {
        return Refuse(fmt::format("views[{}] ({}) opens {}, but the manifest has no ui block", i, v.ID,
                                  base::Quote(v.UI)));
      }
    }
    return base::Ok();
  }
  pluginwire::UISpec& ui = *m.UI;
  ui.Bundle.SHA256 = base::ToLower(base::TrimSpace(ui.Bundle.SHA256));
  if (!ui.Bundle.SHA256.empty() && !uiHex64(ui.Bundle.SHA256)) {
    return Refuse("ui.bundle.sha256 must be 64 hex characters");
  }
  std::vector<Permission> derived{"ui"};
  for (size_t i = 0; i < ui.CSP.size(); ++i) {
    ui.CSP[i] = std::string(base::TrimSpace(ui.CSP[i]));
    if (ui.CSP[i] == "unsafe-eval") {
      derive(derived, "ui:eval");
    } else if (ui.CSP[i] == "wasm-unsafe-eval") {
      derive(derived, "ui:wasm-eval");
    } else {
      return Refuse(fmt::format(
          "ui.csp[{}] {}: the exceptions an interface may ask for are \"unsafe-eval\" and \"wasm-unsafe-eval\"", i,
          base::Quote(ui.CSP[i])));
    }
  }
  if (ui.PackageFetch) derive(derived, "ui:package-fetch");
  if (ui.Download) derive(derived, "ui:download");
  if (ui.FramePackage) derive(derived, "ui:frame-package");
  if (ui.ConnectBlob) derive(derived, "ui:connect-blob");
  if (ui.Print) derive(derived, "ui:print");
  TRY(CheckUIExtras(ui));
  TRY(checkExternals(m, derived));
  TRY(checkPages(m, derived));
  std::vector<Permission> docs = TRY(CheckNewDocuments(m));
  for (Permission& p : docs) derive(derived, std::move(p));
  for (Permission& p : derived) derive(m.Perms, std::move(p));
  return base::Ok();
}

}  // namespace steps

}  // namespace tavmo::appmanifest
