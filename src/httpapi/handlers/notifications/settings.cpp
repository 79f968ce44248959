// Each person's notification settings, and the administrators' history,
// test event and legacy webhook of the whole instance.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "catalogue/model/json.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/notifications/notifications.h"
#include "httpapi/handlers/notifications/page_query.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::notifications {

namespace {

using J = nlohmann::json;

constexpr size_t kSettingsBody = 64 << 10;
constexpr std::string_view kKeepToken = "__keep__";

// The administrators' checks: the platform's own tenant, then a service.
bool adminReady(const Notifications& h, http::ResponseWriter& w, const http::Request& r, std::string_view detail) {
  if (!kit::RequireSupertenant(w, r, detail)) return false;
  if (!h.Service) {
    kit::WriteErrorText(w, 503, "notifications offline");
    return false;
  }
  return true;
}

model::NotificationSettings unsaved(int64_t user) {
  model::NotificationSettings s;
  s.UserID = user;
  s.InAppEnabled = true;
  s.MutedEventsRaw = std::string("[]");
  return s;
}

J settingsAnswer(const Notifications& h, const base::Context& ctx, int64_t user,
                 const model::NotificationSettings& s) {
  J muted = J::parse(s.MutedEventsRaw.text, nullptr, false);
  if (muted.is_discarded()) muted = J::array();
  J urgent = J::object();
  if (auto o = s.UrgentOverrides()) {
    for (const auto& [event, flag] : *o) urgent[event] = flag;
  }
  J digest = nullptr;
  if (h.Digests) {
    if (auto view = h.Digests->PersonDigest(ctx, user)) digest = *view;
  }
  return J{{"user_id", user},
           {"in_app_enabled", s.InAppEnabled},
           {"muted_events", std::move(muted)},
           {"urgent_overrides", std::move(urgent)},
           {"digest", std::move(digest)}};
}

// The update body as the person sent it; none when it is not the object
// of the documented shape.
struct settingsBody {
  bool inApp = false;
  std::vector<std::string> muted;
  std::optional<std::map<std::string, bool>> urgent;
};
std::optional<settingsBody> readSettingsBody(http::Request& r) {
  auto body = kit::ReadJSONObject(r, kSettingsBody);
  if (!body) return std::nullopt;
  settingsBody out;
  if (auto it = body->find("in_app_enabled"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    out.inApp = it->get<bool>();
  }
  if (auto it = body->find("muted_events"); it != body->end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& e : *it) {
      if (!e.is_string()) return std::nullopt;
      out.muted.push_back(e.get<std::string>());
    }
  }
  if (auto it = body->find("urgent_overrides"); it != body->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    std::map<std::string, bool> urgent;
    for (const auto& [event, flag] : it->items()) {
      if (!flag.is_boolean()) return std::nullopt;
      urgent[event] = flag.get<bool>();
    }
    out.urgent = std::move(urgent);
  }
  return out;
}

bool knownEvent(std::string_view event) {
  const auto& known = notify::KnownEvents();
  return std::find(known.begin(), known.end(), event) != known.end();
}

}  // namespace

void Notifications::GetSettings(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = personCaller(*this, w, r);
  if (u == nullptr) return;
  auto stored = Service->GetSettings(r.Context(), u->ID);
  if (!stored) {
    kit::WriteErrorText(w, 500, stored.error().message());
    return;
  }
  kit::WriteJSON(w, 200, settingsAnswer(*this, r.Context(), u->ID, stored->value_or(unsaved(u->ID))));
}

