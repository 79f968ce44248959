#include "content/notify/service.h"

#include <thread>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/files.h"
#include "catalogue/model/json.h"
#include "content/e2e/e2e.h"
#include "content/notify/compose.h"
#include "edge/srvtext/srvtext.h"
#include "kit/syspath/syspath.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/random.h"

namespace tavmo::notify {

const std::vector<std::string>& AdminEvents() {
  static const std::vector<std::string> events = {
      "replica_fail",         "replica_fail_spike",   "replica_reconcile_done",        "replica_status_report",
      "primary_read_fail",    "quota_near_full",      "quota_full",                    "queue_stuck",
      "auth_fail_spike",      "auth_provider_down",   "captcha_fallback",              "captcha_misconfigured",
      "ldap_legacy_account_elsewhere", "permission_gaps", "disk_full",                 "update_available",
      "update_applied",       "app_updated",          "app_update_available",          "app_update_needs_approval",
      "app_update_failed",    "plugin_update_available", "plugin_requested",
  };
  return events;
}

const std::vector<std::string>& KnownEvents() {
  static const std::vector<std::string> events = [] {
    std::vector<std::string> all = {
        "file.uploaded",    "file.updated",        "file.upload_failed",  "file.infected",       "file.deleted",
        "file.trashed",     "file.moved",          "archive.created",     "archive.extracted",   "share.created",
        "drop.received",    "comment.added",       "e2e.escrow_used",     "e2e.password_changed", "e2e.request_created",
        "e2e.request_decided", "plugin.notice",    "admin_test",
    };
    all.insert(all.end(), AdminEvents().begin(), AdminEvents().end());
    all.push_back("tenant_domain_suspended");
    all.push_back("tenant_domain_restored");
    return all;
  }();
  return events;
}

std::string Signature(std::string_view secret, std::string_view body) {
  return "sha256=" + base::HexEncode(crypto::HmacSha256(secret, body));
}

void to_json(nlohmann::json& j, const TargetDeliveryStatus& s) {
  j = {{"status", s.Status}, {"at", base::FormatRFC3339Nano(s.At)}};
  if (!s.Error.empty()) j["error"] = s.Error;
  if (s.HTTPStatus > 0) j["http_status"] = s.HTTPStatus;
}

namespace {

constexpr std::string_view kSkipNoDestination = "no_destination";

bool ReservedPath(std::string_view p) { return syspath::Hidden(p) || syspath::OpenWithOriginal(p).has_value(); }

}  // namespace

std::optional<Event> PersonView(Event e) {
  if (e.Node && ReservedPath(e.Node->Path)) {
    auto original = syspath::OpenWithOriginal(e.Node->Path);
    if (!original || (e.Event != "file.updated" && e.Event != "file.infected")) return std::nullopt;
    // A desktop app's work copy: the event is about the file it came from.
    std::string rel(base::TrimLeft(e.Node->Path, "/"));
    e.Node->Name = *original;
    e.Node->Path.clear();
    e.Target = model::NotificationTarget{};
    e.Target->Kind = "none";
    nlohmann::json meta = e.Meta->is_object() ? *e.Meta : nlohmann::json::object();
    meta["open_with"] = true;
    meta.erase("trash_path");
    e.Meta = std::move(meta);
    if (!rel.empty() && e.Body.find(rel) != std::string::npos) e.Body.clear();
  }
  if (e.Target && (e.Target->Kind == "file" || e.Target->Kind == "dir") && ReservedPath(e.Target->Path)) {
    model::NotificationTarget t;
    if ((e.Event == "file.trashed" || e.Event == "file.infected") && e.Node && !e.Node->Path.empty()) {
      t.Kind = "trash";
      t.Storage = e.Target->Storage;
      t.Path = CleanTargetPath(e.Node->Path);
    } else {
      t.Kind = "none";
    }
    e.Target = std::move(t);
  }
  if (e.Meta->is_object()) {
    nlohmann::json meta = *e.Meta;
    for (const char* key : {"from", "to"})
      if (meta.contains(key) && meta[key].is_string() && ReservedPath(meta[key].get<std::string>())) meta.erase(key);
    e.Meta = std::move(meta);
  }
  return e;
}

namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

model::NotificationTarget NoTarget() {
  model::NotificationTarget t;
  t.Kind = "none";
  return t;
}

}  // namespace

struct Notifications::Destination {
  int64_t targetID = 0;
  std::string name;
  std::string url;
  std::string bearer;
  std::string secret;
  std::string lang;
  bool guarded = false;  // a catalogue target: through the address guard
};

