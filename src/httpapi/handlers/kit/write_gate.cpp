#include "httpapi/handlers/kit/write_gate.h"

#include <atomic>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/ucal.h>

#include "base/strings.h"
#include "edge/srvtext/srvtext.h"
#include "kit/syspath/syspath.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"

namespace tavmo::handlers::kit {

namespace {

inline const base::ValueKey<bool> kKeylessDoorKey{"handlers.keyless_door"};

struct LockLookups {
  LockReasonFunc reason;
  AppLabelFunc label;
};
std::atomic<std::shared_ptr<const LockLookups>> lockLookups;

std::shared_ptr<const LockLookups> currentLookups() { return lockLookups.load(std::memory_order_acquire); }

// Replaces one of the two lookups, keeping the other.
void replaceLookups(const std::function<void(LockLookups&)>& change) {
  auto cur = lockLookups.load(std::memory_order_acquire);
  while (true) {
    auto next = std::make_shared<LockLookups>(cur ? *cur : LockLookups{});
    change(*next);
    std::shared_ptr<const LockLookups> fresh = std::move(next);
    if (lockLookups.compare_exchange_weak(cur, fresh, std::memory_order_acq_rel)) return;
  }
}

}  // namespace

std::shared_ptr<const writegate::Locks> GateLocksOf(SetPtr view) {
  return view;
}

base::Context WithKeylessDoor(const base::Context& ctx) { return base::WithValue(ctx, kKeylessDoorKey, true); }

bool KeylessDoor(const base::Context& ctx) {
  const bool* v = base::Value(ctx, kKeylessDoorKey);
  return v != nullptr && *v;
}

bool answerVaultGate(http::ResponseWriter& w, std::string_view lang, const base::Error& err) {
  const auto* vault = base::As<writegate::VaultPathError>(err);
  if ((vault != nullptr && vault->KeyFile) || base::Is(err, writegate::ErrVaultKeyFile)) {
    WriteJSON(w, 409,
              nlohmann::json{{"error", "VAULT_KEYFILE"}, {"code", "VAULT_KEYFILE"},
                             {"message", srvtext::Text(lang, "server.e2e.vault.keyfile")}});
    return true;
  }
  if (vault != nullptr || base::Is(err, writegate::ErrVaultPath)) {
    WriteJSON(w, 403,
              nlohmann::json{{"error", "VAULT_PATH"}, {"code", "VAULT_PATH"},
                             {"message", srvtext::Text(lang, "server.e2e.vault.path")}});
    return true;
  }
  return false;
}

void writeReserved(http::ResponseWriter& w, const http::Request& r, std::string_view path) {
  std::string name = syspath::Reserved(path);
  WriteError(w, r, 403, "reserved_name", {{"name", name}}, {"code", "RESERVED_NAME", "name", name});
}

bool AnswerGate(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  if (answerVaultGate(w, RequestLang(r), err)) return true;
  if (const auto* reserved = base::As<syspath::ReservedError>(err)) {
    writeReserved(w, r, reserved->Rel);
    return true;
  }
  if (const auto* locked = base::As<writegate::LockedError>(err)) {
    lockedAnswer(w, r, locked->Lock, locked->Rel);
    return true;
  }
  if (syspath::IsReserved(err)) {
    WriteJSON(w, 403,
              nlohmann::json{{"code", "RESERVED_NAME"}, {"error", "reserved_name"},
                             {"message", srvtext::Text(RequestLang(r), "server.error.reserved_any")}});
    return true;
  }
  if (base::Is(err, writegate::ErrLocked)) {
    WriteError(w, r, 423, "locked");
    return true;
  }
  return false;
}

writegate::Target GateTarget(std::string_view path, syspath::Verb verb, bool named) {
  writegate::Target t;
  t.Rel = std::string(path);
  t.Verb = verb;
  t.named = named;
  return t;
}

SetPtr liveLocks(const http::Request& r, ACLResolver* resolver, int64_t storage_id) {
  if (resolver == nullptr) return nullptr;
  return resolver->Locks(r.Context(), storage_id);
}

bool Gate(http::ResponseWriter& w, const http::Request& r, ACLResolver* resolver, int64_t storage_id,
          std::vector<writegate::Target> targets) {
  if (KeylessDoor(r.Context())) {
    for (auto& t : targets)
      if (t.Verb == syspath::VerbWrite) t.Verb = syspath::VerbKeyless;
  }
  auto locks = GateLocksOf(liveLocks(r, resolver, storage_id));
  auto checked = writegate::Check(locks.get(), 0, targets);
  if (checked) return false;
  if (AnswerGate(w, r, checked.error())) return true;
  WriteErrorText(w, 500, checked.error().message());
  return true;
}

void SetLockReasons(LockReasonFunc lookup) {
  replaceLookups([&](LockLookups& l) { l.reason = std::move(lookup); });
}

void SetAppLabels(AppLabelFunc lookup) {
  replaceLookups([&](LockLookups& l) { l.label = std::move(lookup); });
}

std::optional<pluginwire::Text> lockAppLabel(std::string_view app) {
  if (app.empty()) return std::nullopt;
  auto l = currentLookups();
  if (!l || !l->label) return std::nullopt;
  pluginwire::Text label = l->label(app);
  bool any = false;
  for (const auto& [tag, text] : label) any = any || !text.empty();
  if (!any) return std::nullopt;
  return label;
}

std::pair<std::string, std::optional<pluginwire::Text>> lockReasonOf(const model::AppPluginLock* lock) {
  if (lock == nullptr) return {};
  if (auto l = currentLookups(); l && l->reason) {
    auto [text, texts] = l->reason(*lock);
    if (texts.empty()) return {std::move(text), std::nullopt};
    return {std::move(text), std::move(texts)};
  }
  if (lock->Reason.starts_with("msg:")) return {};
  return {lock->Reason, std::nullopt};
}

std::string readerClock(const http::Request& r, base::Time t) {
  int64_t ms = base::UnixMillis(t);
  std::string zone;
  if (const auto* u = auth::UserFrom(r.Context())) zone = std::string(base::TrimSpace(u->Timezone));
  if (!zone.empty()) {
    UErrorCode status = U_ZERO_ERROR;
    std::u16string uz(zone.begin(), zone.end());
    // ICU answers an unknown zone with "Etc/Unknown" (GMT); refuse it.
    UChar canon[128];
    UBool system = false;
    int32_t n = ucal_getCanonicalTimeZoneID(reinterpret_cast<const UChar*>(uz.data()),
                                            static_cast<int32_t>(uz.size()), canon, 128, &system, &status);
    if (U_SUCCESS(status) && system && n > 0) {
      UCalendar* cal = ucal_open(reinterpret_cast<const UChar*>(uz.data()), static_cast<int32_t>(uz.size()),
                                 "en_US", UCAL_GREGORIAN, &status);
      if (U_SUCCESS(status) && cal != nullptr) {
        ucal_setMillis(cal, static_cast<UDate>(ms), &status);
        int y = ucal_get(cal, UCAL_YEAR, &status), mo = ucal_get(cal, UCAL_MONTH, &status) + 1,
            d = ucal_get(cal, UCAL_DATE, &status), h = ucal_get(cal, UCAL_HOUR_OF_DAY, &status),
            mi = ucal_get(cal, UCAL_MINUTE, &status);
        ucal_close(cal);
        if (U_SUCCESS(status)) return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", y, mo, d, h, mi);
      }
    }
  }
  auto c = base::ToCivil(t);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d} UTC", c.year, c.month, c.day, c.hour, c.minute);
}

