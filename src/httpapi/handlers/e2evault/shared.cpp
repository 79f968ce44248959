// What every vault route shares: the switch, placing and opening a vault,
// answers, listings of index generations and packs, catalogue rows, quota,
// audit rows and owners.
#include <algorithm>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "backends/storage/guards.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/apps.h"
#include "content/quota/quota.h"
#include "content/realtime/emitter.h"
#include "edge/clientip/clientip.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/e2evault/e2evault.h"
#include "signin/confine/confine.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/kit/notices.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "kit/pathkey/pathkey.h"
#include "kit/tenant/tenant.h"
#include "lib/crypto/random.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::e2evault {

namespace {

bool notFound(const base::Error& err) { return base::Is(err, storage::ErrNotFound); }

nlohmann::ordered_json holderJSON(const vaultlock::Holder& h) {
  return nlohmann::ordered_json{{"name", h.Name}, {"client", h.Client}, {"label", h.Label}};
}

}  // namespace

// ---- answers -----------------------------------------------------------------------

void vaultRefuse(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                 std::string_view key, const std::map<std::string, std::string>& vars,
                 const nlohmann::ordered_json& extra) {
  nlohmann::ordered_json body{{"error", std::string(code)},
                              {"message", srvtext::Text(kit::RequestLang(r), key, vars)}};
  if (extra.is_object())
    for (const auto& [k, v] : extra.items()) body[k] = v;
  kit::WriteJSON(w, status, body);
}

void lockAnswer(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  if (const auto* locked = base::As<vaultlock::LockedError>(err)) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(locked->RetryAfter).count();
    int64_t secs = ms <= 0 ? 0 : (ms + 999) / 1000;
    return vaultRefuse(w, r, 409, "VAULT_LOCKED", "server.e2e.vault.locked", {{"name", locked->Holder.Name}},
                       {{"holder", holderJSON(locked->Holder)}, {"since", vaultTime(locked->Since)},
                        {"retry_after", secs}});
  }
  if (const auto* lost = base::As<vaultlock::LostError>(err)) {
    nlohmann::ordered_json extra{{"reason", lost->Reason}};
    if (lost->Holder) extra["holder"] = holderJSON(*lost->Holder);
    return vaultRefuse(w, r, 409, "VAULT_LOCK_LOST", "server.e2e.vault.lock_lost." + lost->Reason, {}, extra);
  }
  if (base::Is(err, vaultlock::ErrLost)) {
    return vaultRefuse(w, r, 409, "VAULT_LOCK_LOST", "server.e2e.vault.lock_lost.expired", {},
                       {{"reason", "expired"}});
  }
  if (base::Is(err, vaultlock::ErrBusy)) return vaultRefuse(w, r, 503, "VAULT_BUSY", "server.e2e.vault.busy", {}, {});
  base::DefaultLogger().Warn("vault: lock", {{"err", err.message()}});
  kit::WriteErrorText(w, 500, "vault lock unavailable");
}

std::string vaultTime(base::Time t) { return base::FormatRFC3339(t); }

std::string cutLabel(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  // At most kLabelMax code points (continuation bytes are 10xxxxxx).
  size_t points = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) == 0x80) continue;
    if (++points > kLabelMax) {
      out.resize(i);
      break;
    }
  }
  return out;
}

std::string vaultJoin(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "/" + std::string(b);
}

std::string vaultParent(std::string_view rel) {
  auto cut = rel.rfind('/');
  return cut == std::string_view::npos ? std::string() : std::string(rel.substr(0, cut));
}

std::string vaultLeaf(std::string_view rel) {
  auto cut = rel.rfind('/');
  return std::string(cut == std::string_view::npos ? rel : rel.substr(cut + 1));
}

int64_t vaultViewer(const base::Context& ctx) {
  const model::User* u = auth::UserFrom(ctx);
  return u != nullptr ? u->ID : 0;
}

std::string vaultRandHex(size_t n) {
  auto b = crypto::RandomBytes(n);
  if (b && b->size() == n) return base::HexEncode(*b);
  return fmt::format("{:x}", base::UnixNanos(base::Now()));
}

// ---- bodies and small files -----------------------------------------------------

