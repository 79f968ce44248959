// What an app's interface means for its module: whether an app needs a
// module at all (and why, in words), and whether the interface a module
// describes is the one its manifest declares.
#pragma once

#include <string>

#include "base/error.h"
#include "content/appmanifest/manifest.h"
#include "kit/pluginwire/manifest.h"

namespace tavmo::runtime {

// Whether the app needs a WebAssembly module: every app but a language
// pack and an interface-only app.
bool NeedsModule(const appmanifest::Manifest& m);
// Why an app still needs a module, in words.
std::string ModuleOnlyReason(const appmanifest::Manifest& m);

// The first difference between the interface the module describes and
// the manifest's; signed_only: the instance runs signed apps only, so a
// module that describes no interface is refused too.
base::Status CheckDescribedUI(const appmanifest::Manifest& installed, const pluginwire::Manifest& described,
                              bool signed_only);

}  // namespace tavmo::runtime
