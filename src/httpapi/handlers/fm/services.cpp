#include "httpapi/handlers/fm/services.h"

#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "signin/auth/user.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/accountrules/accountrules.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "catalogue/identity/identity.h"
#include "kit/pathkey/pathkey.h"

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
  std::optional<int64_t> own;
  if (forNew) {
    lookups = MayAdminister ? MayAdminister(ctx) : user->Role == "admin";
  } else {
    lookups = !ACL || kit::CallerCan(ctx, ACL.get(), "account.edit");
    own = user->ID;
  }
  std::string lang = kit::RequestLang(r);
  nlohmann::json out = nlohmann::json::object();
  auto put = [&](const std::optional<accountrules::AccountProblem>& p) {
    if (p) out[p->Field] = {{"error", p->Code}, {"message", p->Message(lang)}};
  };
  if (body.contains("email") && body["email"].is_string()) {
    std::string email = base::ToLower(base::TrimSpace(body["email"].get<std::string>()));
    bool same = !forNew && email == base::ToLower(base::TrimSpace(user->Email));
    if (!same) put(lookups ? accountrules::EmailProblem(ctx, *Store, email, own) : accountrules::EmailFormatProblem(email));
  }
  if (body.contains("username") && body["username"].is_string()) {
    // The rules judge the name as typed (a capital letter is refused);
    // "taken" compares the normalised form.
    std::string typed(base::TrimSpace(body["username"].get<std::string>()));
    std::string name = identity::Normalize(typed);
    bool same = !forNew && name == user->Username;
    if (!same) {
      if (auto p = identity::Check(typed)) {
        put(accountrules::UsernameRefusal(*p, typed));
      } else if (lookups) {
        put(accountrules::UsernameProblem(ctx, *Store, name, own));
      }
    }
  }
  kit::WriteJSON(w, 200, out);
}

}  // namespace tavmo::handlers::fm
