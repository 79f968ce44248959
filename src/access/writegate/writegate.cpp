#include "access/writegate/writegate.h"

#include "base/strings.h"

namespace tavmo::writegate {

namespace {

const base::ValueKey<int64_t> kAppKey{"writegate.app"};
const base::ValueKey<std::string> kKeyFileCheckedKey{"writegate.keyfile_checked"};

constexpr std::string_view kKeyFile = ".tavmo-e2e.json";

// "/"-trimmed, lexically cleaned, the root as empty text.
std::string cleanRel(std::string_view rel) {
  std::string p = "/" + std::string(base::Trim(rel, "/"));
  return std::string(base::Trim(base::CleanPath(p), "/"));
}

base::Status vaultRule(const Vaults& vaults, const Target& t) {
  if (t.vault) return base::Ok();
  std::string r = cleanRel(t.Rel);
  auto root = vaults.VaultRoot(r);
  if (!root) return base::Ok();
  std::string v = cleanRel(*root);
  if (r == v) return base::Ok();
  std::string k = v.empty() ? std::string(kKeyFile) : v + "/" + std::string(kKeyFile);
  if (r != k) return base::Fail(VaultPathError{v, r, false}.AsError());
  if (!t.named && !t.keyFile) return base::Fail(VaultPathError{v, r, true}.AsError());
  return base::Ok();
}

}  // namespace

Target Target::As(syspath::Verb kind) const {
  Target t = *this;
  t.Verb = kind;
  return t;
}
Target Target::By(int64_t person) const {
  Target t = *this;
  t.Person = person;
  return t;
}
Target Target::ForVault() const {
  Target t = *this;
  t.vault = true;
  return t;
}
Target Target::RewritesKeyFile() const {
  Target t = *this;
  t.keyFile = true;
  return t;
}

Target Writes(std::string_view path) {
  Target t;
  t.Rel = std::string(path);
  return t;
}

Target Names(std::string_view path) {
  Target t = Writes(path);
  t.named = true;
  return t;
}

base::Error LockedError::AsError() const {
  return base::Error("locked by app " + Lock.PluginName + ": " + Rel).WithSentinel(ErrLocked).WithPayload(*this);
}

base::Error VaultPathError::AsError() const {
  const base::Sentinel& s = KeyFile ? ErrVaultKeyFile : ErrVaultPath;
  return base::Error(std::string(s.message()) + ": " + Rel).WithSentinel(s).WithPayload(*this);
}

base::Status Check(const Locks* locks, int64_t app_id, const std::vector<Target>& targets) {
  for (const auto& t : targets) {
    if (syspath::RefusedBy(t.Verb, t.Rel, t.Person)) return base::Fail(syspath::ReservedError{t.Rel}.AsError());
  }
  if (locks == nullptr) return base::Ok();
  if (const auto* vaults = dynamic_cast<const Vaults*>(locks)) {
    for (const auto& t : targets) TRY(vaultRule(*vaults, t));
  }
  for (const auto& t : targets) {
    if (t.named) continue;
    auto lock = locks->LockWithin(t.Rel);
    if (!lock) continue;
    if (app_id != 0 && app_id == lock->PluginID) continue;
    return base::Fail(LockedError{*lock, t.Rel}.AsError());
  }
  return base::Ok();
}

bool RefusesMounted(const Locks* locks, std::string_view path) {
  return !Check(locks, 0, {Writes(path).As(syspath::VerbMounted)});
}

bool RefusesMounted(const base::Context& ctx, const Locks* locks, std::string_view path) {
  Target t = Writes(path).As(syspath::VerbMounted);
  if (KeyFileChecked(ctx, path)) t = t.RewritesKeyFile();
  return !Check(locks, 0, {t});
}

base::Context WithKeyFileChecked(const base::Context& ctx, std::string_view path) {
  return base::WithValue(ctx, kKeyFileCheckedKey, cleanRel(path));
}

bool KeyFileChecked(const base::Context& ctx, std::string_view path) {
  const std::string* checked = base::Value(ctx, kKeyFileCheckedKey);
  return checked != nullptr && *checked == cleanRel(path);
}

base::Context WithApp(const base::Context& ctx, int64_t app_id) { return base::WithValue(ctx, kAppKey, app_id); }

int64_t AppFrom(const base::Context& ctx) {
  const int64_t* id = base::Value(ctx, kAppKey);
  return id ? *id : 0;
}

}  // namespace tavmo::writegate
