#include "httpapi/handlers/fm/services.h"

#include <mutex>
#include <shared_mutex>

#include "signin/auth/user.h"
#include "base/strings.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "catalogue/identity/identity.h"
#include "kit/pathkey/pathkey.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::handlers::fm {

namespace {

std::shared_mutex servicesHookMu;
ScanHook servicesScan;
ScanHook servicesScanAfterSave;

ScanHook servicesHook(bool after_save) {
  std::shared_lock lk(servicesHookMu);
  return after_save ? servicesScanAfterSave : servicesScan;
}

}  // namespace

base::Status validateImageRef(std::string_view label, std::string_view value, size_t data_limit) {
  std::string_view v = base::TrimSpace(value);
  if (v.empty()) return base::Ok();
  if (v.starts_with("data:")) {
    if (!v.starts_with("data:image/")) return base::Fail(base::Errorf("{} data URI must be an image", label));
    if (v.size() > data_limit)
      return base::Fail(base::Errorf("{} data URI exceeds {} KB", label, data_limit / 1024));
    return base::Ok();
  }
  if (!v.starts_with("http://") && !v.starts_with("https://") && !v.starts_with("/")) {
    return base::Fail(base::Error(std::string(label) +
                                  " must be an http(s) URL, a site-relative path or a data:image/\u2026 URI"));
  }
  if (v.size() > 2048) return base::Fail(base::Errorf("{} is too long", label));
  return base::Ok();
}

void setAntivirusHooks(ScanHook scan, ScanHook after_save) {
  std::unique_lock lk(servicesHookMu);
  servicesScan = std::move(scan);
  servicesScanAfterSave = std::move(after_save);
}

void EnqueueAntivirusScan(const base::Context& ctx, const model::Node* node) {
  if (node == nullptr || node->TransferState == "staged") return;
  if (auto hook = servicesHook(false)) hook(base::WithoutCancel(ctx), *node);
}

void enqueueAntivirusScanAfterSave(const base::Context& ctx, const model::Node* node) {
  if (node == nullptr || node->TransferState == "staged") return;
  if (auto hook = servicesHook(true)) {
    hook(base::WithoutCancel(ctx), *node);
    return;
  }
  EnqueueAntivirusScan(ctx, node);
}

base::Result<model::Node> CatalogueOnDemand(const base::Context& ctx, db::Store* store,
                                            const kit::StorageResolverFunc& drivers, writepath::Syncer* writer,
                                            int64_t storage_id, std::string_view path) {
  std::string p = base::CleanPath("/" + base::ReplaceAll(path, "\\", "/"));
  p = std::string(base::Trim(p, "/"));
  if (p.empty() || p == ".") return base::Fail(base::Error("a storage root has no catalogue row to share"));
  if (store == nullptr) return base::Fail(base::Error("storage unavailable"));
  if (auto live = store->GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, "/" + p))) return *live;
  if (!drivers || writer == nullptr) return base::Fail(base::Error("storage unavailable"));
  auto st = store->GetStorage(ctx, storage_id);
  if (!st) return base::Fail(base::Error("storage row missing"));
  auto drv = drivers(storage_id);
  if (!drv) return base::Fail(drv.error());
  auto obj = (*drv)->Stat(ctx, p);
  if (!obj) return base::Fail(obj.error());
  if (obj->Kind == storage::KindDir) {
    auto id = writer->EnsureDirChain(ctx, *st, p);
    if (!id || !*id) return base::Fail(base::Error(p + " could not be recorded in the catalogue"));
    return store->GetNode(ctx, **id);
  }
  if (obj->Kind == storage::KindFile) {
    auto rows = writer->WriteRows(ctx, *st, p, obj->Size, obj->Mime);
    if (!rows.OK || !rows.Node) return base::Fail(base::Error(p + " could not be recorded in the catalogue"));
    return *rows.Node;
  }
  return base::Fail(base::Error(p + " is neither a file nor a folder"));
}

// ---- account checks ------------------------------------------------------------------

std::string accountProblem::message(std::string_view lang) const {
  if (count) return srvtext::Plural(lang, key, *count, vars);
  return srvtext::Text(lang, key, vars);
}

