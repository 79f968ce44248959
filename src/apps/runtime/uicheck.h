// What an app's interface means for its module: whether an app needs a
// module at all (and why, in words), and whether the interface a module
// describes is the one its manifest declares; and the interface's summary
// the administration shows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apps/runtime/uibundle.h"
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

// One external address of an interface: "live" (allowed as it is) or
// "mirror" (fetched at install and served from the bundle's own place).
struct UIExternalRow {
  std::string URL, As, Mode, SHA256;
  int64_t Bytes = 0;
  pluginwire::Text Reason;
  std::string Path;
};
// An interface's summary: the bundle (when one is at hand), the script
// exceptions and the external addresses.
struct UIInfo {
  std::string SHA256;
  int64_t Files = 0, Bytes = 0, Unpacked = 0;
  std::vector<std::string> CSP;
  std::vector<UIExternalRow> External;
};
// The JSON the administration shows (empty lists, sizes and texts left
// out where they may be).
nlohmann::ordered_json ToJSON(const UIInfo& info);

// The summary of the manifest's interface (none without a ui block), with
// the index's facts when one is given and the mirrored files' sizes by
// their digests.
std::optional<UIInfo> UIInfoOf(const appmanifest::Manifest* m, const UIIndex* idx,
                               const std::map<std::string, int64_t, std::less<>>& sizes);
// The summary of an install being reviewed: without a staged bundle
// neither index nor sizes; a pinned stage gives only its digest.
std::optional<UIInfo> StagedUIInfo(const StagedUI* staged, const appmanifest::Manifest& m);

}  // namespace tavmo::runtime
