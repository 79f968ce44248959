#include "content/notify/push.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/notify/compose.h"
#include "content/notify/digests.h"
#include "content/notify/service.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::notify {

void to_json(nlohmann::json& j, const PushInfo& v) {
  j = nlohmann::json::object();
  j["available"] = v.Available;
  if (!v.Reason.empty()) j["reason"] = v.Reason;
  if (!v.PublicKey.empty()) j["public_key"] = v.PublicKey;
  if (v.KeyCreatedAt) j["key_created_at"] = base::FormatRFC3339(*v.KeyCreatedAt);
}

void to_json(nlohmann::json& j, const PushTestResult& v) { j = {{"sent", v.Sent}, {"failed", v.Failed}}; }

namespace {

constexpr size_t kMaxDevices = 20;
constexpr int64_t kPushRows = 20;

base::Error pushOff(std::string reason) {
  return base::Error(std::string(kErrPushOff.message()) + " (" + reason + ")")
      .WithSentinel(kErrPushOff)
      .WithPayload(PushOff{std::move(reason)});
}

std::string urgencyOf(std::string_view severity) {
  return severity == "error" || severity == "critical" ? "high" : "normal";
}

}  // namespace

std::string Clip(std::string_view text, size_t budget) {
  if (text.size() <= budget) return std::string(text);
  if (budget <= 3) return "";
  size_t cut = budget - 3;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\xe2\x80\xa6";
}

std::string CleanLabel(std::string_view label) {
  std::string spaced(label);
  for (char& c : spaced) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) c = ' ';
  }
  std::string joined = base::Join(base::Fields(spaced), " ");
  size_t points = 0, at = 0;
  for (; at < joined.size(); ++at) {
    if ((static_cast<unsigned char>(joined[at]) & 0xc0) != 0x80) {
      if (points == 80) break;
      ++points;
    }
  }
  return joined.substr(0, at);
}

std::string ToastBody(std::string_view lang, const model::Notification& row) {
  Said said = Say(lang, &row);
  std::string text = said.Title;
  if (!said.Body.empty()) text += " - " + said.Body;
  return Clip(text, 1200);
}

std::string PushPayload(const PushMessage& m) {
  PushMessage cur = m;
  for (;;) {
    nlohmann::ordered_json j;
    j["v"] = 1;
    if (cur.ID != 0) j["id"] = cur.ID;
    j["title"] = cur.Title;
    j["body"] = cur.Body;
    j["tag"] = cur.Tag;
    if (!cur.Icon.empty()) j["icon"] = cur.Icon;
    if (cur.Open) j["open"] = true;
    if (cur.Renotify) j["renotify"] = true;
    std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (text.size() <= webpush::kMaxPayload || cur.Body.empty()) return text;
    cur.Body = Clip(cur.Body, cur.Body.size() / 2);
  }
}

std::vector<PushMessage> PushMessages(const std::vector<model::Notification>& fresh, std::string_view lang,
                                      std::string_view brand, std::string_view icon, base::Time now) {
  std::vector<const model::Notification*> kept;
  for (auto it = fresh.rbegin(); it != fresh.rend(); ++it) {
    if (it->CreatedAt > now - base::hours(1)) kept.push_back(&*it);
  }
  std::vector<PushMessage> out;
  if (kept.empty()) return out;
  if (kept.size() <= 3) {
    for (const auto* n : kept) {
      PushMessage m;
      m.ID = n->ID;
      m.Title = std::string(brand);
      m.Body = ToastBody(lang, *n);
      m.Tag = "tavmo-notification-" + std::to_string(n->ID);
      m.Icon = std::string(icon);
      m.Open = Opens(n->Target);
      m.Urgency = urgencyOf(n->Severity);
      out.push_back(std::move(m));
    }
    return out;
  }
  PushMessage m;
  m.Title = std::string(brand);
  m.Body = srvtext::Plural(lang, "server.mail.digest.subject", static_cast<int64_t>(kept.size()),
                           {{"count", std::to_string(kept.size())}});
  m.Tag = "tavmo-push-summary";
  m.Icon = std::string(icon);
  m.Renotify = true;
  m.Urgency = "normal";
  for (const auto* n : kept)
    if (urgencyOf(n->Severity) == "high") m.Urgency = "high";
  out.push_back(std::move(m));
  return out;
}

