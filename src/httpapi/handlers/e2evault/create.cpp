// Making a vault, and the guard that keeps ordinary uploads from changing a
// vault's key file.
#include <nlohmann/json.hpp>

#include "access/writegate/writegate.h"
#include "backends/storage/guards.h"
#include "backends/storage/landing.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/e2e/e2e.h"
#include "content/writepath/writepath.h"
#include "httpapi/handlers/e2evault/e2evault.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/kit/raw_members.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "kit/e2eformat/keyfile.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::e2evault {

namespace {

// Writes data to a path nothing holds yet: staged beside it and moved in
// without replacing where the driver renames, else written after a check.
base::Status writeNew(const base::Context& ctx, const storage::DriverPtr& drv, std::string_view path,
                      std::string_view data) {
  base::StringReader body{std::string(data)};
  if (drv->Name() != "s3" && storage::As<storage::Mover>(drv) != nullptr) {
    storage::Landing landing(drv, vaultParent(path));
    return landing.Put(ctx, path, body, static_cast<int64_t>(data.size()), vaultRandHex(6), false);
  }
  if (storage::Exists(ctx, *drv, path)) return base::Fail(storage::ErrExist);
  auto* wr = storage::As<storage::Writer>(drv);
  if (wr == nullptr) return base::Fail(storage::ErrUnsupported);
  return wr->Write(ctx, path, body, static_cast<int64_t>(data.size()));
}

}  // namespace

