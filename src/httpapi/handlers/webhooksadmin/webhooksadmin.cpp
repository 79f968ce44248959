#include "httpapi/handlers/webhooksadmin/webhooksadmin.h"

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/path_values.h"
#include "httpapi/handlers/kit/tenant_gates.h"

namespace tavmo::handlers::webhooksadmin {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr std::string_view kEveryTenant = "webhook targets receive every tenant's event stream";
constexpr int64_t kBodyLimit = 1 << 20;

// The request's keys, each present or not.
struct request {
  std::optional<std::string> name, url, secret, lang;
  std::optional<std::vector<std::string>> events;
  std::optional<bool> enabled;
  std::string unread;  // the first member no change reads, refused whole
};

std::optional<request> decode(http::Request& r) {
  auto j = kit::ReadJSONObject(r, kBodyLimit);
  if (!j) return std::nullopt;
  request q;
  bool ok = true;
  for (const auto& [key, v] : j->items()) {
    if (key != "name" && key != "url" && key != "secret" && key != "lang" && key != "enabled" && key != "events") {
      q.unread = key;
      break;
    }
  }
  auto text = [&](const char* key, std::optional<std::string>& into) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) return;
    if (it->is_string()) into = it->get<std::string>();
    else ok = false;
  };
  text("name", q.name);
  text("url", q.url);
  text("secret", q.secret);
  text("lang", q.lang);
  if (auto it = j->find("enabled"); it != j->end() && !it->is_null()) {
    if (it->is_boolean()) q.enabled = it->get<bool>();
    else ok = false;
  }
  if (auto it = j->find("events"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) {
      ok = false;
    } else {
      std::vector<std::string> list;
      for (const auto& e : *it) {
        if (!e.is_string()) {
          ok = false;
          break;
        }
        list.push_back(e.get<std::string>());
      }
      q.events = std::move(list);
    }
  }
  if (!ok) return std::nullopt;
  return q;
}

// Names trimmed, empty ones dropped, the rest joined with "," in order.
std::string sanitizeEvents(const std::vector<std::string>& events) {
  std::vector<std::string> kept;
  for (const auto& e : events) {
    std::string_view t = base::TrimSpace(e);
    if (!t.empty()) kept.emplace_back(t);
  }
  return base::Join(kept, ",");
}

// The language a target's texts are written in: "" (the instance's) for a
// blank text, else what the catalogue serves it with; none when the
// server does not speak it.
std::optional<std::string> webhookLang(std::string_view text) {
  if (base::TrimSpace(text).empty()) return std::string();
  std::string resolved = srvtext::Resolve(text);
  if (resolved.empty()) return std::nullopt;
  return resolved;
}

struct formRefusal {
  std::string_view error, key;
};

const std::map<std::string, formRefusal, std::less<>>& refusals() {
  static const std::map<std::string, formRefusal, std::less<>> m = {
      {"name_required", {"name required", "server.webhooks.name_required"}},
      {"url_required", {"url required", "server.webhooks.url_required"}},
      {"url_scheme", {"url must start with http:// or https://", "server.webhooks.url_scheme"}},
      {"url_invalid", {"url_invalid", "server.webhooks.url_invalid"}},
      {"invalid_lang", {"invalid_lang", "server.webhooks.invalid_lang"}},
  };
  return m;
}

// 400 {"error", "field", "message"}: a refusal shown under its input.
void refuse(http::ResponseWriter& w, const http::Request& r, std::string_view field, std::string_view code) {
  const auto& f = refusals().find(code)->second;
  kit::WriteJSON(w, 400,
                 ordered{{"error", f.error}, {"field", field}, {"message", srvtext::Text(kit::RequestLang(r), f.key)}});
}

// A secret that cannot be sealed is not kept at all: 409, nothing stored.
void refuseUnsealed(http::ResponseWriter& w, const http::Request& r) {
  kit::WriteJSON(w, 409, ordered{{"error", "secret_key_required"},
                                 {"field", "secret"},
                                 {"message", srvtext::Text(kit::RequestLang(r), "server.webhooks.secret_key_required")}});
}

