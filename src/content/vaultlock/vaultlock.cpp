#include "content/vaultlock/vaultlock.h"

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/random.h"

namespace tavmo::vaultlock {

namespace {

constexpr std::array<std::string_view, 4> kClients{"web", "desktop", "cli", "mount"};

// A row is held while it carries a token hash.
bool held(const model::VaultLock& r) { return !r.TokenHash.empty(); }

// The earlier of the lease end and the idle deadline.
int64_t endOf(const model::VaultLock& r) { return std::min(r.LeaseMs, r.ActiveMs + r.IdleSeconds * 1000); }

bool live(const model::VaultLock& r, int64_t now) { return now < endOf(r); }

// Why a lapsed lock ended: a lease that ran out first is a client that
// stopped renewing; otherwise (a tie included) it renewed without writing.
std::string lapsedReason(const model::VaultLock& r) {
  return r.LeaseMs < r.ActiveMs + r.IdleSeconds * 1000 ? "expired" : "idle";
}

int64_t indexDeadline(const model::VaultLock& r) { return r.IndexStartedMs + kIndexWindowMs; }

bool indexRunning(const model::VaultLock& r, int64_t now) {
  return r.IndexStartedMs != 0 && now < indexDeadline(r);
}

bool sameHash(std::string_view a, std::string_view b) {
  return !a.empty() && !b.empty() && crypto::ConstantTimeEqual(a, b);
}

Holder holderOf(const model::VaultLock& r) {
  return Holder{r.HolderUserID, r.HolderName, r.HolderClient, r.HolderLabel};
}

base::Time at(int64_t ms) { return base::FromUnixMillis(ms); }

// Closes the row's lock with reason at end and answers the record of it.
Ended closeRow(model::VaultLock& r, std::string reason, int64_t end) {
  Ended e;
  e.Tenant = r.TenantID;
  e.Vault = r.VaultID;
  e.StorageID = r.StorageID;
  e.Path = r.Path;
  e.Holder = holderOf(r);
  e.Reason = reason;
  e.FirstGen = r.FirstGen;
  e.LastGen = r.LastGen;
  e.Since = at(r.TakenMs);
  e.At = at(end);
  r.EndedTokenHash = r.TokenHash;
  r.EndedReason = std::move(reason);
  r.EndedBy.clear();
  r.EndedMs = end;
  r.TokenHash.clear();
  return e;
}

base::Error lockedBy(const model::VaultLock& r, int64_t until, int64_t now) {
  LockedError le{holderOf(r), at(r.TakenMs), std::max<base::Duration>(base::milliseconds(until - now), base::seconds(1))};
  return le.AsError();
}

// Why the presented hash no longer holds the row.
LostError lostFor(const model::VaultLock& r, std::string_view hash, int64_t now) {
  if (held(r) && live(r, now) && !sameHash(r.TokenHash, hash)) return LostError{"taken", holderOf(r)};
  if (sameHash(r.EndedTokenHash, hash) && !r.EndedReason.empty()) {
    if (r.EndedReason == "broken") {
      Holder by;
      by.Name = r.EndedBy;
      return LostError{"broken", by};
    }
    if (r.EndedReason == "locked_idle") return LostError{"released", std::nullopt};
    return LostError{r.EndedReason, std::nullopt};
  }
  if (held(r) && !sameHash(r.TokenHash, hash)) return LostError{"taken", holderOf(r)};
  return LostError{"expired", std::nullopt};
}

// The caller's token against the row: nothing when the caller holds a live
// lock; else the change that answers its loss (closing its own lapsed lock).
template <class Change>
std::optional<Change> heldCheck(model::VaultLock& r, bool exists, std::string_view hash, int64_t now) {
  Change c;
  if (!exists || hash.empty()) {
    c.err = base::Fail(LostError{"expired", std::nullopt}.AsError());
    return c;
  }
  if (sameHash(r.TokenHash, hash)) {
    if (live(r, now)) return std::nullopt;
    std::string reason = lapsedReason(r);
    c.ended.push_back(closeRow(r, reason, endOf(r)));
    c.write = true;
    c.err = base::Fail(LostError{reason, std::nullopt}.AsError());
    return c;
  }
  c.err = base::Fail(lostFor(r, hash, now).AsError());
  return c;
}

class catalogueStore final : public Store {
 public:
  explicit catalogueStore(std::shared_ptr<db::CollaborationStore> s) : s_(std::move(s)) {}
  base::Result<int64_t> GetVaultIdleMinutes(const base::Context& ctx, int64_t user_id) override {
    return s_->GetVaultIdleMinutes(ctx, user_id);
  }
  base::Result<std::optional<model::VaultLock>> GetVaultLock(const base::Context& ctx, int64_t tenant,
                                                             std::string_view vault) override {
    return s_->GetVaultLock(ctx, tenant, vault);
  }
  base::Result<bool> InsertVaultLock(const base::Context& ctx, model::VaultLock& row) override {
    return s_->InsertVaultLock(ctx, row);
  }
  base::Status SetVaultIdleMinutes(const base::Context& ctx, int64_t user_id, int64_t minutes) override {
    return s_->SetVaultIdleMinutes(ctx, user_id, minutes);
  }
  base::Result<bool> UpdateVaultLock(const base::Context& ctx, model::VaultLock& row, int64_t rev) override {
    return s_->UpdateVaultLock(ctx, row, rev);
  }

