#include "httpapi/handlers/queueadmin/queueadmin.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"

namespace tavmo::handlers::queueadmin {

namespace {

constexpr std::string_view kQueueDetail = "the job queue is instance-wide and its payloads name every tenant's paths";

// A decimal integer of the whole text.
std::optional<int64_t> queueInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A payload id: a JSON number (its whole part), or a decimal text; else 0.
int64_t queuePayloadID(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    return std::isfinite(d) && std::fabs(d) < 9.2e18 ? static_cast<int64_t>(d) : 0;
  }
  if (it->is_string()) return queueInt(it->get_ref<const std::string&>()).value_or(0);
  return 0;
}

std::string queueAddress(const std::map<int64_t, std::string>& names, int64_t storage_id, std::string_view path) {
  auto it = names.find(storage_id);
  if (it == names.end() || it->second.empty()) return std::string(path);
  return path.empty() ? it->second : it->second + ":" + std::string(path);
}

}  // namespace

std::string queueSubject(const base::Context& ctx, db::NodesStore* nodes, const nlohmann::json& payload,
                         const std::map<int64_t, std::string>& storage_names) {
  if (!payload.is_object()) return {};
  if (int64_t id = queuePayloadID(payload, "node_id"); id > 0 && nodes != nullptr) {
    if (auto n = nodes->GetNode(ctx, id)) return queueAddress(storage_names, n->StorageID, base::Trim(n->Path, "/"));
  }
  int64_t storage = queuePayloadID(payload, "storage_id");
  std::string path;
  if (auto it = payload.find("path"); it != payload.end() && it->is_string()) path = it->get<std::string>();
  return queueAddress(storage_names, storage, path);
}

bool Queue::open(http::ResponseWriter& w, const http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kQueueDetail)) return false;
  if (!Driver) {
    kit::WriteErrorText(w, 503, "queue offline");
    return false;
  }
  return true;
}

void Queue::Stats(http::ResponseWriter& w, http::Request& r) const {
  if (!open(w, r)) return;
  auto s = Driver->Stats(r.Context());
  if (!s) return kit::WriteErrorText(w, 500, s.error().message());
  kit::WriteJSON(w, 200, nlohmann::json(*s));
}

void Queue::List(http::ResponseWriter& w, http::Request& r) const {
  if (!open(w, r)) return;
  const base::Context& ctx = r.Context();
  int64_t limit = queueInt(r.QueryValue("limit")).value_or(50);
  if (limit <= 0) limit = 50;
  if (limit > 500) limit = 500;
  int64_t offset = std::max<int64_t>(0, queueInt(r.QueryValue("offset")).value_or(0));
  if (offset > INT32_MAX) offset = INT32_MAX;
  auto page = Driver->List(ctx, r.QueryValue("status"), static_cast<int>(limit), static_cast<int>(offset));
  if (!page) return kit::WriteErrorText(w, 500, page.error().message());
  std::map<int64_t, std::string> names;
  if (Store) {
    if (auto all = Store->ListStorages(ctx)) {
      for (const auto& st : *all) names[st.ID] = st.Name;
    }
  }
  nlohmann::json items = nlohmann::json::array();
  for (const auto& op : page->Ops) {
    nlohmann::json row = op;
    if (std::string subject = queueSubject(ctx, Store.get(), *op.Payload, names); !subject.empty()) {
      row["subject"] = subject;
    }
    items.push_back(std::move(row));
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"items", items}, {"total", page->Total}, {"limit", limit}, {"offset", offset}});
}

void Queue::Get(http::ResponseWriter& w, http::Request& r) const {
  if (!open(w, r)) return;
  std::string id = r.PathValue("id");
  if (id.empty()) return kit::WriteErrorText(w, 400, "missing id");
  auto op = Driver->Get(r.Context(), id);
  if (!op) {
    if (base::Is(op.error(), queue::kErrNotFound)) return kit::WriteErrorText(w, 404, "not found");
    return kit::WriteErrorText(w, 500, op.error().message());
  }
  kit::WriteJSON(w, 200, nlohmann::json(*op));
}

void Queue::Retry(http::ResponseWriter& w, http::Request& r) const {
  if (!open(w, r)) return;
  std::string id = r.PathValue("id");
  if (id.empty()) return kit::WriteErrorText(w, 400, "missing id");
  if (auto st = Driver->Retry(r.Context(), id); !st) {
    if (base::Is(st.error(), queue::kErrNotFound)) return kit::WriteErrorText(w, 404, "not found or not failed");
    return kit::WriteErrorText(w, 500, st.error().message());
  }
  kit::WriteJSON(w, 200, nlohmann::json{{"ok", true}});
}

void Queue::Cancel(http::ResponseWriter& w, http::Request& r) const {
  if (!open(w, r)) return;
  std::string id = r.PathValue("id");
  if (id.empty()) return kit::WriteErrorText(w, 400, "missing id");
  if (auto st = Driver->Cancel(r.Context(), id); !st) {
    if (base::Is(st.error(), queue::kErrNotFound)) return kit::WriteErrorText(w, 404, "not found");
    return kit::WriteErrorText(w, 400, st.error().message());
  }
  kit::WriteJSON(w, 200, nlohmann::json{{"ok", true}});
}

std::shared_ptr<Queue> NewQueue(std::shared_ptr<queue::Driver> driver) {
  auto q = std::make_shared<Queue>();
  q->Driver = std::move(driver);
  return q;
}

void RegisterQueue(routes::HandlerSet& set, const std::shared_ptr<Queue>& q) {
  using Op = void (Queue::*)(http::ResponseWriter&, http::Request&) const;
  for (auto [action, op] : {std::pair<const char*, Op>{"Queue.Stats", &Queue::Stats},
                            {"Queue.List", &Queue::List},
                            {"Queue.Get", &Queue::Get},
                            {"Queue.Retry", &Queue::Retry},
                            {"Queue.Cancel", &Queue::Cancel}}) {
    set.Set(action, [q, op](http::ResponseWriter& w, http::Request& r) { ((*q).*op)(w, r); });
  }
}

}  // namespace tavmo::handlers::queueadmin
