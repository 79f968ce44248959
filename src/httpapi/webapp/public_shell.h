// The pages of public links (share and file-request links): the web
// application's start page wrapped in the tenant's "page.shell" template,
// with a fresh script nonce per answer and a strict script policy. When
// anything does not fit, the branded start page is served as built.
//
// The handler is made once with the router; answers share no state.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "lib/http/handler.h"
#include "httpapi/webapp/brander.h"
#include "httpapi/webapp/tree.h"

#include <nlohmann/json_fwd.hpp>

namespace tavmo::webapp {

inline constexpr std::string_view kAppHeadMarker = "<!--tavmo:app-head-->";
inline constexpr std::string_view kAppMarker = "<!--tavmo:app-->";

// Whom a template is rendered for.
struct TemplateTarget {
  int64_t TenantID = 0;
  std::string Host;
  bool ByHost = false;
  std::string Lang;
  bool SelfContained = false;
};

// The public link page a share or file-request handler is serving.
struct ShellPage {
  TemplateTarget Target;
  std::string Kind;
};
base::Context WithShellPage(const base::Context& ctx, ShellPage page);
std::optional<ShellPage> ShellPageFrom(const base::Context& ctx);

// Renders the operator's page templates.
class PageRenderer {
 public:
  virtual ~PageRenderer() = default;
  // Variables whose values are objects {"raw": text} are output unescaped.
  virtual base::Result<std::string> Page(const base::Context& ctx, const TemplateTarget& target, std::string_view name,
                                         const nlohmann::json& vars) = 0;
  // An operator's slot text ("slot.<kind>.<name>") around the public pages;
  // none when the operator set none (the built-in pages have no slots).
  virtual std::optional<std::string> Slot(const base::Context& ctx, const TemplateTarget& target,
                                          std::string_view name, const nlohmann::json& vars) {
    return std::nullopt;
  }
  // Rises each time the renderer drops its cached templates; pages drawn
  // under an older generation are drawn again. 0 for fixed templates.
  virtual uint64_t Generation() const { return 0; }
};

// 18 random bytes, unpadded standard Base64.
std::string ShellNonce();
std::string ShellCSP(std::string_view nonce);
// The start page inside the rendered "page.shell"; none when it does not fit.
std::optional<std::string> TemplatedShell(PageRenderer* renderer, std::string_view page, const http::Request& r,
                                          const base::Logger& log = base::DefaultLogger());

// None without an "admin" folder.
http::Handler PublicShellHandler(const std::shared_ptr<const Tree>& tree, const std::string& base_path,
                                 std::shared_ptr<const ShellBrander> brand, std::shared_ptr<PageRenderer> renderer);

}  // namespace tavmo::webapp