// The push side of the service: the config, the sender, the people
// waiting for a pass, the wake token and the key cache.
struct pushRuntime {
  PushConfig cfg;
  webpush::Sender sender;
  base::Duration debounce;

  std::mutex mu;  // pending, all, token
  std::set<int64_t> pending;
  bool all = false;
  bool token = false;
  std::condition_variable wakeCv;

  std::mutex keyMu;
  std::optional<webpush::Key> key;
  std::string keySealed;

  bool started = false;  // under the service's in-flight lock
  std::thread loop;
};

void Notifications::initPush() {
  if (!o_.Push) return;
  push_ = std::make_shared<pushRuntime>();
  push_->cfg = *o_.Push;
  push_->sender.Client = o_.Push->Client;
  push_->sender.Subject = o_.Push->Subject;
  push_->debounce = o_.Push->Debounce > base::Duration::zero() ? o_.Push->Debounce : std::chrono::milliseconds(750);
}

void Notifications::wakePush(std::optional<int64_t> user) {
  if (!push_) return;
  {
    std::lock_guard lock(push_->mu);
    if (user) {
      push_->pending.insert(*user);
    } else {
      push_->all = true;
    }
    push_->token = true;
  }
  push_->wakeCv.notify_all();
}

base::Result<model::PushVAPIDKey> Notifications::newPushKey(webpush::Key* made) const {
  auto k = webpush::Key::Generate();
  if (!k) return base::Fail(k.error());
  auto priv = k->MarshalPrivate();
  if (!priv) return base::Fail(priv.error());
  auto sealed = push_->cfg.Box.SealFor(priv->view(), kPushKeyContext);
  if (!sealed) return base::Fail(base::Wrap(sealed.error(), "notify: seal the push key"));
  model::PushVAPIDKey row;
  row.PublicKey = k->Public();
  row.PrivateSealed = std::move(*sealed);
  row.CreatedAt = base::Now();
  if (made != nullptr) *made = *k;
  return row;
}

base::Result<std::pair<webpush::Key, model::PushVAPIDKey>> Notifications::pushKey(const base::Context& ctx) {
  if (!push_ || !o_.Store) return base::Fail(pushOff("disabled"));
  if (!push_->cfg.Box.Enabled()) return base::Fail(pushOff("no_secret_key"));
  auto stored = o_.Store->GetPushVAPIDKey(ctx);
  if (!stored) return base::Fail(stored.error());
  model::PushVAPIDKey row;
  if (!*stored) {
    auto made = newPushKey(nullptr);
    if (!made) return base::Fail(made.error());
    if (auto st = o_.Store->CreatePushVAPIDKey(ctx, *made); !st) {
      auto again = o_.Store->GetPushVAPIDKey(ctx);
      if (!again || !*again) return base::Fail(st.error());
      row = **again;
    } else {
      o_.Log.Info("notify: a Web Push key was made for this instance");
      auto back = o_.Store->GetPushVAPIDKey(ctx);
      row = back && *back ? **back : *made;
    }
  } else {
    row = **stored;
  }
  std::lock_guard lock(push_->keyMu);
  if (push_->key && push_->keySealed == row.PrivateSealed) return std::pair{*push_->key, row};
  if (!row.PrivateSealed.starts_with(secretbox::kPrefix)) return base::Fail(pushOff("key_unreadable"));
  auto opened = push_->cfg.Box.OpenFor(row.PrivateSealed, kPushKeyContext);
  if (!opened) return base::Fail(pushOff("key_unreadable"));
  auto key = webpush::Key::Parse(opened->view());
  if (!key || key->Public() != row.PublicKey) return base::Fail(pushOff("key_unreadable"));
  push_->key = *key;
  push_->keySealed = row.PrivateSealed;
  return std::pair{*key, row};
}

PushInfo Notifications::PushStatus(const base::Context& ctx) {
  auto k = pushKey(ctx);
  if (!k) {
    if (const auto* off = base::As<PushOff>(k.error())) return PushInfo{false, off->Reason, "", std::nullopt};
    o_.Log.Warn("notify: push key unreadable", {{"err", k.error()}});
    return PushInfo{false, "error", "", std::nullopt};
  }
  PushInfo info{true, "", k->second.PublicKey, std::nullopt};
  if (!base::IsZero(k->second.CreatedAt)) info.KeyCreatedAt = k->second.CreatedAt;
  return info;
}

