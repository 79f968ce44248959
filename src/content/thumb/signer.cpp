#include "content/thumb/signer.h"

#include <charconv>

#include "base/context.h"
#include "base/defer.h"
#include "base/strings.h"
#include "catalogue/db/tenant_hosts.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/random.h"

namespace tavmo::thumb {

namespace {

// Seconds from 0001-01-01 00:00:00 UTC to the Unix epoch.
constexpr int64_t kYearOneToUnix = 62135596800;
constexpr auto kStampFresh = std::chrono::seconds(30);
constexpr size_t kStampCap = 4096;
constexpr auto kStoreWait = std::chrono::seconds(5);

// A decimal number, the whole text (an optional leading "-").
std::optional<int64_t> decimal(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Signer::Signer(std::shared_ptr<db::SettingsStore> keys, std::shared_ptr<db::TenantsStore> stamps, base::Duration ttl,
               base::Logger log)
    : keys_(std::move(keys)),
      stamps_(std::move(stamps)),
      ttl_(ttl > base::Duration::zero() ? ttl : std::chrono::hours(24)),
      log_(std::move(log)) {}

int64_t Signer::ExpiryFor(base::Time now, base::Duration ttl) {
  base::Duration step = ttl >= std::chrono::hours(2) ? base::Duration(std::chrono::hours(1)) : ttl / 2;
  if (step < std::chrono::seconds(1)) step = std::chrono::seconds(1);
  // Nanoseconds since year one do not fit 64 bits.
  __int128 at = static_cast<__int128>(base::UnixNanos(now)) + static_cast<__int128>(ttl.count()) +
                static_cast<__int128>(kYearOneToUnix) * 1000000000;
  __int128 s = step.count();
  __int128 rounded = at - (at % s) + s;
  __int128 unix_ns = rounded - static_cast<__int128>(kYearOneToUnix) * 1000000000;
  return static_cast<int64_t>(unix_ns >= 0 ? unix_ns / 1000000000 : (unix_ns - 999999999) / 1000000000);
}

std::string Signer::Sign(std::string_view key, int64_t node_id, int64_t exp, int64_t tenant) {
  std::string msg = std::to_string(node_id) + "." + std::to_string(exp);
  if (tenant >= 1) msg += "." + std::to_string(tenant);
  return base::HexEncode(crypto::HmacSha256(key, msg));
}

std::string Signer::query(int64_t node_id, int64_t tenant) {
  crypto::Secret key = currentKey();
  if (key.empty()) return {};
  int64_t exp = ExpiryFor(now_(), ttl_);
  std::string q = "exp=" + std::to_string(exp);
  if (tenant > 0) q += "&ten=" + std::to_string(tenant);
  q += "&sig=" + Sign(key.view(), node_id, exp, tenant);
  return q;
}

std::string Signer::Query(int64_t node_id) { return query(node_id, 0); }

std::string Signer::QueryFor(int64_t node_id, int64_t storage_id) {
  auto [tenant, found] = stampOf(storage_id);
  if (!found) return {};
  return query(node_id, tenant);
}

bool Signer::Verify(int64_t node_id, std::string_view exp, std::string_view sig) {
  return VerifyIn(node_id, exp, "", sig);
}

bool Signer::VerifyIn(int64_t node_id, std::string_view exp, std::string_view ten, std::string_view sig) {
  if (sig.empty() || exp.empty()) return false;
  int64_t tenant = 0;
  if (!ten.empty()) {
    auto t = decimal(ten);
    if (!t || *t <= 0) return false;
    tenant = *t;
  }
  auto e = decimal(exp);
  if (!e || *e < base::UnixSeconds(now_())) return false;
  {
    crypto::Secret key = currentKey();
    if (!key.empty() && crypto::ConstantTimeEqual(Sign(key.view(), node_id, *e, tenant), sig)) return true;
  }
  crypto::Secret again = reloadKey();
  return !again.empty() && crypto::ConstantTimeEqual(Sign(again.view(), node_id, *e, tenant), sig);
}

std::pair<int64_t, bool> Signer::stampOf(int64_t storage_id) {
  if (!stamps_ || storage_id <= 0) return {0, true};
  base::Time now = now_();
  {
    std::lock_guard lock(stampsMu_);
    auto it = stampAt_.find(storage_id);
    if (it != stampAt_.end() && now - it->second.at < kStampFresh) return {it->second.tenant, true};
  }
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kStoreWait);
  auto got = db::StorageStamp(ctx, *stamps_, storage_id);
  cancel();
  if (!got) return {0, false};
  std::lock_guard lock(stampsMu_);
  if (stampAt_.size() > kStampCap) stampAt_.clear();
  stampAt_[storage_id] = stampEntry{*got, now};
  return {*got, true};
}

crypto::Secret Signer::currentKey() {
  std::lock_guard lock(mu_);
  if (!loaded_) {
    key_ = loadOrSeedLocked();
    loaded_ = true;
  }
  return key_.Clone();
}

crypto::Secret Signer::reloadKey() {
  std::lock_guard lock(mu_);
  key_ = loadOrSeedLocked();
  loaded_ = true;
  return key_.Clone();
}

base::Result<crypto::Secret> Signer::openStored(std::string& stored) const {
  if (!secretbox::IsSealed(stored)) return crypto::Secret::Take(std::move(stored));
  return box_.Open(stored);
}

crypto::Secret Signer::loadOrSeedLocked() {
  if (!keys_) return {};
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kStoreWait);
  base::Defer done{[&] { cancel(); }};
  if (auto stored = keys_->GetSetting(ctx, kSigningKeySetting); stored && !stored->empty()) {
    auto key = openStored(*stored);
    if (!key) {
      // Another key than ours sealed it: no addresses are signed rather
      // than replacing a key other servers may open.
      log_.Error("thumb: the stored URL signing key cannot be opened; thumbnails will require an authenticated caller",
                 {{"err", key.error()}});
      return {};
    }
    if (box_.Enabled() && !secretbox::IsSealed(*stored)) {
      if (auto sealed = box_.Seal(key->view()); sealed) (void)keys_->UpsertSetting(ctx, kSigningKeySetting, *sealed);
    }
    return std::move(*key);
  }
  auto raw = crypto::RandomBytes(32);
  if (!raw) {
    log_.Error("thumb: could not generate a URL signing key; thumbnails will require an authenticated caller",
               {{"err", raw.error()}});
    return {};
  }
  std::string hex = base::HexEncode(*raw);
  crypto::Cleanse(*raw);
  crypto::Secret fresh = crypto::Secret::Take(std::move(hex));
  auto toStore = box_.Enabled() ? box_.Seal(fresh.view()) : base::Result<std::string>(std::string(fresh.view()));
  if (!toStore) {
    log_.Warn("thumb: could not persist the URL signing key; stamped URLs will not survive a restart",
              {{"err", toStore.error()}});
    return fresh;
  }
  if (auto st = keys_->UpsertSetting(ctx, kSigningKeySetting, *toStore); !st) {
    log_.Warn("thumb: could not persist the URL signing key; stamped URLs will not survive a restart",
              {{"err", st.error()}});
  }
  // Another server may have seeded its own key meanwhile: the stored one wins.
  if (auto stored = keys_->GetSetting(ctx, kSigningKeySetting); stored && !stored->empty()) {
    if (auto key = openStored(*stored)) return std::move(*key);
  }
  return fresh;
}

}  // namespace tavmo::thumb