std::string lockedMessage(const http::Request& r, const model::AppPluginLock& lock) {
  std::string lang = RequestLang(r);
  std::string app;
  if (auto label = lockAppLabel(lock.PluginName)) app = pluginwire::TextGet(*label, lang);
  if (app.empty()) app = lock.PluginName;
  if (app.empty()) app = srvtext::Text(lang, "server.applock.some_app");
  auto [plain, texts] = lockReasonOf(&lock);
  std::string reason = texts ? pluginwire::TextGet(*texts, lang) : std::string();
  if (reason.empty()) reason = plain;
  std::string key = "server.applock.held";
  srvtext::Vars vars{{"app", app}};
  if (!reason.empty()) {
    key += "_reason";
    vars["reason"] = reason;
  }
  if (lock.Until) {
    key += "_until";
    vars["date"] = readerClock(r, *lock.Until);
  }
  return srvtext::Text(lang, key, vars);
}

void lockedAnswer(http::ResponseWriter& w, const http::Request& r, const model::AppPluginLock& lock,
                  std::string_view) {
  nlohmann::json out{{"error", "locked"}, {"message", lockedMessage(r, lock)}, {"plugin", lock.PluginName},
                     {"path", lock.Rel}};
  if (auto label = lockAppLabel(lock.PluginName)) out["plugin_label"] = *label;
  auto [plain, texts] = lockReasonOf(&lock);
  if (!plain.empty()) out["reason"] = plain;
  if (texts) {
    out["reason_text"] = *texts;
  } else if (!plain.empty()) {
    out["reason_text"] = pluginwire::Text{{"en", plain}};
  }
  if (lock.Until) out["until"] = base::FormatRFC3339(*lock.Until);
  WriteJSON(w, 423, out);
}

bool RefuseEncryptedAtDoor(http::ResponseWriter& w, const http::Request& r, std::string_view kind,
                           std::string_view name, bool write) {
  if (kind.empty()) return false;
  const bool file = kind == "file";
  std::string_view key = write ? (file ? "app_encrypted_file_write" : "app_encrypted_write")
                               : (file ? "app_encrypted_file_read" : "app_encrypted_read");
  srvtext::Vars vars;
  if (key != "app_encrypted_write") vars["name"] = std::string(name);
  WriteErrorSaid(w, r, 403, "encrypted", key, vars);
  return true;
}

}  // namespace tavmo::handlers::kit
