// The file lock host functions (file_lock, file_unlock): catalogue rows
// the write gate refuses writes under, taken and lifted by action jobs.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "apps/runtime/hostfn.h"
#include "apps/runtime/hostfn_impl.h"
#include "apps/runtime/scope.h"
#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/store.h"
#include "catalogue/model/apps.h"
#include "kit/appclock/appclock.h"
#include "kit/keylock/keylock.h"
#include "lib/json/json.h"

namespace tavmo::runtime {

namespace {

constexpr size_t kReasonBytes = 190;
constexpr size_t kReasonArgs = 8;
constexpr int64_t kMaxTTLDays = 365;
constexpr int64_t kDefaultTTLDays = 30;

// One check-and-store of a file's lock at a time in this process, so that
// two apps locking one file cannot both find it free.
keylock::Map& lockKeys() {
  static auto* m = new keylock::Map();
  return *m;
}

base::Error lockUnavailable(const base::Error& err) { return HostErr(kUnavailable, "lock: " + err.message()); }

// The end of a lock of ttl days from now; none until it is lifted.
// The catalogue keeps whole seconds: so does the answer.
std::optional<base::Time> lockUntil(base::Time now, int64_t ttl) {
  if (ttl == -1) return std::nullopt;
  int64_t days = ttl == 0 ? kDefaultTTLDays : ttl;
  return std::chrono::floor<std::chrono::seconds>(now) + std::chrono::seconds(days * 86400);
}

// The reason a lock is taken with: the app's own message with its
// arguments, or free text trimmed and cut.
base::Result<std::string> lockReason(const Scope& scope, const nlohmann::json& in) {
  std::string key = TRY(TextField(in, "reason_key"));
  if (key.empty()) return CutText(TRY(TextField(in, "reason")), kReasonBytes);
  if (!scope.App().Manifest.Messages.count(key))
    return base::Fail(HostErr(kInvalid, "reason_key: the manifest declares no message " + key));
  std::string reason = "msg:" + key;
  if (auto args = in.find("reason_args"); args != in.end() && !args->is_null()) {
    if (!args->is_object()) return base::Fail(HostErr(kInvalid, "bad json"));
    for (const auto& [k, v] : args->items()) {
      if (!v.is_string()) return base::Fail(HostErr(kInvalid, "bad json"));
    }
    if (args->size() > kReasonArgs) return base::Fail(HostErr(kInvalid, "reason_args: at most 8"));
    if (!args->empty()) reason += " " + json::Dump(*args);
  }
  if (reason.size() > kReasonBytes)
    return base::Fail(HostErr(kTooLarge, "reason_key and reason_args take more than 190 bytes"));
  return reason;
}

model::AppPluginLock newLock(const Scope& scope, std::string reason, std::optional<base::Time> until) {
  model::AppPluginLock l;
  l.StorageID = scope.StorageID();
  l.PluginID = scope.App().ID;
  l.PluginName = scope.App().Name;
  l.Reason = std::move(reason);
  l.Until = until;
  if (scope.Actor() && scope.Actor()->ID > 0) l.CreatedBy = scope.Actor()->ID;
  l.CreatedAt = scope.Now();
  return l;
}

appclock::Value lockAnswer(std::optional<base::Time> until, bool promised) {
  appclock::Table t;
  t["ok"] = appclock::Value{nlohmann::json(true)};
  t["until"] = appclock::Value{until};
  if (promised) t["promised"] = appclock::Value{nlohmann::json(true)};
  return appclock::Value{std::move(t)};
}

}  // namespace

JSONHandler FileLock() {
  return [](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    std::string ref = TRY(TextField(in, "ref"));
    std::string path = TRY(TextField(in, "path"));
    int64_t ttl = TRY(IntField(in, "ttl_days"));
    if (!scope.Writable()) return base::Fail(HostErr(kPermissionDenied, "locks are taken from action jobs only"));
    std::string reason = TRY(lockReason(scope, in));
    if (ttl < -1 || ttl > kMaxTTLDays)
      return base::Fail(HostErr(kInvalid, fmt::format("ttl_days must be {} (until lifted) or 0..{}", -1, kMaxTTLDays)));
    std::optional<base::Time> until = lockUntil(scope.Now(), ttl);

    // A lock on an output not written yet is promised: taken with it.
    if (!ref.empty()) {
      if (std::optional<ScopeFile> f = scope.File(ref); f && f->Output && f->Rel.empty()) {
        scope.PromiseLock(ref, newLock(scope, reason, until));
        AppLog(scope, "lock promised for " + ref + ", taken when the job writes it");
        return lockAnswer(until, true);
      }
    }

    Target t = TRY(TargetRel(ctx, scope, ref, path));
    if (!scope.MayFreeze(ctx, t.Rel))
      return base::Fail(
          HostErr(kPermissionDenied, "a lock needs editor on the file for the person this job runs for: " + t.Rel));
    if (const auto& st = scope.Storage()) {
      auto obj = st->Stat(ctx, t.Rel);
      if (!obj) return base::Fail(HostErr(kNotFound, "lock: " + t.Rel));
      if (obj->Kind == storage::KindDir) return base::Fail(HostErr(kInvalid, "locks are for files, not folders"));
    }
    const CallServices& s = scope.Services();
    if (!s.Store) return base::Fail(HostErr(kUnavailable, "lock: the catalogue is not reachable from this call"));

    std::string hash = PathHashOf(scope.StorageID(), t.Rel);
    keylock::Release unlock = lockKeys().Lock(fmt::format("{}:{}", scope.StorageID(), hash));
    struct unlockAtEnd {
      keylock::Release& r;
      ~unlockAtEnd() { r(); }
    } held{unlock};
    auto current = s.Store->GetAppPluginLock(ctx, scope.StorageID(), hash);
    if (current && *current && (*current)->PluginID != scope.App().ID && (*current)->Live(scope.Now()))
      return base::Fail(HostErr("busy", "already locked by app " + (*current)->PluginName));
    model::AppPluginLock l = newLock(scope, reason, until);
    l.PathHash = hash;
    l.Rel = t.Rel;
    if (auto put = s.Store->PutAppPluginLock(ctx, l); !put) return base::Fail(lockUnavailable(put.error()));
    AppLog(scope, "locked " + t.Rel + " " +
                      (until ? "until " + base::FormatRFC3339(*until) : std::string("until it is lifted")));
    return lockAnswer(until, false);
  };
}

JSONHandler FileUnlock() {
  return [](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    std::string ref = TRY(TextField(in, "ref"));
    std::string path = TRY(TextField(in, "path"));
    if (!scope.Writable()) return base::Fail(HostErr(kPermissionDenied, "locks are lifted from action jobs only"));
    Target t = TRY(TargetRelRaw(scope, ref, path));
    if (t.ByPath) {
      std::string_view storage = scope.StorageName.empty() ? std::string_view(scope.RootStorage) : scope.StorageName;
      if (!scope.InRoot(storage, t.Rel)) return base::Fail(NotHanded());
    }
    const CallServices& s = scope.Services();
    if (!s.Store) return base::Fail(HostErr(kUnavailable, "lock: the catalogue is not reachable from this call"));
    std::string hash = PathHashOf(scope.StorageID(), t.Rel);
    auto current = s.Store->GetAppPluginLock(ctx, scope.StorageID(), hash);
    if (!current) return base::Fail(lockUnavailable(current.error()));
    bool mine = *current && (*current)->PluginID == scope.App().ID;
    if (t.ByPath && !mine && !HandedPath(ctx, scope, t.Rel)) return base::Fail(NotHanded());
    if (!*current) return appclock::Value{nlohmann::json{{"ok", true}, {"was_locked", false}}};
    if (!mine)
      return base::Fail(HostErr(kPermissionDenied, "locked by app " + (*current)->PluginName + ", not by this one"));
    if (auto del = s.Store->DeleteAppPluginLock(ctx, scope.StorageID(), hash); !del)
      return base::Fail(lockUnavailable(del.error()));
    AppLog(scope, "unlocked " + t.Rel);
    return appclock::Value{nlohmann::json{{"ok", true}, {"was_locked", true}}};
  };
}

}  // namespace tavmo::runtime