std::shared_ptr<Notifications> Notifications::New(Options o) {
  return std::shared_ptr<Notifications>(new Notifications(std::move(o)));
}

Notifications::Notifications(Options o) : o_(std::move(o)) {
  if (o_.Timeout <= base::Duration::zero()) o_.Timeout = base::seconds(10);
  backoffs_ = o_.Backoffs.empty() ? std::vector<base::Duration>{base::seconds(1), base::seconds(3), base::seconds(9)}
                                  : o_.Backoffs;
  http::ClientOptions plain;
  plain.timeout = o_.Timeout;
  plain.user_agent = "tavmo-webhook/1.0";
  operatorClient_ = std::make_shared<http::Client>(plain);
  http::ClientOptions guarded = o_.TargetPolicy.Transport(o_.Timeout);
  guarded.timeout = o_.Timeout;
  guarded.redirects = http::RedirectMode::kNone;
  guarded.user_agent = "tavmo-webhook/1.0";
  targetClient_ = std::make_shared<http::Client>(guarded);
  SetWebhook(o_.WebhookURL, o_.WebhookToken);
  SetWebhookLang(o_.WebhookLang);
  initPush();
  initDigests();
}

Notifications::~Notifications() {
  stopCh_.Notify();
  stopPush();
  stopDigests();
}

void Notifications::SetWebhook(std::string url, std::string bearer) {
  std::unique_lock lock(mu_);
  webhookURL_ = std::move(url);
  bearer_ = std::move(bearer);
}

void Notifications::SetWebhookLang(std::string_view lang) {
  std::unique_lock lock(mu_);
  webhookLang_ = std::string(base::TrimSpace(lang));
}

std::pair<std::string, bool> Notifications::WebhookConfig() const {
  std::shared_lock lock(mu_);
  return {webhookURL_, !bearer_.empty()};
}

std::map<int64_t, TargetDeliveryStatus> Notifications::TargetStatuses() const {
  std::lock_guard lock(tsMu_);
  return targetStatus_;
}

bool Notifications::beginDelivery() {
  std::lock_guard lock(inflightMu_);
  if (stopped_) return false;
  ++inflight_;
  return true;
}

void Notifications::endDelivery() {
  std::lock_guard lock(inflightMu_);
  if (--inflight_ == 0) idle_.notify_all();
}

void Notifications::Wait() {
  std::unique_lock lock(inflightMu_);
  idle_.wait(lock, [this] { return inflight_ == 0; });
}

void Notifications::Stop() {
  std::call_once(stopOnce_, [this] {
    {
      std::lock_guard lock(inflightMu_);
      stopped_ = true;
    }
    stopCh_.Notify();
  });
  stopPush();
  stopDigests();
  Wait();
}

std::string Notifications::storageName(const base::Context& ctx, int64_t storage_id) const {
  if (!o_.Store || storage_id == 0) return {};
  auto st = o_.Store->GetStorage(ctx, storage_id);
  if (!st) {
    o_.Log.Warn("notify: resolve target storage", {{"storage_id", storage_id}, {"err", st.error()}});
    return {};
  }
  return st->Name;
}