ordered record(const model::WebhookTarget& t, const std::map<int64_t, notify::TargetDeliveryStatus>* statuses) {
  ordered j;
  j["id"] = t.ID;
  j["name"] = t.Name;
  j["url"] = t.URL;
  j["secret_set"] = !t.Secret.empty();
  j["events"] = t.EventList();
  j["enabled"] = t.Enabled;
  j["lang"] = t.Lang;
  j["created_at"] = base::FormatRFC3339(t.CreatedAt);
  if (statuses != nullptr) {
    if (auto it = statuses->find(t.ID); it != statuses->end()) {
      json s = it->second;
      j["last_status"] = s;
    }
  }
  if (t.LastStatus) j["last_http_status"] = *t.LastStatus;
  if (t.LastError) j["last_error"] = *t.LastError;
  if (t.LastDeliveryAt) j["last_delivery_at"] = base::FormatRFC3339(*t.LastDeliveryAt);
  return j;
}

bool lowerPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return base::ToLower(s.substr(0, prefix.size())) == prefix;
}

}  // namespace

std::string WebhookURLProblem(std::string_view url) {
  url = base::TrimSpace(url);
  if (url.empty()) return "url_required";
  size_t skip = lowerPrefix(url, "http://") ? 7 : lowerPrefix(url, "https://") ? 8 : 0;
  if (skip == 0) return "url_scheme";
  std::string_view rest = url.substr(skip);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return "url_invalid";
  std::string_view host = authority, port;
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return "url_invalid";
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "url_invalid";
      port = after.substr(1);
      if (port.empty()) return "url_invalid";
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) return "url_invalid";
  }
  if (host.empty()) return "url_invalid";
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= ' ' || c == '\\' || c == '<' || c == '>' || c == '"') return "url_invalid";
  }
  if (!port.empty()) {
    if (port.size() > 5) return "url_invalid";
    int n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return "url_invalid";
      n = n * 10 + (c - '0');
    }
    if (n < 1 || n > 65535) return "url_invalid";
  }
  return "";
}

void WebhooksAdmin::List(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kEveryTenant)) return;
  auto list = Store->ListWebhookTargets(r.Context());
  if (!list) return kit::WriteErrorText(w, 500, list.error().message());
  std::optional<std::map<int64_t, notify::TargetDeliveryStatus>> statuses;
  if (Notify) statuses = Notify->TargetStatuses();
  ordered items = ordered::array();
  for (const auto& t : *list) items.push_back(record(t, statuses ? &*statuses : nullptr));
  kit::WriteJSON(w, 200, ordered{{"items", std::move(items)}});
}

void WebhooksAdmin::Create(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kEveryTenant)) return;
  auto q = decode(r);
  if (!q) return kit::WriteBadJSON(w, r);
  if (!q->unread.empty()) return kit::WriteUnreadField(w, q->unread);
  model::WebhookTarget t;
  t.Name = std::string(base::TrimSpace(q->name.value_or("")));
  t.URL = std::string(base::TrimSpace(q->url.value_or("")));
  if (t.Name.empty()) return refuse(w, r, "name", "name_required");
  if (auto problem = WebhookURLProblem(t.URL); !problem.empty()) return refuse(w, r, "url", problem);
  t.Enabled = q->enabled.value_or(true);
  auto lang = webhookLang(q->lang.value_or(""));
  if (!lang) return refuse(w, r, "lang", "invalid_lang");
  t.Lang = *lang;
  t.Events = sanitizeEvents(q->events.value_or(std::vector<std::string>{}));
  if (q->secret && !q->secret->empty()) {
    if (!Box.Enabled()) return refuseUnsealed(w, r);
    auto sealed = Box.SealFor(*q->secret, {});
    if (!sealed) return kit::WriteErrorText(w, 500, sealed.error().message());
    t.Secret = std::move(*sealed);
  }
  auto created = Store->CreateWebhookTarget(r.Context(), t);
  if (!created) return kit::WriteErrorText(w, 500, created.error().message());
  kit::WriteJSON(w, 200, record(*created, nullptr));
}