base::Result<std::pair<PushInfo, int64_t>> Notifications::RotatePushKey(const base::Context& ctx) {
  if (!push_ || !o_.Store) return base::Fail(pushOff("disabled"));
  if (!push_->cfg.Box.Enabled()) return base::Fail(pushOff("no_secret_key"));
  model::PushVAPIDKey row = TRY(newPushKey(nullptr));
  int64_t forgotten = 0;
  TRY(o_.Store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    forgotten = TRY(o_.Store->ReplacePushVAPIDKey(tx, row));
    return base::Ok();
  }));
  {
    std::lock_guard lock(push_->keyMu);
    push_->key.reset();
    push_->keySealed.clear();
  }
  o_.Log.Info("notify: the Web Push key was rotated", {{"devices_forgotten", forgotten}});
  return std::pair{PushStatus(ctx), forgotten};
}

base::Result<model::PushSubscription> Notifications::PushSubscribe(const base::Context& ctx, int64_t user,
                                                                   const PushSubscriptionInput& in) {
  TRY(pushKey(ctx));
  if (auto st = push_->cfg.Endpoints.Check(in.Endpoint); !st) {
    return base::Fail(base::Error(st.error().message()).WithPayload(PushRefusal{"push_endpoint_refused"}));
  }
  if (auto st = webpush::CheckKeys(in.P256dh, in.Auth); !st) {
    return base::Fail(base::Error(st.error().message()).WithPayload(PushRefusal{"push_keys_invalid"}));
  }
  int64_t newest = TRY(o_.Store->NewestNotificationID(ctx));
  model::PushSubscription sub;
  sub.UserID = user;
  sub.Endpoint = in.Endpoint;
  sub.EndpointHash = webpush::EndpointHash(in.Endpoint);
  sub.P256dh = std::string(base::TrimSpace(in.P256dh));
  // The catalogue holds the authentication secret sealed.
  auto sealedAuth = push_->cfg.Box.Seal(base::TrimSpace(in.Auth));
  if (!sealedAuth) return base::Fail(base::Wrap(sealedAuth.error(), "notify: seal the push secret"));
  sub.Auth = std::move(*sealedAuth);
  sub.Label = CleanLabel(in.Label);
  sub.ThroughID = newest;
  model::PushSubscription saved = TRY(o_.Store->SavePushSubscription(ctx, sub));
  if (auto all = o_.Store->ListPushSubscriptions(ctx, user); all && all->size() > kMaxDevices) {
    std::sort(all->begin(), all->end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
    for (size_t i = 0; i + kMaxDevices < all->size(); ++i) (void)o_.Store->DropPushSubscription(ctx, (*all)[i].ID);
  }
  saved.Service = webpush::ServiceOf(saved.Endpoint);
  return saved;
}

base::Result<std::vector<model::PushSubscription>> Notifications::PushDevices(const base::Context& ctx, int64_t user) {
  if (!o_.Store) return base::Fail(pushOff("disabled"));
  auto all = TRY(o_.Store->ListPushSubscriptions(ctx, user));
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.ID < b.ID; });
  for (auto& d : all) d.Service = webpush::ServiceOf(d.Endpoint);
  return all;
}

base::Result<bool> Notifications::PushForget(const base::Context& ctx, int64_t user, int64_t device) {
  if (!o_.Store) return base::Fail(pushOff("disabled"));
  return o_.Store->DeletePushSubscription(ctx, user, device);
}

base::Result<bool> Notifications::PushForgetEndpoint(const base::Context& ctx, int64_t user,
                                                     std::string_view endpoint) {
  if (!o_.Store) return base::Fail(pushOff("disabled"));
  return o_.Store->DeletePushSubscriptionByHash(ctx, user, webpush::EndpointHash(endpoint));
}

base::Result<int64_t> Notifications::PushCount(const base::Context& ctx) {
  if (!o_.Store) return base::Fail(pushOff("disabled"));
  return o_.Store->CountPushSubscriptions(ctx);
}