void Notifications::UpdateSettings(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = personCaller(*this, w, r);
  if (u == nullptr) return;
  const base::Context& ctx = r.Context();
  auto body = readSettingsBody(r);
  if (!body) {
    kit::WriteBadJSON(w, r);
    return;
  }
  model::NotificationSettings next;
  next.UserID = u->ID;
  next.InAppEnabled = body->inApp;
  next.MutedEventsRaw = J(body->muted).dump();
  if (body->urgent) {
    J kept = J::object();
    for (const auto& [event, flag] : *body->urgent)
      if (knownEvent(event)) kept[event] = flag;
    next.UrgentOverridesRaw = kept.dump();
    // What the open digest holds is told under the choice it was held by,
    // before the choice changes.
    if (Digests) {
      if (auto settled = Digests->SettleDigest(ctx, u->ID, PersonView(ctx, *u), true); !settled) {
        kit::WriteErrorText(w, 500, settled.error().message());
        return;
      }
    }
  }
  if (auto st = Service->UpsertSettings(ctx, next); !st) {
    kit::WriteErrorText(w, 500, st.error().message());
    return;
  }
  if (Digests) {
    Digests->ForgetDigest(u->ID);
    if (body->urgent) {
      if (auto settled = Digests->SettleDigest(ctx, u->ID, PersonView(ctx, *u), false); !settled) {
        base::DefaultLogger().Warn("notifications: digest point not made after a settings save",
                                   {{"user_id", u->ID}, {"err", settled.error()}});
      }
    }
  }
  auto back = Service->GetSettings(ctx, u->ID);
  const model::NotificationSettings& answer = back && back->has_value() ? **back : next;
  kit::WriteJSON(w, 200, settingsAnswer(*this, ctx, u->ID, answer));
}

void Notifications::AdminList(http::ResponseWriter& w, http::Request& r) const {
  if (!adminReady(*this, w, r, "the notification history holds every tenant's events")) return;
  const model::User* u = auth::UserFrom(r.Context());
  PageQuery q = readPageQuery(r);
  auto page = Service->History(r.Context(), u ? u->ID : 0, q.unread, q.limit, q.offset);
  if (!page) {
    kit::WriteErrorText(w, 500, page.error().message());
    return;
  }
  writePage(w, u, std::move(*page), q);
}

void Notifications::AdminTest(http::ResponseWriter& w, http::Request& r) const {
  if (!adminReady(*this, w, r, "the test event goes to every webhook destination of the instance")) return;
  notify::Event e;
  e.Event = "admin_test";
  e.Severity = "info";
  e.Meta = J{{"source", "admin_test"}};
  auto id = Service->Send(r.Context(), e);
  if (!id) {
    kit::WriteErrorText(w, 500, id.error().message());
    return;
  }
  kit::WriteJSON(w, 200, J{{"id", *id}});
}

void Notifications::AdminWebhookConfig(http::ResponseWriter& w, http::Request& r) const {
  if (!adminReady(*this, w, r, "the legacy webhook receives every tenant's event stream")) return;
  auto [url, tokenSet] = Service->WebhookConfig();
  kit::WriteJSON(w, 200, J{{"url", url}, {"token_set", tokenSet}});
}

void Notifications::AdminUpdateWebhookConfig(http::ResponseWriter& w, http::Request& r) const {
  if (!adminReady(*this, w, r, "the legacy webhook receives every tenant's event stream")) return;
  auto body = kit::ReadJSONObject(r, kSettingsBody);
  std::string url, token;
  bool ok = body.has_value();
  for (auto [key, into] : {std::pair<const char*, std::string*>{"url", &url}, {"token", &token}}) {
    if (!ok) break;
    auto it = body->find(key);
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_string()) {
      ok = false;
      break;
    }
    *into = it->get<std::string>();
  }
  if (!ok) {
    kit::WriteBadJSON(w, r);
    return;
  }
  if (kit::RefuseUnchanged(w, *body, {"url", "token"})) return;
  if (token == kKeepToken) {
    kit::WriteErrorText(
        w, 400, "use empty token to clear, or supply the token explicitly; '__keep__' is not supported");
    return;
  }
  Service->SetWebhook(std::move(url), std::move(token));
  kit::WriteJSON(w, 200, J{{"ok", true}});
}

}  // namespace tavmo::handlers::notifications
