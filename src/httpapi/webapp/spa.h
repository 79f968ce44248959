// Serving of the embedded web application: the single-page application
// (tree "admin") at /admin/, /drive/ and /files/edit, and the embeddable
// component (tree "web") at /embed.js, /embed.css, /embed/ and its chunks.
//
// Decides which paths fall back to the start page and which answer 404,
// sets content types and caching, and rewrites the start page and the
// manifest once for a base path. Everything is fixed when the routes are
// registered; the handlers keep no per-request state.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "lib/http/router.h"
#include "httpapi/webapp/brander.h"
#include "httpapi/webapp/tree.h"

namespace tavmo::webapp {

// The start page and manifest rewritten for the base path.
struct ShellDocs {
  std::optional<std::string> index;
  std::optional<std::string> manifest;
};

// None for an empty base path or without the view.
std::shared_ptr<const ShellDocs> NewShellDocs(const SubTree* view, std::string_view base_path,
                                              const base::Logger& log = base::DefaultLogger());
// The start page with /admin/ references and a base tag for base_path.
std::string ShellIndex(std::string_view page, std::string_view base_path);

// Content type by extension, or empty.
std::string ContentTypeForName(std::string_view name);
// Whether a missing file of this name answers 404 instead of the start page.
bool HasAssetExt(std::string_view name);
// The release of a version text: trimmed, one leading "v" removed; empty
// for development and snapshot builds.
std::string ReleaseVersion(std::string_view version);
// The catalogue context document stamped with the release.
std::string StampCatalogueContext(std::string_view doc, std::string_view release);

// Outside origins the start page of one request may load scripts from
// (the document server's editor, when it runs in the page itself).
using ScriptSources = std::function<std::vector<std::string>(const http::Request&)>;

// The start page with each of origins (http or https origins, anything
// else left out) added to the script-src of its policy tag.
std::string WithScriptSources(std::string_view page, const std::vector<std::string>& origins);

// Registers the application's routes; the last registration on the root
// router. brand and scripts may be null.
void WireStatic(http::Router& r, const std::shared_ptr<const Tree>& tree, const std::string& base_path,
                std::shared_ptr<const ShellBrander> brand, ScriptSources scripts = nullptr);

}  // namespace tavmo::webapp
