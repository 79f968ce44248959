// The confinement package behind the file handlers' confinement hooks
// (filekit/confine_root.h), installed by the file manager at registration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpapi/handlers/filekit/confine_root.h"

namespace tavmo::handlers::fm {

// The file manager names the shared file kit's guards and roots as its own.
using namespace ::tavmo::handlers::filekit;

// The confinement package's root of the caller (a Nothing root kept: one
// that nothing lies within) and its JSON body rewriter, as the guards'
// hooks take them.
std::optional<ConfineRoot> confineRootOf(const base::Context& ctx);
base::Result<std::string> confineBodyFor(const ConfineRoot& root, std::string_view body);

}  // namespace tavmo::handlers::fm
