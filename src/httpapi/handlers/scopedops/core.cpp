// The core's record, path resolution, permission and write-gate checks,
// end-to-end marks and answer records.
#include <fmt/format.h>

#include "access/e2epolicy/e2epolicy.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "kit/leafname/leafname.h"
#include "kit/syspath/syspath.h"
#include "signin/auth/user.h"
#include "signin/confine/confine.h"
#include "httpapi/handlers/fm/listing_entries.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "httpapi/handlers/scopedops/internal.h"
#include "httpapi/tenanturl/tenanturl.h"
#include "files/callerfs/reach.h"

namespace tavmo::handlers::scopedops {

namespace {

const base::ValueKey<bool> kPlaintextConsentKey{"handlers.plaintext_consent"};

}  // namespace

base::Error deniedErr(std::string message, const base::Sentinel& sentinel) {
  return base::Error(std::move(message)).WithSentinel(sentinel);
}

base::Context WithPlaintextConsent(const base::Context& ctx) {
  return base::WithValue(ctx, kPlaintextConsentKey, true);
}

bool plaintextConsented(const base::Context& ctx) {
  const bool* v = base::Value(ctx, kPlaintextConsentKey);
  return v != nullptr && *v;
}

std::string aiAddress(std::string_view storage, std::string_view rel) {
  return std::string(storage) + "://" + std::string(base::Trim(rel, "/"));
}

std::string AIParent(std::string_view rel) {
  std::string d = base::PathDir(base::Trim(rel, "/"));
  return d == "." || d == "/" ? std::string() : d;
}

bool aiEncryptedName(std::string_view rel) {
  std::string leaf = base::PathBase(base::Trim(rel, "/"));
  return leaf.size() > 4 && base::ToLower(leaf).ends_with(".tve");
}

int64_t aiMillis(base::Time t) { return t == base::Time{} ? 0 : base::UnixMillis(t); }

AIOps::AIOps(std::shared_ptr<db::Store> store, kit::StorageResolverFunc resolver, std::string public_url)
    : store_(std::move(store)), resolver_(std::move(resolver)), publicURL_(std::move(public_url)) {
  if (store_) {
    tenants_ = std::make_shared<const tenanturl::Resolver>(std::make_shared<tenanturl::StoreOver<db::Store>>(store_),
                                                           publicURL_, false);
  }
}

base::Result<kit::SetPtr> AIOps::setOn(const base::Context& ctx, const model::Storage& st) const {
  return acl_->LoadSet(ctx, auth::UserFrom(ctx), st);
}

base::Result<AIOps::resolved> AIOps::resolveStorage(const base::Context& ctx, std::string_view path) const {
  std::string p(path);
  if (std::optional<confine::Root> root = confine::RootFromToken(ctx)) {
    if (p.find("://") == std::string::npos) {
      std::string rel(base::Trim(p, "/"));
      std::string base = root->Rel.empty() ? root->Adapter + "://" : root->Adapter + "://" + root->Rel;
      p = rel.empty() ? base : std::string(base::TrimRight(base, "/")) + "/" + rel;
    }
    auto enforced = root->Nothing ? base::Result<std::string>(base::Fail(confine::ErrOutsideRoot))
                                  : confine::EnforcePath(*root, p);
    if (!enforced) {
      std::string at = root->String();
      return base::Fail(deniedErr(
          fmt::format("{} is outside your confined root {} - use a bare relative path (e.g. \"sub/file.txt\") or a "
                      "path under {} (call file_root to see your root)",
                      base::Quote(p), at, at),
          confine::ErrOutsideRoot));
    }
    p = *enforced;
  }
  auto storages = TRY(callerfs::TenantStorages(ctx, *store_));
  if (storages.empty()) return base::Fail(kErrNoStorage);
  auto [name, rel] = fm::SplitAdapterPath(p);
  rel = std::string(base::Trim(rel, "/"));
  const model::Storage* found = nullptr;
  if (name.empty()) {
    found = &storages.front();
  } else {
    for (const auto& s : storages) {
      if (s.Name == name) {
        found = &s;
        break;
      }
    }
  }
  if (found == nullptr) return base::Fail(deniedErr("unknown storage: " + name, storage::ErrNotFound));
  if (kit::PathHasDotDot(rel)) return base::Fail(deniedErr("bad path", kErrBadRequest));
  std::string address = aiAddress(found->Name, rel);
  if (syspath::Hidden(rel)) return base::Fail(storage::Detail(storage::ErrNotFound, address));
  if (!allow(ctx, *found, rel, kit::kLevelViewer)) {
    return base::Fail(deniedErr("access denied: no permission for " + address, kErrAccessDenied));
  }
  if (auto gone = filekit::UnavailableIn(ctx, store_.get(), found, rel)) return base::Fail(gone->AsError());
  return resolved{*found, rel};
}

base::Status AIOps::can(const base::Context& ctx, const model::Storage& st, std::string_view rel,
                        std::string_view key) const {
  if (!acl_) return base::Ok();
  auto set = setOn(ctx, st);
  if (!set || !*set) return base::Fail(kErrAccessDenied);
  const kit::AccessSet& s = **set;
  if (s.Can(rel, key)) return base::Ok();
  int level = s.Effective(rel);
  int needs = kit::NeededLevel(key);
  if (std::string ext = s.BlockedExtension(rel); !ext.empty() && level >= needs) {
    return base::Fail(deniedErr("access denied: files of type ." + ext + " are blocked for your account",
                                kErrAccessDenied));
  }
  if (level < needs || s.AllowsAt(rel, key)) return base::Fail(kErrAccessDenied);
  return base::Fail(deniedErr("access denied: your account lacks the " + std::string(key) + " permission",
                              kErrAccessDenied));
}

bool AIOps::allow(const base::Context& ctx, const model::Storage& st, std::string_view rel, int level) const {
  if (!acl_) return true;
  auto set = setOn(ctx, st);
  return set && *set && (*set)->Effective(rel) >= level;
}

std::string AIOps::writeNeed(const base::Context& ctx, const model::Storage& st, std::string_view rel) const {
  auto drv = resolver_(st.ID);
  if (drv && *drv && (*drv)->Stat(ctx, rel)) return "files.modify";
  return "files.create";
}

base::Status newLeafErr(std::string_view key, std::string_view rel) {
  if (key != "files.create") return base::Ok();
  return leafname::Check(base::PathBase(base::Trim(rel, "/")));
}

base::Status AIOps::gate(const base::Context& ctx, const model::Storage* st,
                         std::vector<writegate::Target> targets) const {
  kit::SetPtr locks;
  if (acl_ && st != nullptr) locks = acl_->Locks(ctx, st->ID);
  auto view = kit::GateLocksOf(locks);
  return writegate::Check(view.get(), 0, targets);
}

// A plain write at rel as the core asks the write gate about it.
writegate::Target aiPlainWrite(std::string_view rel) { return kit::GateTarget(rel, syspath::VerbKeyless); }

// ---- end-to-end marks -----------------------------------------------------------

AIOps::e2eRoots::e2eRoots(const AIOps& ops) : roots_(ops.store_.get()) {}

void AIOps::e2eRoots::rootIs(int64_t storage_id, std::string_view folder) {
  known_[{storage_id, std::string(base::Trim(folder, "/"))}] = true;
}

std::optional<std::string> AIOps::e2eRoots::rootOf(const base::Context& ctx, int64_t storage_id,
                                                   std::string_view folder) {
  std::string f(base::Trim(folder, "/"));
  // Roots recorded by this operation first, from the folder up.
  for (std::string at = f;; at = AIParent(at)) {
    if (known_.contains({storage_id, at})) return at;
    if (at.empty()) break;
  }
  return roots_.FindRoot(ctx, storage_id, f);
}

std::pair<bool, std::string> AIOps::e2eRoots::mark(const base::Context& ctx, int64_t storage_id,
                                                   std::string_view storage_name, std::string_view rel,
                                                   bool is_folder) {
  std::string p(base::Trim(rel, "/"));
  if (auto root = rootOf(ctx, storage_id, is_folder ? p : AIParent(p))) {
    return {true, aiAddress(storage_name, *root)};
  }
  if (!is_folder && aiEncryptedName(p)) return {true, ""};
  return {false, ""};
}

void AIOps::e2eRoots::apply(const base::Context& ctx, const model::Storage& st, AIEntry& e) {
  std::string rel(base::Trim(e.path.substr(e.path.find("://") + 3), "/"));
  auto [enc, root] = mark(ctx, st.ID, st.Name, rel, e.type == "dir");
  e.encrypted = enc;
  e.e2e_root = root;
}

base::Status AIOps::encryptedRefusal(const base::Context& ctx, const model::Storage& st,
                                     std::string_view rel) const {
  e2eRoots roots(*this);
  std::string p(base::Trim(rel, "/"));
  std::string what;
  if (auto root = roots.rootOf(ctx, st.ID, AIParent(p))) {
    what = "inside the end-to-end encrypted folder " + aiAddress(st.Name, *root);
  } else if (aiEncryptedName(p)) {
    what = "a single encrypted file (.tve)";
  } else {
    return base::Ok();
  }
  return base::Fail(deniedErr(fmt::format("{} is {}: tavmo holds no key, so it can only hand out ciphertext. Open it "
                                          "in the tavmo web UI with the folder unlocked, or download it there and "
                                          "decrypt it with `tavmo decrypt`",
                                          aiAddress(st.Name, p), what),
                              kErrEncryptedContent));
}

base::Status AIOps::plaintextRefusal(const base::Context& ctx, const model::Storage& st,
                                     std::string_view folder) const {
  if (plaintextConsented(ctx)) return base::Ok();
  e2eRoots roots(*this);
  auto root = roots.rootOf(ctx, st.ID, folder);
  if (!root) return base::Ok();
  return base::Fail(deniedErr(
      fmt::format("{} is inside the end-to-end encrypted folder {}: tavmo holds no key, so what you write would be "
                  "stored there UNENCRYPTED. Upload it through the tavmo web UI with the folder unlocked, or repeat "
                  "the call with allow_plaintext=true to store it unencrypted on purpose",
                  aiAddress(st.Name, folder), aiAddress(st.Name, *root)),
      kErrPlaintextIntoEncrypted));
}

base::Status AIOps::checkE2E(const base::Context& ctx, const model::Storage& st, std::string_view rel) const {
  if (!e2e_) return base::Ok();
  if (e2epolicy::TargetOf(rel).Kind.empty()) return base::Ok();
  auto drv = resolver_(st.ID);
  if (drv && *drv && e2epolicy::FileThere(ctx, drv->get(), rel)) return base::Ok();
  return e2e_->CheckCreate(ctx, auth::UserFrom(ctx), &st, rel);
}

AIEntry AIOps::entryOf(const model::Storage& st, std::string_view rel, bool dir) const {
  AIEntry e;
  e.path = aiAddress(st.Name, rel);
  e.name = base::PathBase(base::Trim(rel, "/"));
  if (base::Trim(rel, "/").empty()) e.name.clear();
  e.type = dir ? "dir" : "file";
  return e;
}

}  // namespace tavmo::handlers::scopedops