base::Result<std::optional<Notifications::Prepared>> Notifications::Prepare(const base::Context& ctx,
                                                                            const Event& in) const {
  if (in.Event.empty() || in.Severity.empty()) return base::Fail("notify: event and severity required");
  Event e = in;
  if (!e.TS) e.TS = base::Now();
  if (!e.At) e.At = e.TS;
  auto viewed = PersonView(std::move(e));
  if (!viewed) {
    o_.Log.Debug("notify: not announcing a write inside tavmo's own directories", {{"event", in.Event}});
    return std::optional<Prepared>();
  }
  e = std::move(*viewed);
  if (e.Title.empty()) e.Title = e.Event;

  // The target: derived when the producer gave none, then normalised.
  int64_t nodeStorage = e.Node ? e.Node->StorageID : 0;
  model::NotificationTarget t;
  if (e.Target) {
    t = *e.Target;
  } else if (e.Share->is_object() && e.Share->contains("token") && (*e.Share)["token"].is_string() &&
             !Blank((*e.Share)["token"].get<std::string>())) {
    t.Kind = "share";
    t.ID = std::string(base::TrimSpace((*e.Share)["token"].get<std::string>()));
  } else if (e.Node && !Blank(e.Node->Path)) {
    t.Kind = "file";
    t.Path = CleanTargetPath(e.Node->Path);
  } else {
    t.Kind = "none";
  }
  model::NotificationTarget out;
  if (t.Kind == "app") {
    if (t.Open && !Blank(t.Open->Plugin) && !Blank(t.Open->View)) {
      out.Kind = "app";
      out.Open = t.Open;
      out.Open->Action.clear();
    } else {
      out = NoTarget();
    }
  } else if (t.Kind == "file" || t.Kind == "dir" || t.Kind == "trash") {
    out = t;
    out.Storage = std::string(base::TrimSpace(t.Storage));
    if (out.Storage.empty() && nodeStorage != 0) out.Storage = storageName(ctx, nodeStorage);
    if (t.Kind == "trash") {
      model::NotificationTarget trash;
      trash.Kind = "trash";
      if (!out.Storage.empty() && !out.Path.empty()) {
        trash.Storage = out.Storage;
        trash.Path = out.Path;
      }
      out = std::move(trash);
    } else if (out.Storage.empty()) {
      out = NoTarget();
    } else if (out.Kind == "file" && out.Path.empty()) {
      out.Kind = "dir";
    }
  } else if (t.Kind == "share" && !Blank(t.ID)) {
    out.Kind = "share";
    out.ID = t.ID;
  } else {
    out = NoTarget();
  }
  e.Target = std::move(out);

  // The encryption root the node lies under.
  if (o_.Store && e.Node && e.Node->StorageID != 0 && !base::Trim(e.Node->Path, "/").empty() &&
      !(e.Meta->is_object() && e.Meta->contains("e2e_root"))) {
    std::string folder = base::PathDir("/" + std::string(base::Trim(e.Node->Path, "/")));
    if (auto root = e2e::FindRoot(ctx, *o_.Store, e.Node->StorageID, folder)) {
      std::string storage = e.Target->Storage;
      if (storage.empty()) storage = storageName(ctx, e.Node->StorageID);
      if (!storage.empty()) {
        nlohmann::json meta = e.Meta->is_object() ? *e.Meta : nlohmann::json::object();
        meta["e2e_root"] = storage + "://" + *root;
        e.Meta = std::move(meta);
      }
    }
  }
  Prepared p;
  p.meta = EncodeJSON(StoredMeta(e));
  p.event = std::move(e);
  return std::optional<Prepared>(std::move(p));
}

base::Result<int64_t> Notifications::Send(const base::Context& ctx, const Event& in) {
  auto prepared = Prepare(ctx, in);
  if (!prepared) return base::Fail(prepared.error());
  if (!*prepared) return 0;
  const Event& e = (*prepared)->event;
  if (!o_.Store) return base::Fail("notify: no catalogue store");
  model::NotificationInput row;
  row.Event = e.Event;
  row.Severity = e.Severity;
  row.Title = e.Title;
  row.Body = e.Body;
  row.MetaJSON = (*prepared)->meta;
  row.UserID = e.UserID;
  // A row no webhook is sent for starts skipped: one write and no
  // delivery thread.
  const bool undelivered = !e.NoWebhook && !hasDestination(ctx, e);
  if (e.NoWebhook) {
    row.WebhookStatus = "skipped";
    row.WebhookError = "sibling";
  } else if (undelivered) {
    bool stopped = false;
    {
      std::lock_guard lock(inflightMu_);
      stopped = stopped_;
    }
    row.WebhookStatus = "skipped";
    row.WebhookError = stopped ? "stopped" : std::string(kSkipNoDestination);
  }
  // Held for the recipient's digest: no mail and no push now.
  std::optional<personDigest> held = holdFor(ctx, e);
  // In a transaction of its own, so that the announcement of a door's file
  // write commits as that write's rows do (db::WithoutDiskWait on ctx).
  int64_t id = 0;
  auto stored = o_.Store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    id = TRY(o_.Store->InsertNotification(tx, row));
    return base::Ok();
  });
  if (!stored) {
    o_.Log.Warn("notify: notification not stored", {{"event", e.Event}, {"err", stored.error()}});
    return base::Fail(stored.error());
  }
  if (held) {
    openWindow(ctx, *e.UserID, *held);
  } else {
    if (e.UserID && e.Mail->is_object()) mailNow(ctx, e);
    wakePush(e.UserID);
  }
  if (!e.NoWebhook && !undelivered) dispatch(id, e);
  return id;
}

bool Notifications::hasDestination(const base::Context& ctx, const Event& e) const {
  if (e.Event == "notification.digest") return true;  // judged by its delivery
  {
    std::shared_lock lock(mu_);
    if (!webhookURL_.empty()) return true;
  }
  if (!o_.Store) return false;
  auto targets = o_.Store->ListWebhookTargets(ctx);
  if (!targets) return true;  // its delivery tells why
  for (const auto& t : *targets)
    if (t.Enabled && t.MatchesEvent(e.Event)) return true;
  return false;
}

