#include "catalogue/db/templates.h"

#include <string>

#include "base/strings.h"
#include "catalogue/db/tx.h"

namespace tavmo::db {
namespace {

constexpr std::string_view kTemplateSelect =
    "SELECT id, tenant_id, tkey, subject, body, text_body, revision, updated_by, updated_at, last_error,"
    " last_error_at FROM templates";
constexpr size_t kTemplateErrorMax = 2000;

base::Result<model::Template> scanTemplate(sql::RowScanner& row) {
  model::Template t;
  int64_t updated = 0, error_at = 0;
  TRY(row.Scan(t.ID, t.TenantID, t.Key, t.Subject, t.Body, t.TextBody, t.Revision, t.UpdatedBy, updated, t.LastError,
               error_at));
  t.UpdatedAt = base::FromUnixSeconds(updated);
  if (error_at > 0) t.LastErrorAt = base::FromUnixSeconds(error_at);
  return t;
}

sql::Value templateOptInt(const std::optional<int64_t>& v) { return v ? sql::Value(*v) : sql::Value(); }

}  // namespace

base::Status StorageOrderSQL::SetStorageOrder(const base::Context& ctx, const IDs& ordered,
                                              const IDs& unordered) const {
  return RunInTx(ctx, Pool, [&](const base::Context& tx) -> base::Status {
    for (int64_t id : unordered) TRY(Conn(tx, Pool).Exec(tx, q("UPDATE storages SET sort_order=NULL WHERE id=?"), id));
    for (size_t i = 0; i < ordered.size(); ++i)
      TRY(Conn(tx, Pool).Exec(tx, q("UPDATE storages SET sort_order=? WHERE id=?"), int64_t(i + 1), ordered[i]));
    return base::Ok();
  });
}

base::Result<std::vector<model::Template>> TemplateSQL::ListTemplates(const base::Context& ctx,
                                                                      int64_t tenant_id) const {
  auto rows =
      Conn(ctx, Pool).Query(ctx, q(std::string(kTemplateSelect) + " WHERE tenant_id=? ORDER BY tkey"), tenant_id);
  if (!rows) return base::Fail(base::Wrap(rows.error(), "list templates"));
  std::vector<model::Template> out;
  while (rows->Next()) {
    auto t = scanTemplate(*rows);
    if (!t) return base::Fail(base::Wrap(t.error(), "scan template"));
    out.push_back(std::move(*t));
  }
  TRY(rows->Err());
  return out;
}

base::Result<std::optional<model::Template>> TemplateSQL::GetTemplate(const base::Context& ctx, int64_t tenant_id,
                                                                      std::string_view key) const {
  return queryRow<model::Template>(ctx, Pool, scanTemplate, "get template",
                                   q(std::string(kTemplateSelect) + " WHERE tenant_id=? AND tkey=?"), tenant_id, key);
}

base::Result<model::Template> TemplateSQL::PutTemplate(const base::Context& ctx, const model::Template* tmpl,
                                                       int64_t expected_revision) const {
  if (tmpl == nullptr || base::TrimSpace(tmpl->Key).empty()) return base::Fail("template: empty name");
  const int64_t now = base::UnixSeconds(base::Now());
  auto current = TRY(GetTemplate(ctx, tmpl->TenantID, tmpl->Key));
  if (current) {
    if (expected_revision > 0 && expected_revision != current->Revision) return base::Fail(kErrTemplateChanged);
    auto res = Conn(ctx, Pool).Exec(
        ctx,
        q("UPDATE templates SET subject=?, body=?, text_body=?, revision=?, updated_by=?, updated_at=?,"
          " last_error='', last_error_at=0 WHERE tenant_id=? AND tkey=? AND revision=?"),
        tmpl->Subject, tmpl->Body, tmpl->TextBody, current->Revision + 1, templateOptInt(tmpl->UpdatedBy), now,
        tmpl->TenantID, tmpl->Key, current->Revision);
    if (TRY(counted(res, "update template")) == 0) return base::Fail(kErrTemplateChanged);
  } else {
    if (expected_revision > 0) return base::Fail(kErrTemplateChanged);
    auto res = Conn(ctx, Pool).Exec(
        ctx,
        q("INSERT INTO templates (tenant_id, tkey, subject, body, text_body, revision, updated_by, updated_at,"
          " last_error, last_error_at) VALUES (?, ?, ?, ?, ?, 1, ?, ?, '', 0)"),
        tmpl->TenantID, tmpl->Key, tmpl->Subject, tmpl->Body, tmpl->TextBody, templateOptInt(tmpl->UpdatedBy), now);
    if (!res) {
      // A concurrent first save of the same key wins the unique index.
      auto again = GetTemplate(ctx, tmpl->TenantID, tmpl->Key);
      if (!again || !*again) return base::Fail(base::Wrap(res.error(), "insert template"));
      return base::Fail(kErrTemplateChanged);
    }
  }
  auto stored = TRY(GetTemplate(ctx, tmpl->TenantID, tmpl->Key));
  if (!stored) return base::Fail(kErrTemplateChanged);  // deleted since the write
  return std::move(*stored);
}

base::Result<bool> TemplateSQL::DeleteTemplate(const base::Context& ctx, int64_t tenant_id,
                                               std::string_view key) const {
  auto res = Conn(ctx, Pool).Exec(ctx, q("DELETE FROM templates WHERE tenant_id=? AND tkey=?"), tenant_id, key);
  return TRY(counted(res, "delete template")) > 0;
}

base::Result<int64_t> TemplateSQL::DeleteTenantTemplates(const base::Context& ctx, int64_t tenant_id) const {
  if (tenant_id <= 0) return base::Fail("templates: not a tenant");
  auto res = Conn(ctx, Pool).Exec(ctx, q("DELETE FROM templates WHERE tenant_id=?"), tenant_id);
  return counted(res, "delete tenant templates");
}

base::Status TemplateSQL::NoteTemplateFailure(const base::Context& ctx, int64_t tenant_id, std::string_view key,
                                              int64_t revision, std::string_view message, base::Time at) const {
  auto res = Conn(ctx, Pool).Exec(
      ctx, q("UPDATE templates SET last_error=?, last_error_at=? WHERE tenant_id=? AND tkey=? AND revision=?"),
      message.substr(0, kTemplateErrorMax), base::UnixSeconds(at), tenant_id, key, revision);
  if (!res) return base::Fail(base::Wrap(res.error(), "note template failure"));
  return base::Ok();
}

}  // namespace tavmo::db
