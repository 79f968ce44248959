// The confinement package behind the file manager's confinement hooks.
#include "signin/confine/confine.h"
#include "httpapi/handlers/fm/manager.h"

namespace tavmo::handlers::fm {

std::optional<ConfineRoot> confineRootOf(const base::Context& ctx) {
  auto root = confine::CallerRoot(ctx);
  if (!root) return std::nullopt;
  return ConfineRoot{root->Adapter, root->Rel, root->Nothing};
}

base::Result<std::string> confineBodyFor(const ConfineRoot& root, std::string_view body) {
  if (body.size() > confine::kMaxBody) return base::Fail(confine::ErrBodyTooLarge);
  return confine::confineBody(confine::Root{root.Adapter, root.Rel, root.Nothing}, body);
}

}  // namespace tavmo::handlers::fm
