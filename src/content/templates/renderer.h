// The renderer of mails and public pages: a catalogue key, a target and the
// caller's data become a finished mail (subject, HTML, text) or page. The
// overrides administrators stored for their tenant or for the instance take
// part; global variables (language, direction, brand, theme, product, site)
// are added; an edited template that fails is logged, recorded once per
// revision on its row, and the built-in template is used instead.
//
// Built-in templates run in process. A render in which any stored override
// takes part runs in the sandboxed engine (the Sandbox interface); its page
// outputs are cached for 60 seconds, at most 256 of them and 32 MiB in all.
//
// One Renderer is shared by every request task; a default-constructed one
// renders the built-in templates without brand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "content/mailer/mailer.h"
#include "catalogue/model/apps.h"
#include "lib/tmpl/tmpl.h"

namespace tavmo::db {
class Store;
}

namespace tavmo::templates {

// A key outside the catalogue, or one of another kind.
inline const base::Sentinel kErrNoTemplate{"there is no template with that name"};
// A draft part over kMaxPartBytes.
inline const base::Sentinel kErrTooLarge{"a template may be at most 128 KiB"};
// A page draft without an element that the page's own script uses.
inline const base::Sentinel kErrHooksMissing{"the page's own script needs something the template took out"};
// The sandboxed engine's refusals.
inline const base::Sentinel kErrSandboxTooLarge{"the template is larger than the sandbox accepts"};
inline const base::Sentinel kErrTooSlow{"the template took longer than a render may"};
inline const base::Sentinel kErrStopped{
    "the template engine stopped: the template used more memory than a render may, or the engine failed on it"};

// The most one part of an edited template may hold.
inline constexpr size_t kMaxPartBytes = 131072;

// For whom a render is made.
struct Target {
  int64_t TenantID = 0;
  std::string Host;
  bool ByHost = false;  // find the tenant from Host
  std::string Lang;
  bool SelfContained = false;  // the page must not refer to outside images
};

// What the brand hook gives.
struct Brand {
  std::string Name;
  std::string LogoURL;
  std::string FooterText;
  bool HidePoweredBy = false;
  std::string Accent;
  std::string AccentHover;
  std::string OnAccent;
  std::string ThemeCSS;  // trusted style mark-up for pages
  std::string SiteURL;
};

struct Mail {
  std::string Subject;
  std::string HTML;
  std::string Text;
};

// An unsaved edit.
struct Draft {
  std::string Subject;
  std::string Body;
  std::string Text;
};

// A render for the editor: what the sanitiser removed (in its words) and
// the elements the page's own script needs that the output lacks. HTML is
// sanitised, yet it is an administrator's draft: a page that shows it must
// do so in a sandboxed frame (an iframe with the sandbox attribute, without
// allow-scripts or allow-same-origin), never inline in its own document.
struct Preview {
  std::string Subject;
  std::string HTML;
  std::string Text;
  std::vector<std::string> Removed;
  std::vector<std::string> Missing;
};
// "subject", "text", "removed" and "missing" are left out when empty.
nlohmann::json ToJSON(const Preview& p);

using BrandHook = std::function<Brand(const base::Context&, const Target&)>;
using TenantForHostHook = std::function<int64_t(const base::Context&, std::string_view host)>;

// One run of the sandboxed engine. Data holds no safe values: the dotted
// paths of trusted mark-up are listed in Safe.
struct SandboxRequest {
  bool Text = false;
  bool Strict = false;
  std::string Name, Src;
  std::string LayoutName, Layout;  // both empty without a layout
  tmpl::Value Data;
  std::vector<std::string> Safe;
  std::map<std::string, std::string, std::less<>> Partials;  // by name; the renderer passes none
  tmpl::Host* Host = nullptr;
};

// The sandboxed template engine: at most a few runs at once in the process,
// each in an instance of its own with a time limit.
class Sandbox {
 public:
  virtual ~Sandbox() = default;
  // The rendered output; a template's own error names the template and line.
  virtual base::Result<std::string> Render(const base::Context& ctx, const SandboxRequest& req,
                                           std::chrono::milliseconds limit) = 0;
};

// What Send needs of the mailer.
class MessageSender {
 public:
  virtual ~MessageSender() = default;
  virtual base::Status SendMessage(const base::Context& ctx, std::string_view to, const mailer::Message& m) = 0;
};

class Renderer {
 public:
  // Without a sandbox given, edited templates render in the engine the
  // executable carries (sandbox.h).
  Renderer();
  Renderer(std::shared_ptr<db::Store> store, bool multi_tenant, std::shared_ptr<Sandbox> sandbox = nullptr,
           base::Logger log = base::DefaultLogger());
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Key of kind "mail".
  base::Result<templates::Mail> Mail(const base::Context& ctx, const Target& target, std::string_view key,
                                     const tmpl::Object& data);
  // Key of kind "page" or "shell".
  base::Result<std::string> Page(const base::Context& ctx, const Target& target, std::string_view key,
                                 const tmpl::Object& data);
  // The trimmed text of an edited slot; empty for anything else or on failure.
  std::string Slot(const base::Context& ctx, const Target& target, std::string_view key, const tmpl::Object& data);

