// The public pages drawn from the page templates: the handlers' JSON data
// handed to the shared template renderer (objects {"raw": text} as trusted
// mark-up), its slots and its generation.
#pragma once

#include <memory>

#include "content/templates/renderer.h"
#include "httpapi/webapp/public_shell.h"

namespace tavmo::webapp {

class SettingsBrandingSource;

templates::Target TemplateTargetOf(const TemplateTarget& t);
// The brand of a template render from the appearance settings.
templates::BrandHook TemplateBrandHook(std::shared_ptr<SettingsBrandingSource> source);

// Pages of renderer; without one, the built-in templates without brand.
std::shared_ptr<PageRenderer> NewTemplatePages(std::shared_ptr<templates::Renderer> renderer);

}  // namespace tavmo::webapp
