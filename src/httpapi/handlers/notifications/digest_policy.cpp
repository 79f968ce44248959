// The administrators' digest policy: how long events wait to be mailed
// together and which are mailed at once for everybody who has not chosen
// otherwise. One policy per tenant, and one for the instance when a
// request carries no tenant.
#include <nlohmann/json.hpp>

#include "httpapi/handlers/kit/answers.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/notifications/notifications.h"
#include "kit/tenant/tenant.h"

namespace tavmo::handlers::notifications {

namespace {

using J = nlohmann::json;

constexpr size_t kDigestBody = 64 << 10;
constexpr int64_t kWindowMin = 1;
constexpr int64_t kWindowMax = 15;

// The scope a request works on: 0 for the instance, else a tenant id;
// none once the refusal is written.
std::optional<int64_t> digestScope(const Notifications& h, http::ResponseWriter& w, const http::Request& r) {
  int64_t scope = 0;
  if (auto s = tenant::FromContext(r.Context())) {
    if (s->ProviderID <= 0) {
      kit::WriteJSON(w, 403, J{{"error", "no_tenant"}, {"message", "this account belongs to no tenant"}});
      return std::nullopt;
    }
    scope = s->ProviderID;
  }
  if (!h.Service || !h.Digests) {
    kit::WriteErrorText(w, 503, "notifications offline");
    return std::nullopt;
  }
  return scope;
}

std::vector<std::string> adminEvents() {
  std::vector<std::string> out = notify::AdminEvents();
  out.push_back("tenant_domain_suspended");
  out.push_back("tenant_domain_restored");
  return out;
}

}  // namespace

base::Result<nlohmann::json> Notifications::digestPolicyAnswer(const base::Context& ctx, int64_t scope) const {
  auto read = TRY(Digests->DigestPolicy(ctx, scope));
  const auto& known = notify::KnownEvents();
  J tenantInfo = nullptr;
  if (scope > 0) {
    std::string name;
    if (Store) {
      if (auto p = Store->GetProvider(ctx, scope)) name = p->Name;
    }
    tenantInfo = J{{"id", scope}, {"name", name}};
  }
  return J{{"window_minutes", read.Policy.WindowMinutes},
           {"urgent_events", read.Policy.Urgent.value_or(known)},
           {"saved", read.Found},
           {"scope", scope > 0 ? "tenant" : "instance"},
           {"tenant", std::move(tenantInfo)},
           {"defaults", J{{"window_minutes", kWindowMin}, {"urgent_events", known}}},
           {"events", known},
           {"admin_events", adminEvents()},
           {"window_min", kWindowMin},
           {"window_max", kWindowMax}};
}

void Notifications::AdminDigest(http::ResponseWriter& w, http::Request& r) const {
  auto scope = digestScope(*this, w, r);
  if (!scope) return;
  auto answer = digestPolicyAnswer(r.Context(), *scope);
  if (!answer) {
    kit::WriteErrorText(w, 500, answer.error().message());
    return;
  }
  kit::WriteJSON(w, 200, *answer);
}

void Notifications::AdminUpdateDigest(http::ResponseWriter& w, http::Request& r) const {
  auto scope = digestScope(*this, w, r);
  if (!scope) return;
  const base::Context& ctx = r.Context();
  auto body = kit::ReadJSONObject(r, kDigestBody);
  if (!body) {
    kit::WriteBadJSON(w, r);
    return;
  }
  if (kit::RefuseUnchanged(w, *body, {"window_minutes", "urgent_events"})) return;
  auto current = Digests->DigestPolicy(ctx, *scope);
  if (!current) {
    kit::WriteErrorText(w, 500, current.error().message());
    return;
  }
  // Whether this scope has its own urgent list stored; a failed read
  // counts as none.
  bool urgentSaved = false;
  if (Store) {
    if (auto row = Store->GetDigestPolicy(ctx, *scope); row && row->has_value()) urgentSaved = (*row)->Urgent.has_value();
  }

  model::DigestPolicy next;
  next.Scope = *scope;
  next.WindowMinutes = current->Policy.WindowMinutes;
  if (auto it = body->find("window_minutes"); it != body->end()) {
    if (!it->is_number_integer() || it->get<int64_t>() < kWindowMin || it->get<int64_t>() > kWindowMax) {
      kit::WriteJSON(w, 400,
                     J{{"error", "invalid_window"},
                       {"message", "window_minutes must be between 1 and 15"},
                       {"min", kWindowMin},
                       {"max", kWindowMax}});
      return;
    }
    next.WindowMinutes = it->get<int64_t>();
  }
  // Absent keeps a stored list (or the default); null is the default; an
  // empty list is a value: nothing is urgent.
  if (auto it = body->find("urgent_events"); it == body->end()) {
    if (urgentSaved) next.Urgent = current->Policy.Urgent;
  } else if (!it->is_null()) {
    bool list = it->is_array();
    std::vector<std::string> urgent;
    for (const auto& e : list ? *it : J::array()) {
      if (!e.is_string()) {
        list = false;
        break;
      }
      urgent.push_back(e.get<std::string>());
    }
    if (!list) {
      kit::WriteErrorText(w, 400, "urgent_events must be a list of event ids, or null");
      return;
    }
    next.Urgent = std::move(urgent);
  }
  if (auto saved = Digests->SaveDigestPolicy(ctx, next); !saved) {
    kit::WriteErrorText(w, 500, saved.error().message());
    return;
  }
  auto answer = digestPolicyAnswer(ctx, *scope);
  if (!answer) {
    kit::WriteErrorText(w, 500, answer.error().message());
    return;
  }
  kit::WriteJSON(w, 200, *answer);
}

}  // namespace tavmo::handlers::notifications