std::pair<std::string, bool> confinedBody(http::ResponseWriter& w, http::Request& r, int64_t limit) {
  auto read = http::ReadBody(r, limit);
  if (!read) {
    if (base::Is(read.error(), http::kErrBodyTooLarge))
      kit::WriteErrorText(w, 413, "request body too large");
    else
      kit::WriteBadJSON(w, r);
    return {{}, false};
  }
  auto root = confine::CallerRoot(r.Context());
  if (!root) return {std::move(*read), true};
  auto out = confine::confineBody(*root, *read);
  if (!out) {
    if (base::Is(out.error(), confine::ErrBadJSON))
      kit::WriteErrorText(w, 400, "bad json");
    else
      kit::WriteErrorSaid(w, r, 403, "permission_denied", "outside_root");
    return {{}, false};
  }
  return {std::move(*out), true};
}

std::optional<std::string> readSmall(const base::Context& ctx, storage::Driver& drv, std::string_view path) {
  auto opened = drv.Read(ctx, path);
  if (!opened || !*opened) return std::nullopt;
  base::LimitReader limited(**opened, static_cast<int64_t>(1) << 20);
  auto bytes = base::ReadAll(limited);
  (void)(*opened)->Close();
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// ---- the exact reader ------------------------------------------------------------------

base::Result<size_t> exactReader::Read(char* buf, size_t n) {
  if (remain_ > 0) {
    size_t want = std::min<size_t>(n, static_cast<size_t>(remain_));
    auto got = r_.Read(buf, want);
    if (!got) {
      bad_ = true;
      return base::Fail(base::Error(kErrExactSize));
    }
    if (*got == 0) {
      bad_ = true;
      return base::Fail(base::Error(kErrExactSize));
    }
    remain_ -= static_cast<int64_t>(*got);
    return *got;
  }
  char probe;
  auto got = r_.Read(&probe, 1);
  if (got && *got == 0) return size_t{0};
  bad_ = true;
  return base::Fail(base::Error(kErrExactSize));
}

// ---- listings ------------------------------------------------------------------------

base::Result<std::vector<vaultIndexObj>> vaultIndexes(const base::Context& ctx, storage::Driver& drv,
                                                      std::string_view folder, bool sweep, base::Time now) {
  std::vector<vaultIndexObj> out;
  std::string dir = vaultJoin(folder, "v/idx");
  auto listed = drv.List(ctx, dir);
  if (!listed) {
    if (notFound(listed.error())) return out;
    return base::Fail(listed.error());
  }
  for (const auto& o : *listed) {
    if (o.Kind == storage::KindDir) continue;
    auto p = e2eformat::ParseVaultPath("v/idx/" + o.Name);
    if (p.Kind == e2eformat::VaultPathKind::Index) {
      out.push_back({p.Generation, o.Size, o.Mtime});
    } else if (p.Kind == e2eformat::VaultPathKind::Temp && sweep && !base::IsZero(o.Mtime) &&
               now - o.Mtime > kStaleTemp) {
      vaultRemove(ctx, drv, vaultJoin(dir, o.Name));
    }
  }
  std::sort(out.begin(), out.end(), [](const vaultIndexObj& a, const vaultIndexObj& b) { return a.gen < b.gen; });
  return out;
}

base::Result<std::vector<storage::Object>> vaultPacks(const base::Context& ctx, storage::Driver& drv,
                                                      std::string_view folder) {
  std::vector<storage::Object> out;
  std::string dir = vaultJoin(folder, "v/p");
  auto listed = drv.List(ctx, dir);
  if (!listed) {
    if (notFound(listed.error())) return out;
    return base::Fail(listed.error());
  }
  for (const auto& sub : *listed) {
    if (sub.Kind != storage::KindDir || sub.Name.size() != 2) continue;
    auto inner = drv.List(ctx, dir + "/" + sub.Name);
    if (!inner) {
      if (notFound(inner.error())) continue;
      return base::Fail(inner.error());
    }
    for (auto& o : *inner) {
      if (o.Kind == storage::KindDir) continue;
      auto p = e2eformat::ParseVaultPath("v/p/" + sub.Name + "/" + o.Name);
      if (p.Kind != e2eformat::VaultPathKind::Pack) continue;
      o.Name = base::HexEncode(p.ID);
      out.push_back(std::move(o));
    }
  }
  return out;
}

void vaultRemove(const base::Context& ctx, storage::Driver& drv, std::string_view path) {
  auto* del = storage::As<storage::Deleter>(drv);
  if (del == nullptr) return;
  auto gone = del->Delete(ctx, path);
  if (!gone && !notFound(gone.error()))
    base::DefaultLogger().Warn("vault: remove", {{"path", std::string(path)}, {"err", gone.error().message()}});
}

void vaultMkdirs(const base::Context& ctx, storage::Driver& drv, std::string_view base_path, std::string_view rel) {
  auto* mk = storage::As<storage::Mkdirer>(drv);
  if (mk == nullptr || drv.Name() == "s3") return;
  std::string sofar;
  for (const auto& seg : base::Split(rel, "/")) {
    if (seg.empty()) continue;
    sofar = vaultJoin(sofar, seg);
    (void)mk->Mkdir(ctx, vaultJoin(base_path, sofar));
  }
}

// ---- the record's shared operations -------------------------------------------------

base::Time E2EVault::now() const { return base::Now(); }

bool E2EVault::on(http::ResponseWriter& w, const http::Request& r) const {
  if (Enabled && M && Locks) return true;
  vaultRefuse(w, r, 404, "VAULT_DISABLED", "server.e2e.vault.disabled", {}, {});
  return false;
}

std::optional<E2EVault::placed> E2EVault::place(http::ResponseWriter& w, const http::Request& r,
                                                 std::string_view text) const {
  const base::Context& ctx = r.Context();
  if (auth::UserFrom(ctx) == nullptr) {
    kit::WriteErrorText(w, 401, "unauthorized");
    return std::nullopt;
  }
  // A confined caller's path is read inside its root.
  auto root = confine::CallerRoot(ctx);
  std::string mapped(text);
  if (root) {
    auto cut0 = mapped.find("://");
    std::string storage = cut0 == std::string::npos ? root->Adapter : mapped.substr(0, cut0);
    std::string raw = cut0 == std::string::npos ? mapped : mapped.substr(cut0 + 3);
    if (storage.empty()) storage = root->Adapter;
    if (kit::CleanRel(raw).empty()) raw = kit::CleanRel(root->Rel);
    if (confine::Within(*root, storage, raw)) mapped = storage + "://" + kit::CleanRel(raw);
  }
  auto cut = mapped.find("://");
  std::string name = cut == std::string::npos ? std::string() : mapped.substr(0, cut);
  std::string path = cut == std::string::npos ? mapped : mapped.substr(cut + 3);
  if (name.empty() || kit::PathHasDotDot(path)) {
    vaultRefuse(w, r, 400, "VAULT_BAD_REQUEST", "server.e2e.vault.bad_request", {},
                {{"detail", "path must be <storage>://<folder>"}});
    return std::nullopt;
  }
  std::string folder(base::Trim(base::CleanPath("/" + path), "/"));
  if (folder.empty()) {
    vaultRefuse(w, r, 400, "VAULT_BAD_REQUEST", "server.e2e.vault.bad_request", {},
                {{"detail", "a vault is a folder, not a storage's root"}});
    return std::nullopt;
  }
  if (root && !confine::Within(*root, name, folder)) {
    kit::WriteErrorSaid(w, r, 403, "permission_denied", "outside_root");
    return std::nullopt;
  }
  auto st = M->Store->GetStorageByName(ctx, name);
  if (!st || !tenant::CanAccessStorage(tenant::FromContext(ctx), st->ID)) {
    kit::WriteErrorText(w, 400, "unknown adapter: " + name);
    return std::nullopt;
  }
  if (root && !confine::Within(*root, st->Name, folder)) {
    kit::WriteErrorSaid(w, r, 403, "permission_denied", "outside_root");
    return std::nullopt;
  }
  return placed{std::move(*st), std::move(folder)};
}

bool E2EVault::may(http::ResponseWriter& w, const http::Request& r, const model::Storage& st, std::string_view path,
                   const std::vector<std::string_view>& verbs) const {
  if (!M->ACL || verbs.empty()) return true;
  auto set = M->ACL->LoadSet(r.Context(), auth::UserFrom(r.Context()), st);
  if (!set || !*set) {
    kit::WriteErrorText(w, 403, "insufficient permission");
    return false;
  }
  for (auto verb : verbs)
    if (!kit::RequireCan(w, r, set->get(), path, verb, "insufficient permission")) return false;
  return true;
}

base::Result<int64_t> E2EVault::tenantOf(const base::Context& ctx, int64_t storage_id) const {
  auto id = TRY(M->Store->GetProviderIDForStorage(ctx, storage_id));
  return id ? *id : 0;
}

std::optional<vaultRef> E2EVault::open(http::ResponseWriter& w, const http::Request& r, std::string_view text,
                                       const std::vector<std::string_view>& verbs) const {
  auto at = place(w, r, text);
  if (!at) return std::nullopt;
  if (!may(w, r, at->st, at->rel, verbs)) return std::nullopt;
  const base::Context& ctx = r.Context();
  storage::DriverPtr drv;
  if (M->Drivers) {
    auto got = M->Drivers(at->st.ID);
    if (got) drv = *got;
  }
  if (!drv) {
    kit::WriteErrorText(w, 503, "storage_unavailable");
    return std::nullopt;
  }
  auto bytes = readSmall(ctx, *drv, vaultJoin(at->rel, kKeyFileName));
  auto parsed = e2eformat::ParseVaultKeyFile(bytes ? *bytes : std::string());
  if (!parsed.Vault || parsed.Err) {
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    if (parsed.Vault && parsed.Err) extra["detail"] = parsed.Err->message();
    vaultRefuse(w, r, 400, "NOT_A_VAULT", "server.e2e.vault.not_a_vault", {}, extra);
    return std::nullopt;
  }
  auto tenant = tenantOf(ctx, at->st.ID);
  if (!tenant) {
    base::DefaultLogger().Warn("vault: tenant of storage", {{"storage", at->st.ID}, {"err", tenant.error().message()}});
    kit::WriteErrorText(w, 503, "storage_unavailable");
    return std::nullopt;
  }
  vaultRef v;
  v.st = std::move(at->st);
  v.rel = std::move(at->rel);
  v.drv = std::move(drv);
  v.info = parsed.Info;
  v.key = vaultlock::Key{*tenant, parsed.Info.IDHex()};
  return v;
}

// ---- catalogue rows, quota, audit, owners --------------------------------------------

void E2EVault::recordFile(const base::Context& ctx, const model::Storage& st, storage::Driver& drv,
                          std::string_view path, int64_t size, std::string_view mime) const {
  std::string rel(base::Trim(path, "/"));
  auto slash = rel.rfind('/');
  std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (!M->EnsureDir) return;
  auto dir = M->EnsureDir(ctx, st.ID, parent);
  if (!dir) {
    base::DefaultLogger().Warn("vault: catalogue", {{"storage", st.Name}, {"err", dir.error().message()}});
    return;
  }
  std::string dbPath = kit::NormalizeDBPath(rel);
  std::string hash = pathkey::Hash(st.ID, dbPath);
  auto landed = storage::Landed(ctx, &drv, rel, size);
  if (auto node = M->Store->GetNodeByPath(ctx, st.ID, hash); node && !node->DeletedAt) {
    (void)M->Store->UpdateNodeMeta(ctx, node->ID, landed.Size, mime, landed.Etag, landed.Mtime);
    return;
  }
  model::Node n;
  n.StorageID = st.ID;
  n.ParentID = *dir;
  n.Name = name;
  n.Path = dbPath;
  n.StorageKey = dbPath;
  n.PathHash = hash;
  n.Type = model::NodeType(model::NodeTypeFile);
  n.Size = landed.Size;
  n.Mime = std::string(mime);
  n.Etag = landed.Etag;
  n.BackendMtime = landed.Mtime;
  n.SyncState = model::SyncState(model::SyncStateSynced);
  auto made = M->Store->CreateNode(ctx, n);
  if (!made) base::DefaultLogger().Warn("vault: catalogue", {{"storage", st.Name}, {"err", made.error().message()}});
}

void E2EVault::forgetFile(const base::Context& ctx, const model::Storage& st, std::string_view path) const {
  std::string hash = pathkey::Hash(st.ID, kit::NormalizeDBPath(base::Trim(path, "/")));
  auto node = M->Store->GetNodeByPath(ctx, st.ID, hash);
  if (node) (void)M->Store->HardDeleteNode(ctx, node->ID);
}

bool E2EVault::quotaRefused(http::ResponseWriter& w, const http::Request& r, int64_t n) const {
  if (!M->CheckQuota) return false;
  auto ok = M->CheckQuota(r.Context(), n, 0);
  if (ok) return false;
  const base::Error& err = ok.error();
  if (quota::IsFileTooLarge(err)) {
    kit::WriteJSON(w, 413, nlohmann::ordered_json{{"code", "FILE_TOO_LARGE"}, {"error", err.message()}});
  } else if (base::Is(err, quota::kErrExceeded)) {
    kit::WriteError(w, r, 413, "quota_exceeded", {}, {"code", "QUOTA_EXCEEDED"});
  } else {
    kit::WriteErrorText(w, 500, err.message());
  }
  return true;
}

void E2EVault::audit(const base::Context& ctx, const http::Request* r, std::optional<int64_t> actor,
                     std::string_view action, std::string_view vault, const nlohmann::ordered_json& meta) const {
  model::AuditEntry e;
  if (actor && *actor > 0) e.UserID = *actor;
  e.Action = std::string(action);
  e.TargetType = "vault";
  e.TargetID = std::string(vault);
  e.Metadata = model::RawJSON(meta.dump());
  if (r != nullptr) e.IP = clientip::Of(*r);
  auto wrote = M->Store->InsertAuditEntry(base::WithoutCancel(ctx), e);
  if (!wrote)
    base::DefaultLogger().Warn("vault: audit", {{"action", std::string(action)}, {"err", wrote.error().message()}});
}

nlohmann::ordered_json E2EVault::folderOwner(const base::Context& ctx, const model::Storage& st,
                                             std::string_view folder, int64_t viewer) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto node = M->Store->GetNodeByPath(ctx, st.ID, pathkey::Hash(st.ID, kit::NormalizeDBPath(folder)));
  if (!node) return out;
  auto owner = M->Store->GetNodeOwner(ctx, node->ID);
  if (!owner || !*owner || **owner <= 0) return out;
  int64_t id = **owner;
  out["owner_id"] = id;
  if (auto names = M->Store->GetUserDisplayNames(ctx, {id}); names) {
    auto it = names->find(id);
    if (it != names->end() && !it->second.empty()) out["owner_name"] = it->second;
  }
  if (viewer > 0 && viewer == id) out["owner_self"] = true;
  return out;
}