std::pair<std::string, e2eformat::VaultInfo> vaultMarker(std::string_view key_file) {
  auto parsed = e2eformat::ParseVaultKeyFile(key_file);
  if (parsed.Err) return {parsed.Err->message(), {}};
  if (!parsed.Vault) return {"the key file does not name the vault feature", {}};
  if (parsed.Info.PackLog2 != 22 && parsed.Info.PackLog2 != 24)
    return {"a new vault's packs are 2^22 or 2^24 bytes", parsed.Info};
  auto doc = nlohmann::json::parse(key_file, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {"the key file is not a JSON object", parsed.Info};
  for (const char* member : {"salt", "verify"}) {
    auto it = doc.find(member);
    if (it == doc.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
      return {std::string("the key file has no ") + member, parsed.Info};
  }
  auto iter = doc.find("iter");
  bool integer = iter != doc.end() && (iter->is_number_integer() || iter->is_number_unsigned());
  if (!integer || (iter->is_number_integer() && iter->get<int64_t>() <= 0) ||
      (iter->is_number_unsigned() && iter->get<uint64_t>() == 0))
    return {"the key file has no iter", parsed.Info};
  return {"", parsed.Info};
}

bool refuseVaultKeyFile(http::ResponseWriter& w, const http::Request& r, storage::Driver& drv,
                        std::string_view path, std::string_view content) {
  const base::Context& ctx = r.Context();
  std::optional<std::string> prev;
  if (storage::Exists(ctx, drv, path)) prev = readSmall(ctx, drv, path).value_or(std::string());
  std::optional<std::string_view> before;
  if (prev) before = *prev;
  if (e2eformat::KeepsVaultBlock(before, content)) return false;
  std::string rel(base::Trim(path, "/"));
  kit::AnswerGate(w, r, writegate::VaultPathError{vaultParent(rel), rel, true}.AsError());
  return true;
}

// ---- creation ------------------------------------------------------------------------

void E2EVault::Create(http::ResponseWriter& w, http::Request& r) const {
  if (!on(w, r)) return;
  auto badJSON = [&] {
    vaultRefuse(w, r, 400, "VAULT_BAD_REQUEST", "server.e2e.vault.bad_request", {}, {{"detail", "bad json"}});
  };
  auto badObject = [&](const std::string& detail) {
    vaultRefuse(w, r, 400, "VAULT_BAD_OBJECT", "server.e2e.vault.bad_object", {}, {{"detail", detail}});
  };
  // The body: at most 1 MiB; what lies beyond is not read, so an over-long
  // body fails to decode.
  auto [body, ok] = confinedBody(w, r, kBodyMax);
  if (!ok) return;
  auto members = kit::rawMembers(body);
  if (!members) return badJSON();
  auto fieldText = [&](const char* name) -> std::optional<std::string> {
    auto it = members->find(name);
    if (it == members->end()) return std::string();
    auto v = nlohmann::json::parse(it->second, nullptr, false);
    if (v.is_null()) return std::string();
    if (!v.is_string()) return std::nullopt;
    return v.get<std::string>();
  };
  auto pathText = fieldText("path");
  auto indexText = fieldText("index");
  if (!pathText || !indexText) return badJSON();
  std::string marker;
  if (auto it = members->find("marker"); it != members->end()) marker = it->second;

  const base::Context& ctx = r.Context();
  auto at = place(w, r, *pathText);
  if (!at) return;
  const model::Storage& st = at->st;
  const std::string folder = at->rel;
  const std::string parent = vaultParent(folder);
  const std::string keyPath = vaultJoin(folder, kKeyFileName);
  const std::string indexPath = vaultJoin(folder, e2eformat::VaultIndexPath(1));
  if (st.ReadOnly) return kit::WriteError(w, r, 403, "read_only");
  if (!may(w, r, st, parent, {"files.create"})) return;
  if (kit::Gate(w, r, M->ACL.get(), st.ID,
                {writegate::Writes(folder).ForVault(), writegate::Writes(keyPath).ForVault(),
                 writegate::Writes(indexPath).ForVault()}))
    return;
  auto [reason, info] = vaultMarker(marker);
  if (!reason.empty()) return badObject(reason);
  auto index = base::Base64Decode(*indexText);
  if (!index) index = base::Base64RawStdDecode(*indexText);
  if (!index || index->size() != kFirstIndexSize ||
      !e2eformat::CheckVaultIndexHeader(std::string_view(*index).substr(0, e2eformat::kIndexHeaderSize), 1))
    return badObject("index must be the base64 of generation 1's 65536-byte index file");

  // Creations of one folder run one at a time, so the empty-folder check
  // and the writes below are one step for this server.
  auto release = creating_->Lock(std::to_string(st.ID) + ":" + folder);
  struct unlock {
    keylock::Release& f;
    ~unlock() { f(); }
  } unlocked{release};

  if (e2e::FindRoot(ctx, *M->Store, st.ID, parent))
    return vaultRefuse(w, r, 409, "VAULT_NESTED", "server.e2e.vault.nested", {}, {});
  storage::DriverPtr drv;
  if (M->Drivers) {
    auto got = M->Drivers(st.ID);
    if (got) drv = *got;
  }
  if (!drv) return kit::WriteErrorText(w, 503, "storage_unavailable");
  auto* writer = storage::As<storage::Writer>(drv);
  if (writer == nullptr) return kit::WriteErrorText(w, 501, "driver does not support write");
  auto exists = [&] { vaultRefuse(w, r, 409, "VAULT_EXISTS", "server.e2e.vault.exists", {}, {}); };
  bool existed = false;
  if (auto seen = drv->Stat(ctx, folder); seen) {
    if (seen->Kind != storage::KindDir) return exists();
    existed = true;
    auto listed = drv->List(ctx, folder);
    if (!listed && !base::Is(listed.error(), storage::ErrNotFound))
      return kit::WriteErrorText(w, 503, "storage_unavailable");
    if (listed)
      for (const auto& o : *listed)
        if (o.Name != ".keepdir") return exists();
  } else if (!base::Is(seen.error(), storage::ErrNotFound)) {
    return kit::WriteErrorText(w, 503, "storage_unavailable");
  }
  if (Policy) {
    auto allowed = Policy->CheckCreate(ctx, auth::UserFrom(ctx), &st, keyPath);
    if (!allowed) {
      auto err = e2epolicy::DoorError(auth::UserFrom(ctx), &st, allowed.error());
      if (!kit::RefuseEncryption(w, r, err)) kit::WriteErrorText(w, 403, err.message());
      return;
    }
  }
  if (quotaRefused(w, r, static_cast<int64_t>(index->size() + marker.size()))) return;

  // The writes go on when the client goes away: a vault is made whole or
  // cleaned up.
  base::Context wctx = base::WithoutCancel(ctx);
  auto cleanUp = [&] {
    vaultRemove(wctx, *drv, indexPath);
    vaultRemove(wctx, *drv, keyPath);
    if (!existed) {
      vaultRemove(wctx, *drv, vaultJoin(folder, "v"));
      vaultRemove(wctx, *drv, folder);
    }
  };
  if (!existed && drv->Name() != "s3") {
    if (auto* mk = storage::As<storage::Mkdirer>(drv)) {
      auto made = mk->Mkdir(wctx, folder);
      if (!made) return kit::WriteDriverErr(w, r, "mkdir", made.error());
    }
  }
  if (auto wrote = writeNew(wctx, drv, keyPath, marker); !wrote) {
    if (base::Is(wrote.error(), storage::ErrExist)) {
      // Another writer made the key file first: what is there is theirs.
      return exists();
    }
    cleanUp();
    return kit::WriteDriverErr(w, r, "write", wrote.error());
  }
  vaultMkdirs(wctx, *drv, folder, "v/idx");
  base::StringReader indexBody{std::string(*index)};
  if (auto wrote = writer->Write(wctx, indexPath, indexBody, static_cast<int64_t>(index->size())); !wrote) {
    cleanUp();
    return kit::WriteDriverErr(w, r, "write", wrote.error());
  }

  if (auto dir = M->EnsureDir ? M->EnsureDir(wctx, st.ID, folder) : base::Result<std::optional<int64_t>>(std::nullopt);
      !dir)
    base::DefaultLogger().Warn("vault: catalogue", {{"storage", st.Name}, {"err", dir.error().message()}});
  recordFile(wctx, st, *drv, keyPath, static_cast<int64_t>(marker.size()), "application/json");
  recordFile(wctx, st, *drv, indexPath, static_cast<int64_t>(index->size()), "application/octet-stream");
  audit(wctx, &r, vaultViewer(ctx), "vault.create", info.IDHex(),
        {{"storage", st.Name}, {"folder", folder}, {"pack_log2", info.PackLog2}});
  writepath::Announce(st.ID, parent, "create", vaultLeaf(folder));
  nlohmann::ordered_json out = folderOwner(wctx, st, folder, vaultViewer(ctx));
  out["generation"] = 1;
  kit::WriteJSON(w, 201, out);
}

}  // namespace tavmo::handlers::e2evault
