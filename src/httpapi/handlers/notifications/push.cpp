// Web Push through the notification API: a person's own devices (status,
// subscribe, remove by id or by endpoint, test) and the administrators'
// view of the instance's application key (status, rotation).
//
// A subscription belongs to one browser signed in as one person: an API
// token can neither read nor change one. An answer never carries an
// endpoint, only the hash the service recognises it by.
#include <nlohmann/json.hpp>

#include "catalogue/model/json.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/notifications/notifications.h"
#include "httpapi/handlers/notifications/page_query.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::notifications {

namespace {

using J = nlohmann::json;

constexpr size_t kPushBody = 8192;

void unavailable(http::ResponseWriter& w, std::string_view reason) {
  kit::WriteJSON(w, 409, J{{"error", "push_unavailable"}, {"reason", reason}});
}

// Push switched off, a refusal of the service, or any other failure.
void pushFailure(http::ResponseWriter& w, const base::Error& err) {
  if (const auto* off = base::As<notify::PushOff>(err)) {
    unavailable(w, off->Reason);
    return;
  }
  if (const auto* refused = base::As<notify::PushRefusal>(err)) {
    kit::WriteJSON(w, 400, J{{"error", refused->Code}, {"message", err.message()}});
    return;
  }
  kit::WriteErrorText(w, 500, err.message());
}

void badRequest(http::ResponseWriter& w, std::string_view message) {
  kit::WriteJSON(w, 400, J{{"error", "bad_request"}, {"message", message}});
}

// A string member, "" when absent; none when present but not a string.
std::optional<std::string> textOf(const J& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The subscribe body: the browser's subscription object with a label.
std::optional<notify::PushSubscriptionInput> readSubscription(http::Request& r) {
  auto body = kit::ReadJSONObject(r, kPushBody);
  if (!body) return std::nullopt;
  notify::PushSubscriptionInput in;
  auto endpoint = textOf(*body, "endpoint");
  auto label = textOf(*body, "label");
  if (!endpoint || !label) return std::nullopt;
  in.Endpoint = std::move(*endpoint);
  in.Label = std::move(*label);
  if (auto it = body->find("keys"); it != body->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    auto p256dh = textOf(*it, "p256dh");
    auto auth = textOf(*it, "auth");
    if (!p256dh || !auth) return std::nullopt;
    in.P256dh = std::move(*p256dh);
    in.Auth = std::move(*auth);
  }
  return in;
}

J devicesJSON(const std::vector<model::PushSubscription>& devices) {
  J list = J::array();
  for (const auto& d : devices) list.push_back(d);
  return list;
}

}  // namespace

// The person's gate: a signed-in browser session, a service, and push.
const model::User* Notifications::pushCaller(http::ResponseWriter& w, const http::Request& r) const {
  const model::User* u = auth::UserFrom(r.Context());
  if (u == nullptr) {
    kit::WriteErrorText(w, 401, "unauthorized");
    return nullptr;
  }
  if (!kit::SessionOnly(w, r,
                        "Push notifications belong to a browser signed in as you; an API key cannot manage them.")) {
    return nullptr;
  }
  if (!Service) {
    kit::WriteErrorText(w, 503, "notifications offline");
    return nullptr;
  }
  if (!Pushes) {
    unavailable(w, "disabled");
    return nullptr;
  }
  return u;
}

// The administrators' gate: the platform's own tenant, then push.
bool Notifications::adminPushes(http::ResponseWriter& w, const http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, "the push key is the instance's; only the platform's administrators manage it"))
    return false;
  if (!Service || !Pushes) {
    unavailable(w, "disabled");
    return false;
  }
  return true;
}

void Notifications::PushStatus(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = pushCaller(w, r);
  if (u == nullptr) return;
  auto devices = Pushes->PushDevices(r.Context(), u->ID);
  if (!devices) {
    kit::WriteErrorText(w, 500, devices.error().message());
    return;
  }
  notify::PushInfo info = Pushes->PushStatus(r.Context());
  kit::WriteJSON(w, 200,
                 J{{"available", info.Available},
                   {"reason", info.Reason},
                   {"public_key", info.PublicKey},
                   {"devices", devicesJSON(*devices)}});
}

void Notifications::PushSubscribe(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = pushCaller(w, r);
  if (u == nullptr) return;
  auto in = readSubscription(r);
  if (!in || in->Endpoint.empty()) {
    badRequest(w, "endpoint and keys are required");
    return;
  }
  auto stored = Pushes->PushSubscribe(r.Context(), u->ID, *in);
  if (!stored) {
    pushFailure(w, stored.error());
    return;
  }
  kit::WriteJSON(w, 201, J(*stored));
}

void Notifications::PushRemove(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = pushCaller(w, r);
  if (u == nullptr) return;
  auto id = decimal(r.PathValue("id"));
  if (!id || *id <= 0) {
    kit::WriteErrorText(w, 400, "bad id");
    return;
  }
  auto removed = Pushes->PushForget(r.Context(), u->ID, *id);
  if (!removed) {
    kit::WriteErrorText(w, 500, removed.error().message());
    return;
  }
  if (!*removed) {
    kit::WriteErrorText(w, 404, "not_found");
    return;
  }
  w.WriteHeader(204);
}

void Notifications::PushForget(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = pushCaller(w, r);
  if (u == nullptr) return;
  auto body = kit::ReadJSONObject(r, kPushBody);
  std::optional<std::string> endpoint = body ? textOf(*body, "endpoint") : std::nullopt;
  if (!endpoint || endpoint->empty()) {
    badRequest(w, "endpoint is required");
    return;
  }
  auto removed = Pushes->PushForgetEndpoint(r.Context(), u->ID, *endpoint);
  if (!removed) {
    kit::WriteErrorText(w, 500, removed.error().message());
    return;
  }
  kit::WriteJSON(w, 200, J{{"removed", *removed}});
}

void Notifications::PushTest(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = pushCaller(w, r);
  if (u == nullptr) return;
  auto result = Pushes->PushTest(r.Context(), u->ID);
  if (!result) {
    pushFailure(w, result.error());
    return;
  }
  kit::WriteJSON(w, 200, J(*result));
}

void Notifications::AdminPush(http::ResponseWriter& w, http::Request& r) const {
  if (!adminPushes(w, r)) return;
  auto count = Pushes->PushCount(r.Context());
  if (!count) {
    kit::WriteErrorText(w, 500, count.error().message());
    return;
  }
  kit::WriteJSON(w, 200, J{{"push", Pushes->PushStatus(r.Context())}, {"devices", *count}});
}

void Notifications::AdminPushRotate(http::ResponseWriter& w, http::Request& r) const {
  if (!adminPushes(w, r)) return;
  if (!kit::SessionOnly(
          w, r, "Rotating the push key needs an administrator signed in to the admin panel; an API key cannot do it."))
    return;
  auto rotated = Pushes->RotatePushKey(r.Context());
  if (!rotated) {
    pushFailure(w, rotated.error());
    return;
  }
  kit::WriteJSON(w, 200, J{{"push", rotated->first}, {"devices_forgotten", rotated->second}});
}

}  // namespace tavmo::handlers::notifications