 private:
  std::shared_ptr<db::CollaborationStore> s_;
};

}  // namespace

bool KnownClient(std::string_view client) {
  return std::find(kClients.begin(), kClients.end(), client) != kClients.end();
}

bool Lock::HeldBy(std::string_view token) const {
  auto h = HashToken(token);
  return h && sameHash(*h, tokenHash_);
}

base::Error LockedError::AsError() const {
  return base::Errorf("the vault is being written by {} ({}) since {}", Holder.Name, Holder.Client,
                      base::FormatRFC3339(Since))
      .WithSentinel(ErrLocked)
      .WithPayload(*this);
}

base::Error LostError::AsError() const {
  return base::Error(std::string(ErrLost.message()) + ": " + Reason).WithSentinel(ErrLost).WithPayload(*this);
}

std::optional<std::string> HashToken(std::string_view token) {
  if (token.size() != 43) return std::nullopt;
  auto raw = base::Base64RawURLDecode(token);
  if (!raw || raw->size() != kTokenBytes) return std::nullopt;
  // Only the one spelling of the bytes: the last character's unused bits
  // must be zero.
  if (base::Base64RawURLEncode(*raw) != token) return std::nullopt;
  return crypto::Sha256Hex(*raw);
}

std::shared_ptr<Store> CatalogueStore(std::shared_ptr<db::CollaborationStore> store) {
  return std::make_shared<catalogueStore>(std::move(store));
}

Service::Service(std::shared_ptr<vaultlock::Store> store, Clock clock, Random random)
    : store_(std::move(store)), clock_(clock ? std::move(clock) : Clock(base::Now)),
      random_(random ? std::move(random) : Random(crypto::RandomBytes)) {}

int64_t Service::nowMs() const { return base::UnixMillis(clock_()); }

base::Result<Service::mutated> Service::mutate(const base::Context& ctx, int64_t tenant, std::string_view vault,
                                               const ChangeFunc& fn) {
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    int64_t now = nowMs();
    auto got = TRY(store_->GetVaultLock(ctx, tenant, vault));
    bool exists = got.has_value();
    model::VaultLock row;
    if (exists) {
      row = *got;
    } else {
      row.TenantID = tenant;
      row.VaultID = std::string(vault);
    }
    int64_t rev = row.Rev;
    change c = fn(row, exists, now);
    if (!c.write) {
      mutated m;
      if (exists) m.row = std::move(row);
      m.err = std::move(c.err);
      return m;
    }
    bool won = exists ? TRY(store_->UpdateVaultLock(ctx, row, rev)) : TRY(store_->InsertVaultLock(ctx, row));
    if (!won) continue;
    if (OnEnded) {
      for (const auto& e : c.ended) OnEnded(ctx, e);
    }
    mutated m;
    m.row = std::move(row);
    m.err = std::move(c.err);
    return m;
  }
  return base::Fail(ErrBusy);
}