void Notifications::markRow(int64_t row, std::string_view status, std::string_view error) const {
  if (o_.Store) (void)o_.Store->UpdateWebhookStatus(base::Background(), row, status, error);
}

void Notifications::mailNow(const base::Context& ctx, const Event& e) {
  if (!o_.Mail || !o_.Store || !e.UserID) return;
  auto user = o_.Store->GetUser(ctx, *e.UserID);
  if (!user) return;
  std::string to(base::TrimSpace(user->Email));
  if (to.empty()) return;
  std::string lang = PersonLang(&*user);
  Said said = SayEvent(lang, e);
  MailContent content;
  content.Event = e.Event;
  content.Title = said.Title;
  content.Lines = said.Lines;
  content.Link = e.Mail->value("link", "");
  content.TenantID = user->ProviderID.value_or(0);
  if (!beginDelivery()) return;
  std::thread([self = shared_from_this(), bg = base::WithoutCancel(ctx), lang, to, content, event = e.Event] {
    if (auto st = self->o_.Mail(bg, lang, to, content); !st)
      self->o_.Log.Debug("notify: email not sent", {{"event", event}, {"err", st.error()}});
    self->endDelivery();
  }).detach();
}

void Notifications::dispatch(int64_t row, const Event& prepared) {
  Event e = prepared;
  std::string url, bearer, lang;
  std::vector<base::Duration> pauses;
  {
    std::shared_lock lock(mu_);
    url = webhookURL_;
    bearer = bearer_;
    lang = webhookLang_;
    pauses = backoffs_;
  }
  // One body per catalogue language, composed on first use.
  auto bodies = std::make_shared<std::map<std::string, std::string>>();
  auto bodyFor = [e, bodies](const std::string& want) {
    std::string picked = srvtext::Pick({want});
    if (auto it = bodies->find(picked); it != bodies->end()) return it->second;
    Event told = e;
    Said said = SayEvent(picked, e);
    told.Title = said.Title;
    told.Body = said.Body;
    told.I18n = MessageOf(picked, e);
    std::string body = EncodeJSON(EventJSON(told));
    (*bodies)[picked] = body;
    return body;
  };
  (void)bodyFor(lang);
  if (!beginDelivery()) {
    markRow(row, "skipped", "stopped");
    return;
  }
  std::thread([self = shared_from_this(), row, e = std::move(e), url, bearer, lang, pauses, bodyFor] {
    auto [ctx, cancel] = base::WithCancel(base::Background());
    std::thread watcher([stop = self->stopCh_, ctx, cancel] {
      if (stop.Wait(ctx)) cancel();
    });
    bool digest = e.Event == "notification.digest";
    std::vector<Destination> dests;
    if (!url.empty() && !digest) dests.push_back({0, "", url, bearer, "", lang, false});
    if (self->o_.Store) {
      auto targets = self->o_.Store->ListWebhookTargets(ctx);
      if (!targets) {
        self->o_.Log.Warn("notify: list webhook targets", {{"err", targets.error()}});
      } else {
        for (const auto& t : *targets) {
          if (!t.Enabled) continue;
          std::vector<std::string> events = t.EventList();
          bool admits = digest ? std::find(events.begin(), events.end(), "notification.digest") != events.end()
                               : t.MatchesEvent(e.Event);
          if (!admits) continue;
          std::string secret;
          if (!t.Secret.empty()) {
            auto opened = self->o_.Box.OpenFor(t.Secret, {});
            if (!opened) {
              // Signing with the sealed text would prove nothing.
              self->o_.Log.Warn("notify: webhook target secret cannot be opened", {{"target", t.ID}});
              dests.push_back({t.ID, t.Name, "", "", "", t.Lang, true});
              continue;
            }
            secret = std::string(opened->view());
          }
          dests.push_back({t.ID, t.Name, t.URL, "", secret, t.Lang, true});
        }
      }
    }
    if (dests.empty()) {
      self->markRow(row, "skipped", digest ? "digest_unnamed" : kSkipNoDestination);
      cancel();
      watcher.join();
      self->endDelivery();
      return;
    }
    std::mutex errMu;
    std::vector<std::string> errors;
    std::vector<std::thread> tasks;
    for (const auto& d : dests) {
      std::string body = bodyFor(d.lang);
      tasks.emplace_back([&, d, body] {
        Attempted a;
        if (d.url.empty()) {
          a.err = base::Error("the target's secret cannot be opened (did TAVMO_SECRET_KEY change?)");
        } else {
          a = self->deliver(ctx, d, e.Event, body, pauses);
        }
        if (d.targetID != 0) self->recordTargetStatus(d.targetID, a);
        if (a.err) {
          std::lock_guard lock(errMu);
          errors.push_back(d.targetID != 0 ? d.name + ": " + a.err->message() : a.err->message());
        }
      });
    }
    for (auto& t : tasks) t.join();
    if (errors.empty()) {
      self->markRow(row, "sent", "");
    } else {
      self->markRow(row, "failed", base::Join(errors, "; "));
    }
    cancel();
    watcher.join();
    self->endDelivery();
  }).detach();
}

