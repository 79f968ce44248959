#include "httpapi/webapp/template_pages.h"

#include <nlohmann/json.hpp>

#include "httpapi/webapp/branding_source.h"

namespace tavmo::webapp {
namespace {

class templatePages final : public PageRenderer {
 public:
  explicit templatePages(std::shared_ptr<templates::Renderer> r) : r_(std::move(r)) {}

  base::Result<std::string> Page(const base::Context& ctx, const TemplateTarget& target, std::string_view name,
                                 const nlohmann::json& vars) override {
    return r_->Page(ctx, TemplateTargetOf(target), name, templates::DataFromJSON(vars));
  }
  std::optional<std::string> Slot(const base::Context& ctx, const TemplateTarget& target, std::string_view name,
                                  const nlohmann::json& vars) override {
    std::string s = r_->Slot(ctx, TemplateTargetOf(target), name, templates::DataFromJSON(vars));
    if (s.empty()) return std::nullopt;
    return s;
  }
  uint64_t Generation() const override { return r_->Generation(); }

 private:
  std::shared_ptr<templates::Renderer> r_;
};

}  // namespace

templates::Target TemplateTargetOf(const TemplateTarget& t) {
  templates::Target out;
  out.TenantID = t.TenantID;
  out.Host = t.Host;
  out.ByHost = t.ByHost;
  out.Lang = t.Lang.empty() ? "en" : t.Lang;
  out.SelfContained = t.SelfContained;
  return out;
}

templates::BrandHook TemplateBrandHook(std::shared_ptr<SettingsBrandingSource> source) {
  if (!source) return nullptr;
  return [source](const base::Context& ctx, const templates::Target& t) {
    TemplateTarget target{t.TenantID, t.Host, t.ByHost, t.Lang, t.SelfContained};
    TemplateBrandRecord b = source->TemplateBrand(ctx, target);
    return templates::Brand{b.Name,   b.LogoURL,  b.FooterText, b.HidePoweredBy, b.Accent,
                            b.AccentHover, b.OnAccent, b.ThemeCSS,   b.SiteURL};
  };
}

std::shared_ptr<PageRenderer> NewTemplatePages(std::shared_ptr<templates::Renderer> renderer) {
  if (!renderer) renderer = std::make_shared<templates::Renderer>();
  return std::make_shared<templatePages>(std::move(renderer));
}

}  // namespace tavmo::webapp
