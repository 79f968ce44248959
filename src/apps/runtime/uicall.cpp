// An app interface's calls into its module (UICall) and the new document
// types apps offer the file manager (registry.h).
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/runtime/call_impl.h"
#include "apps/runtime/callerstorage.h"
#include "apps/runtime/guard.h"
#include "apps/runtime/registry.h"
#include "apps/runtime/runtime.h"
#include "apps/runtime/scope.h"
#include "base/defer.h"
#include "base/io.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/clientip/clientip.h"
#include "files/callerfs/callerfs.h"
#include "kit/pluginwire/codec.h"
#include "lib/http/content.h"
#include "lib/json/raw.h"
#include "signin/confine/confine.h"

namespace tavmo::runtime {

namespace {

constexpr std::string_view kUICallExport = "ui_call";

base::Error uiCallErr(std::string_view code, std::string message, std::string_view export_name = "") {
  return NewCallError(code, export_name, std::move(message)).Err();
}

}  // namespace

nlohmann::ordered_json ToJSON(const AppNewDocument& d) {
  nlohmann::ordered_json j;
  j["key"] = d.Key;
  j["plugin"] = d.Plugin;
  j["view"] = d.View;
  j["ext"] = d.Ext;
  j["label"] = d.Label;
  j["mime"] = d.Mime;
  j["template"] = d.Template;
  return j;
}

base::Result<ScopePtr> Registry::screenScope(const base::Context& ctx, const Installed& app, int64_t storage_id,
                                             const std::vector<std::string>& paths, const model::User* user,
                                             std::string_view locale) const {
  ScopeOptions so;
  so.App = app.Host();
  so.Locale = std::string(locale);
  if (user != nullptr) so.Actor = *user;
  std::optional<model::Storage> row;
  if (storage_id > 0) {
    if (!opts_.StorageResolver) return base::Fail("app-plugins: no storage resolver");
    auto drv = opts_.StorageResolver(storage_id);
    if (!drv) return base::Fail(base::Wrap(drv.error(), "storage"));
    auto st = opts_.Store->GetStorage(ctx, storage_id);
    if (!st) return base::Fail(base::Wrap(st.error(), "storage"));
    row = *st;
    so.StorageID = storage_id;
    so.Storage = DriverStorage(std::move(*drv));
  }
  ScopePtr scope = TRY(rt_->NewScope(std::move(so)));
  if (row) {
    scope->StorageName = row->Name;
    scope->ReadOnly = row->ReadOnly;
  }
  scope->Root = confine::CallerRoot(ctx);
  for (const std::string& p : paths) {
    std::string rel = p.starts_with('/') ? p.substr(1) : p;
    int64_t size = 0;
    std::string mime;
    if (scope->Storage()) {
      if (auto obj = scope->Storage()->Stat(ctx, rel)) {
        size = obj->Kind == storage::KindDir ? 0 : obj->Size;
        mime = obj->Mime;
      }
    }
    if (mime.empty()) mime = callerfs::MimeOf(rel);
    scope->AddInput(rel, size, mime);
  }
  return scope;
}

base::Result<std::string> Registry::UICall(const base::Context& ctx, std::string_view app_name, std::string_view view,
                                           int64_t storage_id, const std::vector<std::string>& paths,
                                           const model::User* user, std::string_view locale, std::string_view method_in,
                                           std::string_view params) const {
  auto found = ByName(app_name);
  if (!found) return base::Fail(uiCallErr(kUnsupported, "no such plugin"));
  const InstalledPtr app = *found;
  if (!app->HasModule()) return base::Fail(uiCallErr(kUnsupported, "this app is only an interface; it has no module to call"));
  CompiledPtr module = TRY(app->Running());
  const pluginwire::View* v = app->Manifest.View(view);
  if (v == nullptr || v->UI.empty()) return base::Fail(uiCallErr(kUnsupported, "no such interface"));
  bool exported = TRY(module->HasExport(ctx, kUICallExport));
  if (!exported) {
    return base::Fail(uiCallErr(
        kUnsupported, "the app's module has no ui_call export (built with a pluginkit older than the interface bridge)",
        kUICallExport));
  }
  const std::string method(base::TrimSpace(method_in));
  if (method.empty() || method.size() > kUICallMaxMethod) {
    return base::Fail(uiCallErr(kRefused, "method is 1-128 characters"));
  }
  auto place = TRY(EnterCall(*app->Host(), ctx));
  module = TRY(app->Running());
  ScopePtr scope = TRY(screenScope(ctx, *app, storage_id, paths, user, locale));
  base::Defer closing{[&] { scope->Close(); }};

  pluginwire::UICallInput in;
  in.ViewID = std::string(view);
  in.Method = method;
  if (!base::TrimSpace(params).empty()) {
    nlohmann::json p = nlohmann::json::parse(params, nullptr, false);
    if (p.is_discarded()) return base::Fail(uiCallErr(kRefused, "params are not JSON"));
    in.Params = std::move(p);
  }
  in.Context.Inputs = scope->Inputs();
  in.Context.Locale = std::string(locale);
  in.Context.Settings = PublicSettings(ctx, *app);
  in.Context.Engines = EnginesFor(ctx, *app);
  if (user != nullptr) in.Context.Actor = WireActor(ctx, app.get(), *user, clientip::FromContext(ctx));
  std::string answer = TRY(module->Call(WithScope(ctx, scope), kUICallExport, pluginwire::Encode(in)));
  if (answer.size() > kUICallMaxAnswer) {
    return base::Fail(uiCallErr(kPluginError, "the answer is larger than 4 MiB; hand the interface a file instead",
                                kUICallExport));
  }
  auto raw = json::ParseRaw(answer);
  auto out = pluginwire::Decode<pluginwire::UICallOutput>(answer, pluginwire::Mode::kLenient, kUICallMaxAnswer + 1);
  if (!raw || raw->kind != json::RawKind::kObject || !out) {
    return base::Fail(uiCallErr(kPluginError, "ui_call returned malformed JSON", kUICallExport));
  }
  if (!out->Error.empty()) {
    return base::Fail(uiCallErr(kPluginError, pluginwire::TextGet(out->Error, locale), kUICallExport));
  }
  const json::RawValue* result = raw->Find("result");
  if (result == nullptr) return std::string("null");
  return answer.substr(result->begin, result->end - result->begin);
}

// ---- new documents

std::optional<Registry::newDocFound> Registry::newDocByKey(std::string_view key) const {
  if (!key.starts_with("app:")) return std::nullopt;
  std::string_view rest = key.substr(4);
  const size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view name = rest.substr(0, colon), ext = rest.substr(colon + 1);
  if (name.empty() || ext.empty()) return std::nullopt;
  auto app = ByName(name);
  if (!app) return std::nullopt;
  for (const pluginwire::NewDocument& d : (*app)->Manifest.NewDocuments) {
    if (d.Ext == ext) return newDocFound{*app, &d};
  }
  return std::nullopt;
}

std::pair<AppNewDocument, bool> Registry::newDocOf(const Installed& app, const pluginwire::NewDocument& doc) const {
  if (app.State().Word != kStateRunning || !app.UI()) return {{}, false};
  if (!app.Grants.Has("ui-new:." + doc.Ext)) return {{}, false};
  const pluginwire::View* v = app.Manifest.View(doc.View);
  if (v == nullptr || v->Placement != "viewer" || v->UI.empty()) return {{}, false};
  std::string full = http::TypeByExtension("." + doc.Ext);
  std::string mime(base::TrimSpace(std::string_view(full).substr(0, full.find(';'))));
  if (mime.empty()) {
    for (const std::string& m : v->Applies.Mime) {
      if (!m.ends_with("/*")) {
        mime = m;
        break;
      }
    }
  }
  if (mime.empty()) mime = "application/octet-stream";
  AppNewDocument d;
  d.Key = "app:" + app.Row.Name + ":" + doc.Ext;
  d.Plugin = app.Row.Name;
  d.View = doc.View;
  d.Ext = doc.Ext;
  d.Label = doc.Label;
  d.Mime = std::move(mime);
  d.Template = !doc.Template.empty();
  return {std::move(d), true};
}

std::vector<AppNewDocument> Registry::NewDocuments() const {
  std::vector<AppNewDocument> out;
  for (const InstalledPtr& app : All()) {
    for (const pluginwire::NewDocument& d : app->Manifest.NewDocuments) {
      auto [doc, offered] = newDocOf(*app, d);
      if (offered) out.push_back(std::move(doc));
    }
  }
  return out;
}

std::pair<AppNewDocument, bool> Registry::NewDocument(std::string_view key) const {
  auto found = newDocByKey(key);
  if (!found) return {{}, false};
  return newDocOf(*found->app, *found->doc);
}

base::Result<std::string> Registry::NewDocumentBytes(const base::Context&, std::string_view key) const {
  auto found = newDocByKey(key);
  if (!found) return base::Fail(fmt::format("no such new document: {}", base::Quote(key)));
  if (!newDocOf(*found->app, *found->doc).second)
    return base::Fail(fmt::format("new document {} is not offered", base::Quote(key)));
  const std::string& path = found->doc->Template;
  if (path.empty()) return std::string();
  UIBundlePtr bundle = found->app->UI();
  if (!bundle) return base::Fail("the app's interface is not loaded");
  auto opened = bundle->Open(path);
  if (!opened) return base::Fail(base::Wrap(opened.error(), "template " + path));
  auto& [body, size] = *opened;
  base::Defer closing{[&] { (void)body->Close(); }};
  if (size > kNewDocMaxTemplate) return base::Fail(fmt::format("template {} is larger than 16 MiB", path));
  auto bytes = base::ReadAll(*body, static_cast<size_t>(kNewDocMaxTemplate));
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "template " + path));
  return std::move(*bytes);
}

}  // namespace tavmo::runtime
