#include "apps/runtime/surfaces.h"

#include <string>

#include "apps/runtime/runtime.h"

namespace tavmo::runtime {

base::Status CheckOpen(const appmanifest::Manifest& m, const pluginwire::Surface* surface,
                       std::string_view export_name) {
  if (surface == nullptr || !surface->Open) return {};
  const pluginwire::OpenRequest& open = *surface->Open;
  auto refuse = [&](std::string message) {
    return base::Fail(CallError{std::string(kPluginError), std::string(export_name), std::move(message), {}}.Err());
  };
  if (!open.Action.empty()) {
    if (!open.View.empty()) return refuse("open names both an action and a view");
    if (m.Action(open.Action) == nullptr) return refuse("open names an action this app does not have: " + open.Action);
    return {};
  }
  if (!open.View.empty() && m.View(open.View) == nullptr)
    return refuse("open names a view this app does not have: " + open.View);
  return {};
}

}  // namespace tavmo::runtime
