// Storage order and templates, answered by the shared components.
#include "catalogue/db/templates.h"

#include "catalogue/db/sqlstore/store.h"

namespace tavmo::db::sqlstore {
namespace {

// SQLite and MySQL take "?" marks as written.
TemplateSQL templateSQL(const Store& s) { return TemplateSQL{{s.db(), {}, {}}}; }

}  // namespace

base::Result<void> Store::SetStorageOrder(const base::Context& ctx, const IDs& ordered, const IDs& unordered) {
  return StorageOrderSQL{{db_, {}, {}}}.SetStorageOrder(ctx, ordered, unordered);
}
base::Result<bool> Store::DeleteTemplate(const base::Context& ctx, int64_t tenant_id, std::string_view key) {
  return templateSQL(*this).DeleteTemplate(ctx, tenant_id, key);
}
base::Result<int64_t> Store::DeleteTenantTemplates(const base::Context& ctx, int64_t tenant_id) {
  return templateSQL(*this).DeleteTenantTemplates(ctx, tenant_id);
}
base::Result<std::optional<model::Template>> Store::GetTemplate(const base::Context& ctx, int64_t tenant_id,
                                                                std::string_view key) {
  return templateSQL(*this).GetTemplate(ctx, tenant_id, key);
}
base::Result<std::vector<model::Template>> Store::ListTemplates(const base::Context& ctx, int64_t tenant_id) {
  return templateSQL(*this).ListTemplates(ctx, tenant_id);
}
base::Result<void> Store::NoteTemplateFailure(const base::Context& ctx, int64_t tenant_id, std::string_view key,
                                              int64_t revision, std::string_view message, Time at) {
  return templateSQL(*this).NoteTemplateFailure(ctx, tenant_id, key, revision, message, at);
}
base::Result<model::Template> Store::PutTemplate(const base::Context& ctx, const model::Template& tmpl,
                                                 int64_t expected_revision) {
  return templateSQL(*this).PutTemplate(ctx, &tmpl, expected_revision);
}

}  // namespace tavmo::db::sqlstore
