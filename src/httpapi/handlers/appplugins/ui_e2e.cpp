// The end-to-end door of app interfaces (actions.h, ui.h): the server
// holds no key to an encrypted folder, so an interface running in the
// browser that unlocked it may read and save its files as ciphertext, when
// the app was granted that, the instance allows it and the file is in no
// vault. Without the flag, interfaces are refused at encrypted content.
#include <cstring>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "base/head_reader.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/apps.h"
#include "content/e2e/e2e.h"
#include "content/e2e/marks.h"
#include "edge/clientip/clientip.h"
#include "httpapi/handlers/appplugins/actions.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "edge/instancesettings/instancesettings.h"
#include "httpapi/handlers/kit/settings_read.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "kit/e2eformat/e2eformat.h"
#include "kit/e2eformat/keyfile.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::appplugins {

namespace {

// The most bytes of a key file read.
constexpr size_t kKeyFileMax = 1 << 20;
// The content magic and its format version byte.
constexpr size_t kCipherHead = 9;

}  // namespace

bool wantsE2E(const http::Request& r) { return r.QueryValue("e2e") == "1"; }

bool e2eKindUnreadable(const base::Context& ctx, db::NodesStore* store, storage::Driver* drv, int64_t storage_id,
                       std::string_view path) {
  const std::string rel(base::Trim(path, "/"));
  if (drv == nullptr || store == nullptr) return false;
  const size_t slash = rel.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
  if (!e2eformat::LooksEncryptedName(name)) return false;
  const std::string folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  std::optional<std::string> root = e2e::FindRoot(ctx, *store, storage_id, folder);
  if (!root) return false;
  const std::string keyFile = root->empty() ? std::string(e2eformat::kKeyFileName)
                                            : *root + "/" + std::string(e2eformat::kKeyFileName);
  auto opened = drv->Read(ctx, keyFile);
  if (!opened || !*opened) return false;
  auto text = base::ReadAll(**opened, kKeyFileMax);
  (void)(*opened)->Close();
  return text && e2eformat::NamesEncrypted(*text);
}

std::pair<std::string, bool> bodyHead(base::Reader& body, size_t n) {
  std::string head(n, '\0');
  size_t got = 0;
  bool ok = true;
  while (got < n) {
    auto k = body.Read(head.data() + got, n - got);
    if (!k) ok = false;
    if (!k || *k == 0) break;
    got += *k;
  }
  head.resize(got);
  return {std::move(head), ok};
}

std::pair<std::shared_ptr<base::Reader>, bool> encryptedBody(std::shared_ptr<base::Reader> body) {
  std::string head = bodyHead(*body, kCipherHead).first;
  const bool cipher = head.size() == kCipherHead && std::string_view(head).substr(0, 8) == e2e::kBlobMagic &&
                      (head[8] == 1 || head[8] == 2);
  return {std::make_shared<base::HeadThenRest>(std::move(head), std::move(body)), cipher};
}

bool AppPlugins::e2eDoor(http::ResponseWriter& w, const http::Request& r, const runtime::Installed& app,
                         int64_t storage_id, std::string_view path, std::string_view kind, bool writing) const {
  if (kind == e2e::kKindFile) {
    kit::RefuseEncryptedAtDoor(w, r, kind, path, writing);
    return false;
  }
  if (kind != e2e::kKindFolder) {
    kit::WriteErrorSaid(w, r, 409, "changed", "app_save_changed", {{"name", std::string(path)}});
    return false;
  }
  if (!app.Grants.Has("files:e2e-plaintext")) {
    kit::WriteErrorSaid(w, r, 403, "not_granted", "not_granted", {{"permission", "files:e2e-plaintext"}});
    return false;
  }
  if (!kit::SettingOn(r.Context(), Store.get(), instancesettings::AppsE2EPlaintext())) {
    kit::WriteErrorSaid(w, r, 403, "encrypted", "app_e2e_off");
    return false;
  }
  // Without an access resolver no vault can be told, and none is let
  // through unasked.
  kit::SetPtr vaults = ACL ? ACL->Locks(r.Context(), storage_id) : nullptr;
  if (!ACL || (vaults && vaults->VaultRoot(path))) {
    kit::WriteErrorSaid(w, r, 403, "encrypted", "app_e2e_vault", {{"name", std::string(path)}});
    return false;
  }
  return true;
}

std::pair<std::optional<e2eHandover>, bool> AppPlugins::e2eRead(http::ResponseWriter& w, const http::Request& r,
                                                                const runtime::Installed& app,
                                                                std::string_view path) const {
  const base::Context& ctx = r.Context();
  auto resolved = resolvePaths(ctx, Store.get(), 0, {std::string(path)});
  if (!resolved || resolved->rels.size() != 1) return {std::nullopt, true};
  const int64_t sid = resolved->storage_id;
  const std::string& rel = resolved->rels[0];
  if (!kit::OwnsStorageQuiet(r, sid) || !fm::RootAllows(ctx, Store.get(), sid, rel) ||
      !fm::ACLAllowID(ctx, ACL.get(), Store.get(), sid, rel, kit::kLevelViewer)) {
    return {std::nullopt, true};
  }
  const std::string kind = e2e::EncryptedAtDoor(ctx, Store.get(), sid, rel);
  if (kind.empty()) return {std::nullopt, true};
  if (!e2eDoor(w, r, app, sid, rel, kind, false)) return {std::nullopt, false};
  e2eHandover h{sid, rel, false};
  if (Files && Files->Resolver) {
    if (auto drv = Files->Resolver(sid); drv && *drv) h.kindUnread = e2eKindUnreadable(ctx, Store.get(), drv->get(), sid, rel);
  }
  return {std::move(h), true};
}

base::Status AppPlugins::auditE2E(const http::Request& r, std::string_view app, std::string_view view,
                                  int64_t storage_id, std::string_view path, std::string_view kind,
                                  int64_t size) const {
  if (!Store) return base::Fail(base::Error("app ui: no catalogue for the audit row"));
  nlohmann::ordered_json meta{{"storage_id", storage_id}, {"path", std::string(path)}, {"view", std::string(view)}};
  if (kind == "save") meta["size"] = size;
  model::AuditEntry row;
  if (const model::User* u = auth::UserFrom(r.Context())) row.UserID = u->ID;
  row.Action = kind == "save" ? "app_plugin.e2e_save" : "app_plugin.e2e_read";
  row.TargetType = "app_plugin";
  row.TargetID = std::string(app);
  row.Metadata = model::RawJSON(meta.dump());
  row.IP = clientip::Of(r);
  return Store->InsertAuditEntry(r.Context(), row);
}

}  // namespace tavmo::handlers::appplugins
