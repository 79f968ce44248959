// Digests: the policy of each scope, each person's effective settings with
// their short-lived cache, holding an event for the person's digest,
// opening the digest window, the filter that keeps held rows out of unread
// lists and counts, and the viewer that tells how a person sees the bell.
#include <algorithm>
#include <set>
#include <thread>

#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/model/accounts.h"
#include "content/notify/service.h"

namespace tavmo::notify {

// The service's digest state in memory.
struct digestRuntime {
  DigestConfig cfg;
  std::mutex mu;  // people
  std::map<int64_t, personDigest> people;

  bool started = false;  // under the service's in-flight lock
  std::thread loop;
};

namespace {

constexpr int64_t kDigestMinWindow = 1;
constexpr int64_t kDigestMaxWindow = 15;
constexpr auto kPersonCacheLife = std::chrono::seconds(20);
constexpr std::string_view kDigestEventName = "notification.digest";

int64_t ClampWindow(int64_t minutes) { return std::clamp(minutes, kDigestMinWindow, kDigestMaxWindow); }

bool KnownEvent(std::string_view e) {
  const auto& all = KnownEvents();
  return std::find(all.begin(), all.end(), e) != all.end();
}

// The list kept to known events: trimmed, unknown names and later
// duplicates dropped, in order of first appearance.
std::vector<std::string> KnownOnly(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& raw : list) {
    std::string e(base::TrimSpace(raw));
    if (!KnownEvent(e) || std::find(out.begin(), out.end(), e) != out.end()) continue;
    out.push_back(std::move(e));
  }
  return out;
}

// Nothing held: what a person gets while the policy or the person's
// settings cannot be read.
personDigest FallbackPerson(base::Time at) {
  personDigest p;
  p.window = std::chrono::minutes(1);
  p.at = at;
  return p;
}

}  // namespace

bool personDigest::holds(std::string_view event) const {
  return std::find(quiet.begin(), quiet.end(), event) != quiet.end();
}

void Notifications::initDigests() {
  if (!o_.Digest) return;
  digest_ = std::make_shared<digestRuntime>();
  digest_->cfg = *o_.Digest;
}

base::Time Notifications::clock() const {
  base::Time t = o_.Clock ? o_.Clock() : base::Now();
  return t;
}

int64_t Notifications::DigestScope(const base::Context& ctx, int64_t user) {
  if (!digest_ || !digest_->cfg.MultiTenant || !o_.Store) return 0;
  auto u = o_.Store->GetUser(ctx, user);
  if (!u || !u->ProviderID) return 0;
  return *u->ProviderID;
}

base::Result<PolicyRead> Notifications::DigestPolicy(const base::Context& ctx, int64_t scope) {
  PolicyRead out;
  out.Policy.Scope = scope;
  out.Policy.WindowMinutes = kDigestMinWindow;
  out.Policy.Urgent = KnownEvents();
  if (!o_.Store) return out;
  auto row = o_.Store->GetDigestPolicy(ctx, scope);
  if (!row) return base::Fail(row.error());
  if (!*row) return out;
  out.Found = true;
  out.Policy.WindowMinutes = ClampWindow((*row)->WindowMinutes);
  if ((*row)->Urgent) out.Policy.Urgent = KnownOnly(*(*row)->Urgent);
  out.Policy.UpdatedAt = (*row)->UpdatedAt;
  return out;
}

base::Result<model::DigestPolicy> Notifications::SaveDigestPolicy(const base::Context& ctx,
                                                                  const model::DigestPolicy& in) {
  model::DigestPolicy p = in;
  p.WindowMinutes = ClampWindow(p.WindowMinutes);
  if (p.Urgent) p.Urgent = KnownOnly(*p.Urgent);
  if (!o_.Store) return base::Fail("notify: no catalogue store");
  if (auto st = o_.Store->SaveDigestPolicy(ctx, p); !st) return base::Fail(st.error());
  if (digest_) {
    std::lock_guard lock(digest_->mu);
    digest_->people = {};
  }
  auto back = TRY(DigestPolicy(ctx, p.Scope));
  return back.Policy;
}

void Notifications::ForgetDigest(int64_t user) {
  if (!digest_) return;
  std::lock_guard lock(digest_->mu);
  digest_->people.erase(user);
}

personDigest Notifications::person(const base::Context& ctx, int64_t user) {
  base::Time now = clock();
  if (!digest_ || !o_.Store) return FallbackPerson(now);
  {
    std::lock_guard lock(digest_->mu);
    if (auto it = digest_->people.find(user);
        it != digest_->people.end() && now - it->second.at < kPersonCacheLife && now >= it->second.at) {
      return it->second;
    }
  }
  auto policy = DigestPolicy(ctx, DigestScope(ctx, user));
  if (!policy) {
    o_.Log.Warn("notify: digest policy unreadable; nothing is held", {{"user_id", user}, {"err", policy.error()}});
    return FallbackPerson(now);
  }
  personDigest p;
  p.window = std::chrono::minutes(policy->Policy.WindowMinutes);
  for (const auto& e : policy->Policy.Urgent.value_or(std::vector<std::string>{})) p.urgent[e] = true;
  auto settings = o_.Store->GetNotificationSettings(ctx, user);
  if (!settings && !db::IsNotFound(settings.error())) {
    o_.Log.Warn("notify: notification settings unreadable; nothing is held",
                {{"user_id", user}, {"err", settings.error()}});
    return FallbackPerson(now);
  }
  if (settings) {
    if (auto overrides = settings->UrgentOverrides()) {
      for (const auto& [event, urgent] : *overrides) p.urgent[std::string(base::TrimSpace(event))] = urgent;
    }
  }
  for (const auto& e : KnownEvents()) {
    auto it = p.urgent.find(e);
    if (it == p.urgent.end() || !it->second) p.quiet.push_back(e);
  }
  p.at = now;
  std::lock_guard lock(digest_->mu);
  digest_->people[user] = p;
  return p;
}