void WebhooksAdmin::Update(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kEveryTenant)) return;
  auto id = kit::PathInt(r, "id");
  if (!id) return kit::WriteErrorText(w, 400, "bad id");
  auto q = decode(r);
  if (!q) return kit::WriteBadJSON(w, r);
  if (!q->unread.empty()) return kit::WriteUnreadField(w, q->unread);
  auto got = Store->GetWebhookTarget(r.Context(), *id);
  if (!got) return kit::WriteErrorText(w, 404, "not found");
  model::WebhookTarget t = *got;
  if (q->name) {
    t.Name = std::string(base::TrimSpace(*q->name));
    if (t.Name.empty()) return refuse(w, r, "name", "name_required");
  }
  if (q->url) {
    t.URL = std::string(base::TrimSpace(*q->url));
    if (auto problem = WebhookURLProblem(t.URL); !problem.empty()) return refuse(w, r, "url", problem);
  }
  if (q->secret) {
    if (q->secret->empty()) {
      t.Secret.clear();
    } else {
      if (!Box.Enabled()) return refuseUnsealed(w, r);
      auto sealed = Box.SealFor(*q->secret, {});
      if (!sealed) return kit::WriteErrorText(w, 500, sealed.error().message());
      t.Secret = std::move(*sealed);
    }
  }
  if (q->events) t.Events = sanitizeEvents(*q->events);
  if (q->enabled) t.Enabled = *q->enabled;
  if (q->lang) {
    auto lang = webhookLang(*q->lang);
    if (!lang) return refuse(w, r, "lang", "invalid_lang");
    t.Lang = *lang;
  }
  if (auto st = Store->UpdateWebhookTarget(r.Context(), t); !st) {
    return kit::WriteErrorText(w, 500, st.error().message());
  }
  auto after = Store->GetWebhookTarget(r.Context(), *id);
  kit::WriteJSON(w, 200, record(after ? *after : t, nullptr));
}

void WebhooksAdmin::Delete(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kEveryTenant)) return;
  auto id = kit::PathInt(r, "id");
  if (!id) return kit::WriteErrorText(w, 400, "bad id");
  if (auto st = Store->DeleteWebhookTarget(r.Context(), *id); !st) {
    return kit::WriteErrorText(w, db::IsNotFound(st.error()) ? 404 : 500, st.error().message());
  }
  w.WriteHeader(204);
}

void WebhooksAdmin::Test(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kEveryTenant)) return;
  if (!Notify) return kit::WriteErrorText(w, 503, "notifications offline");
  auto id = kit::PathInt(r, "id");
  if (!id) return kit::WriteErrorText(w, 400, "bad id");
  auto t = Store->GetWebhookTarget(r.Context(), *id);
  if (!t) return kit::WriteErrorText(w, 404, "not found");
  notify::TargetDeliveryStatus result = Notify->TestTarget(r.Context(), *t);
  json out{{"ok", result.Status == "sent"}, {"result", result}};
  kit::WriteJSON(w, 200, out);
}

namespace {

using op = void (WebhooksAdmin::*)(http::ResponseWriter&, http::Request&) const;

constexpr std::pair<const char*, op> kActions[] = {
    {"WebhooksAdmin.List", &WebhooksAdmin::List},     {"WebhooksAdmin.Create", &WebhooksAdmin::Create},
    {"WebhooksAdmin.Update", &WebhooksAdmin::Update}, {"WebhooksAdmin.Delete", &WebhooksAdmin::Delete},
    {"WebhooksAdmin.Test", &WebhooksAdmin::Test},
};

}  // namespace

void Register(routes::HandlerSet& set, const std::shared_ptr<WebhooksAdmin>& h) {
  for (const auto& [action, fn] : kActions) {
    set.Set(action, [h, fn](http::ResponseWriter& w, http::Request& r) { ((*h).*fn)(w, r); });
  }
}

}  // namespace tavmo::handlers::webhooksadmin
