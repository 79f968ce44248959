#include "httpapi/handlers/templatesadmin/templatesadmin.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/store.h"
#include "catalogue/db/templates.h"
#include "content/mailer/mailer.h"
#include "content/templates/catalogue.h"
#include "content/templates/defaults.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "signin/audit/audit.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::templatesadmin {
namespace {

// Save, preview and test bodies carry at most three parts of 128 KiB and
// their JSON escaping.
constexpr int64_t kBodyLimit = 524288;

using json = nlohmann::json;

int64_t scopeOf(const http::Request& r) {
  auto s = kit::ConfinedScope(r.Context());
  return s ? s->ProviderID : 0;
}

// "2006-01-02T15:04:05Z", or nothing for an unset time.
std::optional<std::string> stamp(base::Time t) {
  if (base::IsZero(t)) return std::nullopt;
  return base::FormatRFC3339(t);
}

struct row {
  json j;
  std::optional<model::Template> own;  // the override at the caller's scope
  std::string source;
};

row rowFor(const base::Context& ctx, db::Store& store, int64_t scope, const templates::Def& d) {
  row out;
  out.j = templates::ToJSON(d);
  out.j["all_vars"] = d.AllVars();
  out.source = "default";
  out.j["revision"] = 0;
  auto got = store.GetTemplate(ctx, scope, d.key);
  if (!got || !*got) {
    if (scope > 0) {
      if (auto inst = store.GetTemplate(ctx, 0, d.key); inst && *inst) out.source = "instance";
    }
  } else {
    const model::Template& t = **got;
    out.source = scope > 0 ? "tenant" : "instance";
    out.j["revision"] = t.Revision;
    if (auto at = stamp(t.UpdatedAt)) out.j["updated_at"] = *at;
    if (!t.LastError.empty()) out.j["last_error"] = t.LastError;
    if (t.LastErrorAt) {
      if (auto at = stamp(*t.LastErrorAt)) out.j["last_error_at"] = *at;
    }
    out.own = t;
  }
  out.j["source"] = out.source;
  return out;
}

json texts(std::string_view subject, std::string_view body, std::string_view text) {
  return json{{"subject", subject}, {"body", body}, {"text", text}};
}

json defaults(const templates::Def& d) {
  return texts(d.subject ? templates::Default(d.key, "subject") : "", templates::Default(d.key),
               d.text ? templates::Default(d.key, "text") : "");
}

// The definition named by {key}, or nullptr after answering 404.
const templates::Def* defOf(http::ResponseWriter& w, const http::Request& r) {
  const templates::Def* d = templates::Find(r.PathValue("key"));
  if (d == nullptr) kit::WriteErrorText(w, 404, "not found");
  return d;
}

struct body {
  templates::Draft draft;
  std::string lang;
  bool saved = false;
  int64_t revision = 0;
};

// The request's texts; none after answering 400 "bad json".
std::optional<body> readBody(http::ResponseWriter& w, http::Request& r) {
  auto j = kit::ReadJSONObject(r, kBodyLimit);
  body b;
  bool ok = j.has_value();
  if (ok) {
    auto text = [&](const char* name, std::string& into) {
      auto it = j->find(name);
      if (it == j->end() || it->is_null()) return;
      if (!it->is_string()) {
        ok = false;
        return;
      }
      into = it->get<std::string>();
    };
    text("subject", b.draft.Subject);
    text("body", b.draft.Body);
    text("text", b.draft.Text);
    text("lang", b.lang);
    if (auto it = j->find("saved"); it != j->end() && !it->is_null()) {
      if (it->is_boolean()) b.saved = it->get<bool>();
      else ok = false;
    }
    if (auto it = j->find("revision"); it != j->end() && !it->is_null()) {
      if (it->is_number_integer()) b.revision = it->get<int64_t>();
      else ok = false;
    }
  }
  if (!ok) {
    kit::WriteBadJSON(w, r);
    return std::nullopt;
  }
  return b;
}

std::string langOf(const http::Request& r, const body& b) {
  return srvtext::Pick({std::string(base::TrimSpace(b.lang)), kit::RequestLang(r)});
}

templates::Target targetOf(int64_t scope, std::string lang) {
  templates::Target t;
  t.TenantID = scope;
  t.Lang = std::move(lang);
  return t;
}

void writeRefusal(http::ResponseWriter& w, const http::Request& r, const base::Error& err,
                  const templates::Preview& preview) {
  if (base::Is(err, templates::kErrNoTemplate)) return kit::WriteErrorText(w, 404, "not found");
  if (base::Is(err, templates::kErrTooLarge) || base::Is(err, templates::kErrSandboxTooLarge)) {
    return kit::WriteError(w, r, 413, "template_too_large", {{"kb", "128"}},
                           {"max", static_cast<int64_t>(templates::kMaxPartBytes)});
  }
  if (base::Is(err, templates::kErrTooSlow)) {
    return kit::WriteError(w, r, 422, "template_too_slow", {}, {"detail", err.message()});
  }
  if (base::Is(err, templates::kErrStopped)) {
    return kit::WriteError(w, r, 422, "template_stopped", {}, {"detail", err.message()});
  }
  if (base::Is(err, templates::kErrHooksMissing)) {
    return kit::WriteError(w, r, 422, "template_hooks_missing", {},
                           {"missing", preview.Missing, "preview", templates::ToJSON(preview)});
  }
  kit::WriteError(w, r, 422, "template_invalid", {}, {"detail", err.message()});
}

}  // namespace