std::optional<accountProblem> emailFormatProblem(std::string_view address) {
  std::string_view a = base::TrimSpace(address);
  if (a.empty()) return accountProblem{400, "email_required", "email", "server.account.email_required", {}, {}};
  auto at = a.find('@');
  bool ok = at != std::string_view::npos && at > 0 && a.find('@', at + 1) == std::string_view::npos &&
            a.find_first_of(" \t\r\n<>,;\"") == std::string_view::npos;
  if (ok) {
    std::string_view domain = a.substr(at + 1);
    auto dot = domain.find('.');
    ok = dot != std::string_view::npos && dot > 0 && dot + 1 < domain.size() && !domain.ends_with(".");
  }
  if (!ok) {
    return accountProblem{400, "email_invalid", "email", "server.account.email_invalid", {{"email", std::string(a)}}, {}};
  }
  return std::nullopt;
}

std::optional<accountProblem> emailProblem(const base::Context& ctx, db::UsersStore& store, std::string_view address,
                                           int64_t excluded) {
  if (auto p = emailFormatProblem(address)) return p;
  std::string a = base::ToLower(base::TrimSpace(address));
  auto u = store.GetUserByEmail(ctx, a);
  if (u && u->ID != excluded)
    return accountProblem{409, "email_taken", "email", "server.account.email_taken", {{"email", a}}, {}};
  return std::nullopt;
}

namespace {
accountProblem servicesUsernameRefusal(const identity::Problem& p, std::string_view name) {
  std::string kind = p.Kind == "char" && p.Char == " " ? "space" : p.Kind;
  accountProblem out{400, "username_invalid", "username", std::string("server.account.") + "username_" + kind, {}, {}};
  if (kind == "char") out.vars["char"] = p.Char;
  if (kind == "long" || kind == "short") out.count = p.Limit;
  if (kind == "reserved") out.vars["name"] = std::string(name);
  return out;
}
}  // namespace

std::optional<accountProblem> usernameProblem(const base::Context& ctx, db::UsersStore& store,
                                              std::string_view username, int64_t excluded) {
  if (auto p = identity::Check(username)) return servicesUsernameRefusal(*p, username);
  auto u = store.GetUserByUsername(ctx, username);
  if (u && u->ID != excluded) {
    return accountProblem{409, "username_taken", "username", "server.account.username_taken",
                          {{"name", std::string(username)}}, {}};
  }
  return std::nullopt;
}

void AuthSelfCheck::CheckAccount(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  const auto* user = auth::UserFrom(ctx);
  if (user == nullptr) {
    kit::WriteErrorText(w, 401, "unauthorized");
    return;
  }
  auto raw = http::ReadBody(r, 8192);
  nlohmann::json body;
  try {
    if (!raw) throw nlohmann::json::type_error::create(302, "unreadable or too long", nullptr);
    body = nlohmann::json::parse(*raw);
    if (!body.is_object()) throw nlohmann::json::type_error::create(302, "not an object", nullptr);
    for (const char* k : {"email", "username", "for"})
      if (body.contains(k) && !body[k].is_string() && !body[k].is_null()) throw nlohmann::json::type_error::create(302, k, nullptr);
  } catch (const nlohmann::json::exception&) {
    kit::WriteJSON(w, 400, nlohmann::json{{"error", "bad_request"}, {"message", "bad json"}});
    return;
  }
  bool forNew = body.value("for", "") == "new";
  bool lookups = false;
  int64_t excluded = 0;
  if (forNew) {
    lookups = MayAdminister ? MayAdminister(ctx) : user->Role == "admin";
  } else {
    lookups = !ACL || kit::CallerCan(ctx, ACL.get(), "account.edit");
    excluded = user->ID;
  }
  std::string lang = kit::RequestLang(r);
  nlohmann::json out = nlohmann::json::object();
  auto put = [&](const std::optional<accountProblem>& p) {
    if (p) out[p->field] = {{"error", p->code}, {"message", p->message(lang)}};
  };
  if (body.contains("email") && body["email"].is_string()) {
    std::string email = base::ToLower(base::TrimSpace(body["email"].get<std::string>()));
    bool same = !forNew && email == base::ToLower(base::TrimSpace(user->Email));
    if (!same) put(lookups ? emailProblem(ctx, *Store, email, excluded) : emailFormatProblem(email));
  }
  if (body.contains("username") && body["username"].is_string()) {
    // The rules judge the name as typed (a capital letter is refused);
    // "taken" compares the normalised form.
    std::string typed(base::TrimSpace(body["username"].get<std::string>()));
    std::string name = identity::Normalize(typed);
    bool same = !forNew && name == user->Username;
    if (!same) {
      if (auto p = identity::Check(typed)) {
        put(servicesUsernameRefusal(*p, typed));
      } else if (lookups) {
        put(usernameProblem(ctx, *Store, name, excluded));
      }
    }
  }
  kit::WriteJSON(w, 200, out);
}

}  // namespace tavmo::handlers::fm