Notifications::Attempted Notifications::deliver(const base::Context& ctx, const Destination& d, const std::string& event,
                                                const std::string& body,
                                                const std::vector<base::Duration>& pauses) const {
  Attempted last;
  std::string delivery = crypto::NewUUID().value_or("");
  if (!d.url.starts_with("http://") && !d.url.starts_with("https://")) {
    last.err = base::Error("build request: the address is not an http or https URL");
    return last;
  }
  const http::Client& client = d.guarded ? *targetClient_ : *operatorClient_;
  for (size_t i = 0; i <= pauses.size(); ++i) {
    if (i > 0 && pauses[i - 1] > base::Duration::zero()) {
      if (!base::Sleep(ctx, pauses[i - 1])) {
        last.err = base::Error("service stopped mid-retry");
        return last;
      }
    } else if (i > 0 && ctx.Done()) {
      last.err = base::Error("service stopped mid-retry");
      return last;
    }
    http::ClientRequest req = http::ClientRequest::WithBody("POST", d.url, body);
    req.content_length = int64_t(body.size());
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("User-Agent", "tavmo-webhook/1.0");
    req.headers.Set("X-Tavmo-Event", event);
    req.headers.Set("X-Tavmo-Delivery", delivery);
    if (!d.bearer.empty()) req.headers.Set("Authorization", "Bearer " + d.bearer);
    if (!d.secret.empty()) req.headers.Set("X-Tavmo-Signature", Signature(d.secret, body));
    auto resp = client.Do(ctx, std::move(req));
    if (!resp) {
      last.status = 0;
      last.err = resp.error();
      // No other address will do: the guard refuses it on every attempt.
      if (base::Is(resp.error(), outbound::kErrPrivate)) {
        last.err = base::Wrap(resp.error(), "refused by the outbound address guard");
        return last;
      }
      continue;
    }
    last.status = resp->status();
    if (last.status >= 200 && last.status <= 299) {
      last.err.reset();
      return last;
    }
    last.err = base::Errorf("HTTP {}", last.status);
  }
  return last;
}

void Notifications::recordTargetStatus(int64_t target, const Attempted& a) {
  TargetDeliveryStatus s;
  s.At = base::Now();
  s.Status = a.err ? "failed" : "sent";
  if (a.err) s.Error = a.err->message();
  s.HTTPStatus = a.status;
  {
    std::lock_guard lock(tsMu_);
    targetStatus_[target] = s;
  }
  if (!o_.Store) return;
  if (auto st = o_.Store->UpdateWebhookTargetDelivery(base::Background(), target, a.status, s.Error, s.At); !st)
    o_.Log.Warn("notify: persist target delivery status", {{"target", target}, {"err", st.error()}});
}

TargetDeliveryStatus Notifications::TestTarget(const base::Context& ctx, const model::WebhookTarget& target) {
  Event e;
  e.Event = "webhook_test";
  e.Severity = "info";
  e.Title = "tavmo webhook test";
  e.Body = "Sample delivery fired from the admin panel to verify this webhook target.";
  e.Meta = {{"source", "webhook_test"}, {"target", target.Name}};
  e.TS = base::Now();
  e.At = e.TS;
  e.Node = NodeRef{0, "/example/hello.txt", "hello.txt", 11};
  e.Target = NoTarget();
  std::string body = EncodeJSON(EventJSON(e));
  Destination d{target.ID, target.Name, target.URL, "", "", target.Lang, true};
  Attempted a;
  if (!target.Secret.empty()) {
    auto opened = o_.Box.OpenFor(target.Secret, {});
    if (!opened) {
      a.err = base::Error("the target's secret cannot be opened (did TAVMO_SECRET_KEY change?)");
    } else {
      d.secret = std::string(opened->view());
    }
  }
  if (!a.err) a = deliver(ctx, d, "webhook_test", body, {});
  if (target.ID > 0) recordTargetStatus(target.ID, a);
  TargetDeliveryStatus s;
  s.Status = a.err ? "failed" : "sent";
  if (a.err) s.Error = a.err->message();
  s.At = base::Now();
  s.HTTPStatus = a.status;
  return s;
}

}  // namespace tavmo::notify