void Notifications::SetPushIcon(PushIconFunc f) {
  std::unique_lock lock(mu_);
  pushIcon_ = std::move(f);
}

std::string Notifications::brandName(const base::Context& ctx, const model::User* person) const {
  std::vector<std::string> keys;
  if (person != nullptr && person->ProviderID) keys.push_back("tenant." + std::to_string(*person->ProviderID) + ".branding.name");
  keys.push_back("branding.name");
  for (const auto& k : keys) {
    auto v = o_.Store->GetSetting(ctx, k);
    if (!v) continue;
    std::string_view t = base::TrimSpace(*v);
    if (!t.empty()) return Clip(t, 120);
  }
  return "tavmo";
}

Notifications::pushWordsOf Notifications::pushWords(const base::Context& ctx, int64_t user) const {
  auto u = o_.Store->GetUser(ctx, user);
  const model::User* person = u ? &*u : nullptr;
  pushWordsOf w;
  w.lang = PersonLang(person);
  w.brand = brandName(ctx, person);
  PushIconFunc icon;
  {
    std::shared_lock lock(mu_);
    icon = pushIcon_;
  }
  if (icon) w.icon = icon(ctx, person);
  return w;
}

std::pair<bool, bool> Notifications::deliverPush(const base::Context& ctx, const webpush::Key& key,
                                                 const model::PushSubscription& d, const PushMessage& m) {
  auto forget = [&](const std::string& why) {
    o_.Log.Info("notify: a push device was forgotten", {{"device", d.ID}, {"why", why}});
    (void)o_.Store->DropPushSubscription(ctx, d.ID);
    return std::pair{false, true};
  };
  if (!push_->cfg.Endpoints.Check(d.Endpoint)) return forget("its push service is no longer accepted");
  auto auth = push_->cfg.Box.Open(d.Auth);
  if (!auth) return forget(std::string(webpush::kErrKeysUnusable.message()) + ": the auth secret does not open");
  std::string payload = PushPayload(m);
  auto [res, st] = push_->sender.Send(ctx, key, {d.Endpoint, d.P256dh, std::string(auth->view())},
                                      {payload, base::hours(12), m.Urgency});
  if (st) {
    (void)o_.Store->RecordPushResult(ctx, d.ID, true);
    return {true, false};
  }
  if (res.Gone) return forget("the push service answered " + std::to_string(res.Status));
  if (base::Is(st.error(), webpush::kErrKeysUnusable) || base::Is(st.error(), webpush::kErrEndpointRefused)) {
    return forget(st.error().message());
  }
  if (res.Status >= 400 && res.Status <= 499 && res.Status != 413 && res.Status != 429) {
    auto n = o_.Store->RecordPushResult(ctx, d.ID, false);
    if (n && *n >= 5) return forget("refused " + std::to_string(*n) + " pushes in a row");
    return {false, false};
  }
  o_.Log.Debug("notify: push not taken", {{"device", d.ID}, {"err", st.error()}});
  return {false, false};
}

base::Result<int64_t> Notifications::pushPerson(const base::Context& ctx, const webpush::Key& key, int64_t user) {
  auto devices = TRY(PushDevices(ctx, user));
  if (devices.empty()) return 0;
  // Without a viewer only the person's own rows are pushed: nothing says
  // which broadcasts this person may see.
  ReaderView view = viewOf(ctx, user);
  RowFilter keep = view.keep ? view.keep : RowFilter([](const model::Notification&) { return true; });
  auto page = TRY(ListVisible(ctx, user, view.bell, true, kPushRows, 0, keep, {}));
  if (page.Items.empty()) return 0;
  int64_t highest = 0;
  for (const auto& n : page.Items) highest = std::max(highest, n.ID);
  std::optional<pushWordsOf> words;
  int64_t delivered = 0;
  for (const auto& d : devices) {
    std::vector<model::Notification> fresh;
    for (const auto& n : page.Items)
      if (n.ID > d.ThroughID) fresh.push_back(n);
    if (fresh.empty()) continue;
    auto moved = o_.Store->AdvancePushMark(ctx, d.ID, d.ThroughID, highest);
    if (!moved) {
      o_.Log.Warn("notify: push mark not moved", {{"device", d.ID}, {"err", moved.error()}});
      continue;
    }
    if (!*moved) continue;
    if (!words) words = pushWords(ctx, user);
    for (const auto& m : PushMessages(fresh, words->lang, words->brand, words->icon, base::Now())) {
      auto [ok, gone] = deliverPush(ctx, key, d, m);
      if (ok) ++delivered;
      if (gone) break;
    }
  }
  return delivered;
}