void TemplatesAdmin::List(http::ResponseWriter& w, http::Request& r) const {
  int64_t scope = scopeOf(r);
  json rows = json::array();
  for (const auto& d : templates::Catalogue()) rows.push_back(rowFor(r.Context(), *Store, scope, d).j);
  kit::WriteJSON(w, 200,
                 json{{"scope", {{"tenant", scope > 0}}},
                      {"templates", std::move(rows)},
                      {"max_bytes", templates::kMaxPartBytes},
                      {"languages", srvtext::Languages()}});
}

void TemplatesAdmin::Get(http::ResponseWriter& w, http::Request& r) const {
  const templates::Def* d = defOf(w, r);
  if (d == nullptr) return;
  int64_t scope = scopeOf(r);
  row rw = rowFor(r.Context(), *Store, scope, *d);
  json def = defaults(*d);
  json current = def;
  std::optional<model::Template> shown = rw.own;
  if (!shown && rw.source == "instance") {
    if (auto inst = Store->GetTemplate(r.Context(), 0, d->key); inst && *inst) shown = **inst;
  }
  if (shown) current = texts(shown->Subject, shown->Body, shown->TextBody);
  if (base::TrimSpace(current.value("subject", "")).empty()) current["subject"] = def["subject"];
  kit::WriteJSON(w, 200, json{{"template", rw.j}, {"current", current}, {"default", def}});
}

void TemplatesAdmin::Put(http::ResponseWriter& w, http::Request& r) const {
  const templates::Def* d = defOf(w, r);
  if (d == nullptr) return;
  auto b = readBody(w, r);
  if (!b) return;
  if (!d->subject) b->draft.Subject.clear();
  if (!d->text) b->draft.Text.clear();
  int64_t scope = scopeOf(r);
  const base::Context& ctx = r.Context();
  templates::Preview refused;
  auto checked = Templates->Validate(ctx, targetOf(scope, langOf(r, *b)), d->key, b->draft, &refused);
  if (!checked) return writeRefusal(w, r, checked.error(), refused);

  model::Template t;
  t.TenantID = scope;
  t.Key = d->key;
  t.Subject = b->draft.Subject;
  t.Body = b->draft.Body;
  t.TextBody = b->draft.Text;
  if (const model::User* u = auth::UserFrom(ctx); u != nullptr && u->ID > 0) t.UpdatedBy = u->ID;
  auto saved = Store->PutTemplate(ctx, t, b->revision);
  if (!saved) {
    if (base::Is(saved.error(), db::kErrTemplateChanged)) {
      // The editor offers the text saved in between; it needs its revision.
      int64_t current = 0;
      if (auto now = Store->GetTemplate(ctx, scope, d->key); now && *now) current = (*now)->Revision;
      return kit::WriteError(w, r, 409, "template_changed", {}, {"revision", current});
    }
    return kit::WriteErrorText(w, 500, saved.error().message());
  }
  Templates->Forget();
  audit::SetAuditTarget(ctx, d->key, d->key);
  audit::AddAuditDetail(ctx, "revision", saved->Revision);
  if (scope > 0) audit::AddAuditDetail(ctx, "scope", "tenant");
  kit::WriteJSON(w, 200, json{{"template", rowFor(ctx, *Store, scope, *d).j}, {"preview", templates::ToJSON(*checked)}});
}