base::Result<PersonDigestView> Notifications::PersonDigest(const base::Context& ctx, int64_t user) {
  if (!digest_) return base::Fail("notify: the digest is off");
  auto policy = TRY(DigestPolicy(ctx, DigestScope(ctx, user)));
  ForgetDigest(user);
  personDigest p = person(ctx, user);
  PersonDigestView v;
  v.WindowMinutes = std::chrono::duration_cast<std::chrono::minutes>(p.window).count();
  for (const auto& e : KnownEvents())
    if (!p.holds(e)) v.UrgentEvents.push_back(e);
  v.DefaultUrgent = policy.Policy.Urgent.value_or(std::vector<std::string>{});
  v.Events = KnownEvents();
  v.AdminEvents = AdminEvents();
  v.AdminEvents.push_back("tenant_domain_suspended");
  v.AdminEvents.push_back("tenant_domain_restored");
  return v;
}

void Notifications::SetViewer(Viewer v) {
  std::unique_lock lock(mu_);
  viewer_ = std::move(v);
}

ReaderView Notifications::viewOf(const base::Context& ctx, int64_t user) {
  Viewer viewer;
  {
    std::shared_lock lock(mu_);
    viewer = viewer_;
  }
  if (viewer) {
    auto view = viewer(ctx, user);
    if (view) return *view;
    o_.Log.Warn("notify: digest view unavailable; own rows only", {{"user_id", user}, {"err", view.error()}});
  }
  return ReaderView{Bell::Member, [](const model::Notification& n) { return n.UserID.has_value(); }};
}

std::vector<std::string> Notifications::mutedOf(const base::Context& ctx, int64_t user) const {
  if (!o_.Store) return {};
  auto settings = o_.Store->GetNotificationSettings(ctx, user);
  if (!settings) return {};
  return settings->MutedList();
}

std::optional<personDigest> Notifications::holdFor(const base::Context& ctx, const Event& e) {
  if (!digest_ || !e.UserID || e.Event == kDigestEventName || !o_.Store) return std::nullopt;
  personDigest p = person(ctx, *e.UserID);
  if (!p.holds(e.Event)) return std::nullopt;
  // Made before the row is stored, so the new row lies above the point.
  if (auto point = o_.Store->EnsureDigestState(ctx, *e.UserID); !point) {
    o_.Log.Warn("notify: digest point not made; told at once", {{"user_id", *e.UserID}, {"err", point.error()}});
    return std::nullopt;
  }
  return p;
}

void Notifications::openWindow(const base::Context& ctx, int64_t user, const personDigest& p) {
  // The first held event of a quiet period fixes the due time.
  if (auto st = o_.Store->SetDigestDue(ctx, user, clock() + p.window, false); !st)
    o_.Log.Warn("notify: digest window not recorded", {{"user_id", user}, {"err", st.error()}});
}

std::optional<model::DigestFilter> Notifications::quietFilter(const base::Context& ctx, int64_t user, Bell bell,
                                                              const RowFilter& keep, bool settle) {
  if (!digest_ || !o_.Store) return std::nullopt;
  if (settle) {
    if (auto told = SettleDigest(ctx, user, ReaderView{bell, keep}, false); !told)
      o_.Log.Warn("notify: digest not settled", {{"user_id", user}, {"err", told.error()}});
  }
  personDigest p = person(ctx, user);
  if (p.quiet.empty()) return std::nullopt;
  auto state = o_.Store->DigestState(ctx, user);
  if (!state || !*state) return std::nullopt;
  model::DigestFilter f;
  f.After = (*state)->ThroughID;
  f.Quiet = p.quiet;
  return f;
}

void Notifications::StartDigests(const base::Context& ctx) {
  if (!digest_) return;
  {
    std::lock_guard lock(inflightMu_);
    if (stopped_ || digest_->started) return;
    digest_->started = true;
  }
  base::Duration every = digest_->cfg.Every > base::Duration::zero() ? digest_->cfg.Every : base::seconds(10);
  // The loop keeps the service alive only during a pass, and touches
  // nothing of it between passes: a service dropped without Stop ends it.
  std::weak_ptr<Notifications> weak = weak_from_this();
  base::Wake stop = stopCh_;
  digest_->loop = std::thread([weak, stop, ctx, every] {
    for (;;) {
      {
        auto self = weak.lock();
        if (!self) break;
        if (auto n = self->FlushDueDigests(ctx); !n) self->o_.Log.Warn("notify: digest pass", {{"err", n.error()}});
      }
      auto [tick, cancel] = base::WithTimeout(ctx, every);
      bool stopped = stop.Wait(tick);
      cancel();
      if (stopped || stop.Notified() || ctx.Done()) break;
    }
  });
}

void Notifications::stopDigests() {
  if (!digest_) return;
  if (!digest_->loop.joinable()) return;
  // The loop's last hold on the service ends on its own thread.
  if (digest_->loop.get_id() == std::this_thread::get_id()) {
    digest_->loop.detach();
    return;
  }
  digest_->loop.join();
}

}  // namespace tavmo::notify