base::Result<int> Service::IdleMinutes(const base::Context& ctx, int64_t user_id) {
  int64_t m = TRY(store_->GetVaultIdleMinutes(ctx, user_id));
  if (m < kMinIdleMinutes || m > kMaxIdleMinutes) return kDefaultIdleMinutes;
  return static_cast<int>(m);
}

base::Result<Taken> Service::Take(const base::Context& ctx, int64_t tenant, std::string_view vault,
                                  int64_t storage_id, std::string_view path, int64_t user_id, std::string_view name,
                                  std::string_view client, std::string_view label) {
  const int idle = TRY(IdleMinutes(ctx, user_id));
  auto raw = random_(kTokenBytes);
  if (!raw) return base::Fail(base::Wrap(raw.error(), "vault lock token"));
  if (raw->size() != kTokenBytes) return base::Fail("vault lock token: short read from the random source");
  const std::string hash = crypto::Sha256Hex(*raw);
  int64_t takenAt = 0;
  auto m = TRY(mutate(ctx, tenant, vault, [&](model::VaultLock& r, bool exists, int64_t now) {
    change c;
    if (held(r)) {
      if (live(r, now)) {
        c.err = base::Fail(lockedBy(r, endOf(r), now));
        return c;
      }
      if (indexRunning(r, now)) {
        c.err = base::Fail(lockedBy(r, indexDeadline(r), now));
        return c;
      }
      c.ended.push_back(closeRow(r, lapsedReason(r), endOf(r)));
    } else if (exists && indexRunning(r, now)) {
      c.err = base::Fail(lockedBy(r, indexDeadline(r), now));
      return c;
    }
    r.TokenHash = hash;
    r.HolderUserID = user_id;
    r.HolderName = std::string(name);
    r.HolderClient = std::string(client);
    r.HolderLabel = std::string(label);
    r.StorageID = storage_id;
    r.Path = std::string(path);
    r.TakenMs = now;
    r.LeaseMs = now + kLeaseMs;
    r.ActiveMs = now;
    r.IdleSeconds = static_cast<int64_t>(idle) * 60;
    r.IndexStartedMs = 0;
    r.FirstGen = 0;
    r.LastGen = 0;
    c.write = true;
    takenAt = now;
    return c;
  }));
  TRY(std::move(m.err));
  Taken t;
  t.Token = base::Base64RawURLEncode(*raw);
  t.LeaseSeconds = kLeaseSeconds;
  t.IdleSeconds = idle * 60;
  t.ExpiresAt = at(takenAt + kLeaseMs);
  t.IdleUntil = at(takenAt + static_cast<int64_t>(idle) * 60'000);
  return t;
}

base::Result<Renewed> Service::Renew(const base::Context& ctx, int64_t tenant, std::string_view vault,
                                     std::string_view token, bool active) {
  const std::string hash = HashToken(token).value_or("");
  auto m = TRY(mutate(ctx, tenant, vault, [&](model::VaultLock& r, bool exists, int64_t now) {
    if (auto lost = heldCheck<change>(r, exists, hash, now)) return std::move(*lost);
    change c;
    r.LeaseMs = now + kLeaseMs;
    if (active) r.ActiveMs = now;
    c.write = true;
    return c;
  }));
  TRY(std::move(m.err));
  return Renewed{at(m.row->LeaseMs), at(m.row->ActiveMs + m.row->IdleSeconds * 1000)};
}

base::Status Service::Release(const base::Context& ctx, int64_t tenant, std::string_view vault,
                              std::string_view token, std::string_view reason) {
  auto hash = HashToken(token);
  if (!hash) return base::Ok();
  auto m = TRY(mutate(ctx, tenant, vault, [&](model::VaultLock& r, bool, int64_t now) {
    change c;
    if (!held(r) || !sameHash(r.TokenHash, *hash)) return c;
    if (reason == "locked_idle")
      c.ended.push_back(closeRow(r, "locked_idle", now));
    else if (live(r, now))
      c.ended.push_back(closeRow(r, "released", now));
    else
      c.ended.push_back(closeRow(r, lapsedReason(r), endOf(r)));
    c.write = true;
    return c;
  }));
  return std::move(m.err);
}

base::Result<std::optional<Ended>> Service::Break(const base::Context& ctx, int64_t tenant, std::string_view vault,
                                                  int64_t user_id, std::string_view name, std::string_view client,
                                                  std::string_view label) {
  std::optional<Ended> broken;
  auto m = TRY(mutate(ctx, tenant, vault, [&](model::VaultLock& r, bool, int64_t now) {
    change c;
    broken.reset();
    if (!held(r)) return c;
    if (live(r, now)) {
      Ended e = closeRow(r, "broken", now);
      e.By = Holder{user_id, std::string(name), std::string(client), std::string(label)};
      r.EndedBy = std::string(name);
      broken = e;
      c.ended.push_back(std::move(e));
    } else {
      c.ended.push_back(closeRow(r, lapsedReason(r), endOf(r)));
    }
    c.write = true;
    return c;
  }));
  TRY(std::move(m.err));
  return broken;
}

base::Status Service::BeginIndex(const base::Context& ctx, int64_t tenant, std::string_view vault,
                                 std::string_view token) {
  const std::string hash = HashToken(token).value_or("");
  auto m = TRY(mutate(ctx, tenant, vault, [&](model::VaultLock& r, bool exists, int64_t now) {
    if (auto lost = heldCheck<change>(r, exists, hash, now)) return std::move(*lost);
    change c;
    if (indexRunning(r, now)) {
      c.err = base::Fail(ErrIndexRunning);
      return c;
    }
    r.IndexStartedMs = now;
    r.LeaseMs = now + kLeaseMs;
    r.ActiveMs = now;
    c.write = true;
    return c;
  }));
  return std::move(m.err);
}

base::Status Service::EndIndex(const base::Context& ctx, int64_t tenant, std::string_view vault,
                               std::string_view token, int64_t generation, bool committed) {
  auto hash = HashToken(token);
  if (!hash) return base::Ok();
  auto m = TRY(mutate(ctx, tenant, vault, [&](model::VaultLock& r, bool exists, int64_t now) {
    change c;
    const bool mine = sameHash(r.TokenHash, *hash);
    if (!exists || r.IndexStartedMs == 0 || !(mine || sameHash(r.EndedTokenHash, *hash))) return c;
    r.IndexStartedMs = 0;
    if (committed) {
      if (r.FirstGen == 0) r.FirstGen = generation;
      r.LastGen = generation;
    }
    if (mine && live(r, now)) {
      r.LeaseMs = now + kLeaseMs;
      r.ActiveMs = now;
    }
    c.write = true;
    return c;
  }));
  return std::move(m.err);
}

base::Result<std::optional<Lock>> Service::State(const base::Context& ctx, int64_t tenant, std::string_view vault) {
  auto m = TRY(mutate(ctx, tenant, vault, [&](model::VaultLock& r, bool, int64_t now) {
    change c;
    if (held(r) && !live(r, now) && !indexRunning(r, now)) {
      c.ended.push_back(closeRow(r, lapsedReason(r), endOf(r)));
      c.write = true;
    }
    return c;
  }));
  TRY(std::move(m.err));
  if (!m.row) return std::optional<Lock>();
  const model::VaultLock& r = *m.row;
  int64_t now = nowMs();
  const bool running = indexRunning(r, now);
  Lock l;
  l.Holder = holderOf(r);
  l.Since = at(r.TakenMs);
  if (held(r) && live(r, now)) {
    l.ExpiresAt = at(running ? std::max(endOf(r), indexDeadline(r)) : endOf(r));
    l.tokenHash_ = r.TokenHash;
    return std::optional<Lock>(std::move(l));
  }
  if (running) {
    l.ExpiresAt = at(indexDeadline(r));
    l.tokenHash_ = r.TokenHash.empty() ? r.EndedTokenHash : r.TokenHash;
    return std::optional<Lock>(std::move(l));
  }
  return std::optional<Lock>();
}

}  // namespace tavmo::vaultlock
