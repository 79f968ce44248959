// An app's view on a person's files (jobs.h).
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/appsurface/appsurface.h"
#include "apps/runtime/callerstorage.h"
#include "apps/runtime/guard.h"
#include "apps/runtime/jobs.h"
#include "apps/runtime/registry.h"
#include "apps/runtime/runtime.h"
#include "apps/runtime/scope.h"
#include "apps/runtime/surfaces.h"
#include "base/defer.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "files/callerfs/callerfs.h"
#include "kit/pluginwire/codec.h"
#include "signin/principal/principal.h"

namespace tavmo::runtime {

namespace {

constexpr std::string_view kViewExport = "view_event";

base::Error viewErr(std::string_view code, std::string message) {
  return CallError{std::string(code), std::string(kViewExport), std::move(message), std::nullopt}.Err();
}

bool offersElsewhere(const appmanifest::Manifest& m) {
  return std::any_of(m.Actions.begin(), m.Actions.end(), [](const pluginwire::Action& a) { return a.Output.Elsewhere; });
}

}  // namespace

base::Result<pluginwire::Surface> Jobs::ViewEvent(const base::Context& ctx, const ViewCall& call) const {
  std::optional<InstalledPtr> found = opt_.Apps ? opt_.Apps->ByName(call.App) : std::nullopt;
  if (!found) return base::Fail(viewErr(kUnsupported, "no such plugin"));
  const InstalledPtr app = *found;
  const appmanifest::Manifest& m = app->Manifest;
  if (m.View(call.View) == nullptr) return base::Fail(viewErr(kUnsupported, "no such view"));
  auto running = app->Running();
  if (!running) return base::Fail(viewErr(kUnsupported, "plugin is not running: " + running.error().message()));
  CompiledPtr module = *running;
  // A place in the app's call gate for the whole call; "busy" when none
  // frees up in time.
  auto place = TRY(EnterCall(*app->Host(), ctx));

  ScopeOptions so;
  so.App = app->Host();
  so.Locale = call.Locale;
  std::optional<model::Storage> st;
  if (call.StorageID > 0 && opt_.Store) {
    auto row = opt_.Store->GetStorage(ctx, call.StorageID);
    if (!row) return base::Fail(base::Wrap(row.error(), "storage"));
    st = *row;
    so.StorageID = st->ID;
    if (call.User != nullptr && call.User->ID > 0) {
      auto who = std::make_shared<principal::Principal>(*call.User, opt_.Files.ACL, base::Duration::zero());
      so.Storage = CallerStorage(opt_.Files, std::move(who), st->Name, ctx);
    }
  }
  if (call.User != nullptr) so.Actor = *call.User;
  ScopePtr scope = TRY(opt_.Apps->Runtime()->NewScope(std::move(so)));
  base::Defer closing{[&] { scope->Close(); }};
  if (st) {
    scope->StorageName = st->Name;
    scope->ReadOnly = st->ReadOnly;
  }
  for (const std::string& rel : call.Paths) {
    if (!scope->Storage()) return base::Fail(base::Errorf("{}: no one to read it as", rel));
    auto obj = scope->Storage()->Stat(ctx, rel);
    if (!obj) return base::Fail(base::Wrap(obj.error(), rel));
    const bool dir = obj->Kind == storage::KindDir;
    scope->AddInput(rel, dir ? 0 : obj->Size, obj->Mime.empty() ? callerfs::MimeOf(rel) : obj->Mime);
  }

  pluginwire::ViewEventInput in = call.In;
  in.ViewID = call.View;
  in.Context = pluginwire::CallContext{};
  in.Context.Inputs = scope->Inputs();
  in.Context.Locale = call.Locale;
  in.Context.Settings = opt_.Apps->PublicSettings(ctx, *app);
  in.Context.Engines = opt_.Apps->Engines(ctx);
  if (call.User != nullptr) {
    in.Context.Actor = opt_.Apps->WireActor(ctx, app.get(), *call.User, call.IP);
    if (offersElsewhere(m)) in.Context.Home = opt_.Apps->HomeOf(*call.User);
  }
  auto answer = TRY(module->Call(WithScope(ctx, scope), kViewExport, pluginwire::Encode(in)));
  auto surface = pluginwire::Decode<pluginwire::Surface>(answer, pluginwire::Mode::kLenient);
  if (!surface) return base::Fail(viewErr(kPluginError, "view_event returned malformed JSON"));
  TRY(CheckOpen(m, &*surface, kViewExport));
  appsurface::SanitizeSurface(&*surface);
  return std::move(*surface);
}

}  // namespace tavmo::runtime