base::Result<int64_t> Notifications::FlushPush(const base::Context& ctx) {
  if (!push_) return base::Fail(pushOff("disabled"));
  std::set<int64_t> people;
  bool all = false;
  {
    std::lock_guard lock(push_->mu);
    people.swap(push_->pending);
    all = push_->all;
    push_->all = false;
  }
  if (people.empty() && !all) return 0;
  auto k = TRY(pushKey(ctx));
  std::vector<int64_t> ids(people.begin(), people.end());
  if (all) ids = TRY(o_.Store->ListPushSubscribers(ctx));
  auto [pass, cancel] = base::WithCancel(ctx);
  base::Wake done;
  std::thread watcher([stop = stopCh_, done, cancel = cancel] {
    while (!done.WaitFor(std::chrono::milliseconds(50))) {
      if (stop.Notified()) {
        cancel();
        return;
      }
    }
  });
  int64_t sum = 0;
  for (int64_t u : ids) {
    if (pass.Done()) break;
    auto n = pushPerson(pass, k.first, u);
    if (!n) {
      o_.Log.Warn("notify: push not sent", {{"user_id", u}, {"err", n.error()}});
      continue;
    }
    sum += *n;
  }
  done.Notify();
  watcher.join();
  cancel();
  return sum;
}

base::Result<PushTestResult> Notifications::PushTest(const base::Context& ctx, int64_t user) {
  auto k = TRY(pushKey(ctx));
  auto devices = TRY(PushDevices(ctx, user));
  pushWordsOf w = pushWords(ctx, user);
  PushMessage m;
  m.Title = w.brand;
  m.Body = srvtext::Text(w.lang, "server.notify.push.test");
  m.Tag = "tavmo-push-test";
  m.Icon = w.icon;
  m.Renotify = true;
  PushTestResult r;
  for (const auto& d : devices) {
    auto [ok, gone] = deliverPush(ctx, k.first, d, m);
    (void)gone;
    if (ok) {
      ++r.Sent;
    } else {
      ++r.Failed;
    }
  }
  return r;
}

void Notifications::StartPush(const base::Context& ctx) {
  if (!push_) return;
  {
    std::lock_guard lock(inflightMu_);
    if (stopped_ || push_->started) return;
    push_->started = true;
  }
  auto rt = push_;
  push_->loop = std::thread([this, rt, ctx] {
    if (auto k = pushKey(ctx); !k) {
      const auto* off = base::As<PushOff>(k.error());
      if (off == nullptr || off->Reason != "disabled") {
        o_.Log.Info("notify: push notifications are off", {{"reason", off ? off->Reason : k.error().message()}});
      }
    }
    wakePush(std::nullopt);
    auto reg = ctx.OnCancel([rt] {
      std::lock_guard lock(rt->mu);
      rt->wakeCv.notify_all();
    });
    for (;;) {
      {
        std::unique_lock lock(rt->mu);
        rt->wakeCv.wait(lock, [&] { return rt->token || stopCh_.Notified() || ctx.Done(); });
        if (stopCh_.Notified() || ctx.Done()) break;
        rt->token = false;
      }
      if (stopCh_.WaitFor(rt->debounce) || ctx.Done()) break;
      if (auto n = FlushPush(ctx); !n && !base::Is(n.error(), kErrPushOff)) {
        o_.Log.Warn("notify: push pass", {{"err", n.error()}});
      }
    }
    reg.Unregister();
  });
}

void Notifications::stopPush() {
  if (!push_) return;
  {
    std::lock_guard lock(push_->mu);
    push_->wakeCv.notify_all();
  }
  if (push_->loop.joinable() && push_->loop.get_id() != std::this_thread::get_id()) push_->loop.join();
}

}  // namespace tavmo::notify