void TemplatesAdmin::Delete(http::ResponseWriter& w, http::Request& r) const {
  const templates::Def* d = defOf(w, r);
  if (d == nullptr) return;
  int64_t scope = scopeOf(r);
  const base::Context& ctx = r.Context();
  auto removed = Store->DeleteTemplate(ctx, scope, d->key);
  if (!removed) return kit::WriteErrorText(w, 500, removed.error().message());
  Templates->Forget();
  audit::SetAuditTarget(ctx, d->key, d->key);
  audit::AddAuditDetail(ctx, "removed", *removed);
  kit::WriteJSON(w, 200, json{{"template", rowFor(ctx, *Store, scope, *d).j}, {"removed", *removed}});
}

void TemplatesAdmin::Preview(http::ResponseWriter& w, http::Request& r) const {
  const templates::Def* d = defOf(w, r);
  if (d == nullptr) return;
  auto b = readBody(w, r);
  if (!b) return;
  std::string lang = langOf(r, *b);
  auto p = Templates->Preview(r.Context(), targetOf(scopeOf(r), lang), d->key, b->saved ? nullptr : &b->draft);
  if (!p) return writeRefusal(w, r, p.error(), {});
  kit::WriteJSON(w, 200, json{{"preview", templates::ToJSON(*p)}, {"lang", lang}});
}

void TemplatesAdmin::TestMail(http::ResponseWriter& w, http::Request& r) const {
  const templates::Def* d = templates::Find(r.PathValue("key"));
  if (d == nullptr || (d->kind != "mail" && d->key != "mail.layout")) return kit::WriteErrorText(w, 404, "not found");
  const base::Context& ctx = r.Context();
  const model::User* u = auth::UserFrom(ctx);
  std::string to = u != nullptr ? std::string(base::TrimSpace(u->Email)) : std::string();
  if (to.empty() || to.find('@') == std::string::npos) {
    return kit::WriteError(w, r, 409, "template_test_no_address");
  }
  if (!Send || (Ready && !Ready(ctx))) return kit::WriteError(w, r, 503, "template_test_no_mail");
  auto b = readBody(w, r);
  if (!b) return;
  std::string lang = langOf(r, *b);
  auto p = Templates->Preview(ctx, targetOf(scopeOf(r), lang), d->key, b->saved ? nullptr : &b->draft);
  if (!p) return writeRefusal(w, r, p.error(), {});
  audit::SetAuditTarget(ctx, d->key, d->key);
  audit::AddAuditDetail(ctx, "to_self", true);
  auto sent = Send->SendMessage(mailer::WithLanguage(ctx, lang), to, mailer::Message{p->Subject, p->Text, p->HTML});
  if (!sent) return kit::WriteJSON(w, 502, json{{"sent", false}, {"error", sent.error().message()}});
  kit::WriteJSON(w, 200, json{{"sent", true}, {"to", to}});
}

namespace {

using op = void (TemplatesAdmin::*)(http::ResponseWriter&, http::Request&) const;

constexpr std::pair<const char*, op> kActions[] = {
    {"TemplatesAdmin.List", &TemplatesAdmin::List},       {"TemplatesAdmin.Get", &TemplatesAdmin::Get},
    {"TemplatesAdmin.Put", &TemplatesAdmin::Put},         {"TemplatesAdmin.Delete", &TemplatesAdmin::Delete},
    {"TemplatesAdmin.Preview", &TemplatesAdmin::Preview}, {"TemplatesAdmin.TestMail", &TemplatesAdmin::TestMail},
};

}  // namespace

void Register(routes::HandlerSet& set, const std::shared_ptr<TemplatesAdmin>& h) {
  for (const auto& [action, fn] : kActions) {
    set.Set(action, [h, fn](http::ResponseWriter& w, http::Request& r) { ((*h).*fn)(w, r); });
  }
}

}  // namespace tavmo::handlers::templatesadmin