  // The template as it renders for the target (no draft), or with the
  // draft in place of the stored texts; a layout is shown around its
  // preview host. Strict, never cached, never falling back: a failure is
  // the template's error. Runs in the sandbox.
  base::Result<templates::Preview> Preview(const base::Context& ctx, const Target& target, std::string_view key,
                                           const Draft* draft);
  // Previews the draft and refuses it (kErrHooksMissing, the preview kept)
  // when a page lost an element its own script needs. An error means the
  // draft must not be stored.
  base::Result<templates::Preview> Validate(const base::Context& ctx, const Target& target, std::string_view key,
                                            const Draft& draft, templates::Preview* refused = nullptr);

  // Installs both hooks at once (either may be empty).
  void SetBrand(BrandHook brand, TenantForHostHook tenant_for_host);
  // Drops every cached page and advances the generation.
  void Forget();
  uint64_t Generation() const { return gen_.load(); }
  // The tenant whose overrides apply to the target, or 0.
  int64_t Scope(const base::Context& ctx, const Target& target);

  // Figures of the page cache, for tests and the administration.
  size_t CachedPages() const;
  size_t CachedBytes() const;

  // The output cache's caps.
  static constexpr size_t kCacheEntries = 256;
  static constexpr size_t kCacheBytes = size_t{32} << 20;

  // Assembled pieces of one render (exposed for the preview code).
  struct Piece {
    std::string key, src;
    std::optional<int64_t> row_id;  // the stored row it came from
    int64_t row_tenant = 0, row_revision = 0;
    std::string row_key;
    bool overridden() const { return row_id.has_value(); }
  };
  struct Parts {
    Piece body, subject, text;
    std::optional<Piece> layout;
    bool overridden() const {
      return body.overridden() || subject.overridden() || text.overridden() || (layout && layout->overridden());
    }
  };

 private:
  struct CacheEntry {
    std::string out;
    std::chrono::steady_clock::time_point exp;
  };

  Parts assemble(const base::Context& ctx, std::string_view key, int64_t scope, bool overrides);
  std::optional<model::Template> override(const base::Context& ctx, std::string_view key, int64_t scope);
  base::Result<templates::Mail> mail(const base::Context& ctx, const Target& target, const Parts& p,
                                     const tmpl::Object& data, std::string_view key, bool strict,
                                     std::vector<std::string>* removed = nullptr);
  base::Result<std::string> page(const base::Context& ctx, const Target& target, const Parts& p,
                                 const tmpl::Object& data, std::string_view key, bool strict,
                                 std::vector<std::string>* removed = nullptr);
  base::Result<std::string> run(const base::Context& ctx, bool sandboxed, bool text, bool strict,
                                const std::string& lang, const Piece& body, const Piece* layout,
                                const tmpl::Object& data, std::chrono::milliseconds limit);
  tmpl::Object globals(const base::Context& ctx, const Target& target, std::string_view key,
                       const tmpl::Object& data);
  void noteFailure(const Parts& p, const base::Error& err);
  std::optional<std::string> cached(const std::string& key);
  void keep(const std::string& key, const std::string& out);

  std::shared_ptr<db::Store> store_;
  bool multi_tenant_ = false;
  std::shared_ptr<Sandbox> sandbox_;
  base::Logger log_ = base::DefaultLogger();

  mutable std::mutex hooks_mu_;
  BrandHook brand_;
  TenantForHostHook tenant_for_host_;

  struct ScopeEntry {
    int64_t scope = 0;
    std::chrono::steady_clock::time_point exp;
  };
  std::mutex mu_;  // scopes_ and noted_
  std::map<int64_t, ScopeEntry> scopes_;
  std::map<int64_t, int64_t> noted_;  // row id: the revision whose failure was recorded

  mutable std::mutex cache_mu_;
  std::map<std::string, CacheEntry> cache_;
  size_t cache_bytes_ = 0;
  std::atomic<uint64_t> gen_{0};
};

// Renders the mail and hands it to the sender; without a sender the
// mailer's "smtp not configured", without a renderer the built-in mail.
base::Status Send(const base::Context& ctx, Renderer* renderer, MessageSender* sender, std::string_view to,
                  const Target& target, std::string_view key, const tmpl::Object& data);

// The data of a JSON object as template data; objects {"raw": text} become
// trusted mark-up.
tmpl::Object DataFromJSON(const nlohmann::json& j);

}  // namespace tavmo::templates
