#include "httpapi/handlers/audit/audit.h"

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_records.h"
#include "catalogue/model/apps.h"
#include "httpapi/handlers/auditlabel/auditlabel.h"
#include "httpapi/handlers/demomask/demomask.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "lib/http/request.h"

namespace tavmo::handlers::audit {

namespace {

constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 500;

std::optional<int64_t> auditQueryInt(const std::string& text) {
  if (text.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<base::Time> auditQueryTime(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto t = base::ParseRFC3339(text);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

void Audit::List(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  base::Values q = r.Query();
  std::optional<int64_t> user = auditQueryInt(q.Get("user_id"));
  std::string action = q.Get("action");
  auto from = auditQueryTime(q.Get("from"));
  auto to = auditQueryTime(q.Get("to"));
  int64_t limit = auditQueryInt(q.Get("limit")).value_or(kDefaultLimit);
  if (limit < 1 || limit > kMaxLimit) limit = kDefaultLimit;
  int64_t offset = auditQueryInt(q.Get("offset")).value_or(0);
  if (offset < 0) offset = 0;

  // A tenant's administrator pages through the rows of the tenant's users
  // only; the store filters, so that the total and later pages are right.
  std::optional<int64_t> tenant;
  if (auto scope = kit::ConfinedScope(ctx)) tenant = scope->ProviderID;

  auto page = Store->ListAuditFiltered(ctx, user, action, from, to, limit, offset, tenant);
  if (!page) return kit::WriteJSON(w, 500, nlohmann::ordered_json{{"error", page.error().message()}});
  auto& rows = page->Items;

  auditlabel::auditNamer namer(ctx, Store.get());
  std::vector<int64_t> ids;
  for (const auto& row : rows)
    if (row.Entry.UserID) ids.push_back(*row.Entry.UserID);
  auto names = kit::personNames(ctx, Store.get(), ids);
  for (auto& row : rows) {
    row.TargetName = namer.name(&row.Entry);
    if (row.Entry.UserID) {
      auto it = names.find(*row.Entry.UserID);
      row.UserName = it == names.end() ? std::string() : it->second;
    }
  }

  std::optional<demomask::demoNames> known;
  if (DemoMode) known = demomask::loadDemoNames(ctx, Store.get());
  demomask::demoMask(known ? &*known : nullptr).auditRows(rows);

  std::string lang = auditlabel::readerLang(r);
  for (auto& row : rows) {
    row.Label = auditlabel::auditActionLabel(lang, row.Entry.Action);
    row.TargetLabel = auditlabel::auditTargetLabel(lang, row.Entry.TargetType, row.Entry.TargetID, row.TargetName);
  }

  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& row : rows) entries.push_back(row);
  nlohmann::ordered_json resources = nlohmann::ordered_json::array();
  for (const auto& o : auditlabel::auditResourceOptions(lang)) {
    resources.push_back(nlohmann::ordered_json{{"value", o.value}, {"label", o.label}});
  }
  kit::WriteJSON(w, 200,
                 nlohmann::ordered_json{{"entries", std::move(entries)},
                                        {"total", page->Total},
                                        {"limit", limit},
                                        {"offset", offset},
                                        {"resources", std::move(resources)}});
}

void RegisterAudit(routes::HandlerSet& set, std::shared_ptr<const Audit> a) {
  set.Set("Audit.List", [a](http::ResponseWriter& w, http::Request& r) { a->List(w, r); });
}

}  // namespace tavmo::handlers::audit
