#include "server/app_newdocs.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavmo::server {

namespace {

class appDocs final : public handlers::fm::AppDocRegistry {
 public:
  explicit appDocs(std::shared_ptr<runtime::Registry> apps) : apps_(std::move(apps)) {}
  std::optional<newdoc::Type> NewDocument(const base::Context&, std::string_view key) override {
    auto [doc, offered] = apps_->NewDocument(key);
    if (!offered) return std::nullopt;
    return AppDocType(doc);
  }
  base::Result<std::string> NewDocumentBytes(const base::Context& ctx, std::string_view key) override {
    return apps_->NewDocumentBytes(ctx, key);
  }

 private:
  std::shared_ptr<runtime::Registry> apps_;
};

}  // namespace

newdoc::Type AppDocType(const runtime::AppNewDocument& d) {
  return newdoc::Type{d.Ext, "app", d.Mime, "app", true, d.Key, newdoc::AppDoc{d.Plugin, d.View, d.Label}};
}

std::shared_ptr<handlers::fm::AppDocRegistry> NewAppDocs(std::shared_ptr<runtime::Registry> apps) {
  return std::make_shared<appDocs>(std::move(apps));
}

std::function<std::vector<newdoc::Type>(const base::Context&)> AppDocTypes(std::shared_ptr<runtime::Registry> apps) {
  return [apps = std::move(apps)](const base::Context&) {
    std::vector<newdoc::Type> out;
    for (const runtime::AppNewDocument& d : apps->NewDocuments()) out.push_back(AppDocType(d));
    return out;
  };
}

}  // namespace tavmo::server
