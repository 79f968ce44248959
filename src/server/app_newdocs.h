// The new document types installed apps offer, as the file manager's
// "new file" action and the capabilities list read them: the registry's
// offered types as new-document types of the group "app", and their
// templates as blanks.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "apps/runtime/registry.h"
#include "base/context.h"
#include "content/newdoc/newdoc.h"
#include "httpapi/handlers/fm/upload_kit.h"

namespace tavmo::server {

// An offered type of the registry in the file manager's terms.
newdoc::Type AppDocType(const runtime::AppNewDocument& d);
// The file manager's view of the registry's types.
std::shared_ptr<handlers::fm::AppDocRegistry> NewAppDocs(std::shared_ptr<runtime::Registry> apps);
// Every offered type, for the capabilities list.
std::function<std::vector<newdoc::Type>(const base::Context&)> AppDocTypes(std::shared_ptr<runtime::Registry> apps);

}  // namespace tavmo::server