bool E2EVault::ownsFolder(const base::Context& ctx, const vaultRef& v, const model::User* user) const {
  if (user == nullptr) return false;
  auto node = M->Store->GetNodeByPath(ctx, v.st.ID, pathkey::Hash(v.st.ID, kit::NormalizeDBPath(v.rel)));
  if (!node) return false;
  auto owner = M->Store->GetNodeOwner(ctx, node->ID);
  return owner && *owner && **owner == user->ID;
}

// ---- how a lock ended --------------------------------------------------------------

void E2EVault::recordEnded(const base::Context& ctx, const vaultlock::Ended& ended) const {
  nlohmann::ordered_json meta{{"reason", ended.Reason},
                              {"storage_id", ended.StorageID},
                              {"folder", ended.Path},
                              {"holder", ended.Holder.Name},
                              {"client", ended.Holder.Client},
                              {"label", ended.Holder.Label},
                              {"since", vaultTime(ended.Since)},
                              {"ended", vaultTime(ended.At)},
                              {"first_generation", ended.FirstGen},
                              {"last_generation", ended.LastGen}};
  if (ended.By) meta["broken_by"] = ended.By->Name;
  audit(base::WithoutCancel(ctx), nullptr, ended.Holder.UserID, "vault.unlock", ended.Vault, meta);
  realtime::VaultEvent ev;
  ev.Type = "vault.lock";
  ev.Held = false;
  kit::EmitVault(ended.StorageID, ended.Path, ev);
}

// ---- registration -------------------------------------------------------------------

void RegisterE2EVault(routes::HandlerSet& set, std::shared_ptr<const E2EVault> vault) {
  auto add = [&](const char* name, void (E2EVault::*fn)(http::ResponseWriter&, http::Request&) const) {
    set.Set(std::string("E2EVault.") + name,
            [vault, fn](http::ResponseWriter& w, http::Request& r) { ((*vault).*fn)(w, r); });
  };
  add("Create", &E2EVault::Create);
  add("State", &E2EVault::State);
  add("List", &E2EVault::List);
  add("GetPrefs", &E2EVault::GetPrefs);
  add("PutPrefs", &E2EVault::PutPrefs);
  add("Lock", &E2EVault::Lock);
  add("Renew", &E2EVault::Renew);
  add("Release", &E2EVault::Release);
  add("Break", &E2EVault::Break);
  add("PutPack", &E2EVault::PutPack);
  add("PutIndex", &E2EVault::PutIndex);
  add("Delete", &E2EVault::Delete);
}

}  // namespace tavmo::handlers::e2evault
