// The notification service: the one place where what happens anywhere in
// the system becomes notifications. Send prepares an event (the person view
// that keeps tavmo's own folders out, the target, the encryption root),
// stores exactly one bell row for it, mails the recipient when the producer
// asked for it and offers the row to the webhooks in the background.
//
// Safe for concurrent use. Background deliveries are counted: Wait returns
// when none is running, Stop refuses new ones and waits for the running
// ones, whose requests and retry pauses it cancels.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/wake.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/db/store_types.h"
#include "content/notify/digests.h"
#include "content/notify/event.h"
#include "content/notify/push.h"
#include "edge/outbound/outbound.h"
#include "kit/secretbox/secretbox.h"
#include "lib/http/client.h"

namespace tavmo::notify {

// What a mail about one notification (or a digest) carries.
struct MailContent {
  bool Digest = false;
  std::string Event;
  std::string Title;
  std::vector<std::string> Lines;
  std::string Link;
  int64_t Minutes = 0;
  int64_t TenantID = 0;
};

// Sends one mail (context, language, recipient address, content).
using MailFunc =
    std::function<base::Status(const base::Context&, const std::string&, const std::string&, const MailContent&)>;

// The last outcome of a webhook target.
struct TargetDeliveryStatus {
  std::string Status;  // "sent" or "failed"
  std::string Error;
  base::Time At;
  int HTTPStatus = 0;  // the receiver's answer; 0 when none came
};
void to_json(nlohmann::json& j, const TargetDeliveryStatus& s);

// Digests of held notifications; the service mails digests exactly when it
// is given one.
struct DigestConfig {
  // Each tenant has a policy of its own (else the instance's applies).
  bool MultiTenant = false;
  // The period of the digest loop; zero or less: 10 s.
  base::Duration Every{0};
};

// A person's effective digest settings.
struct personDigest {
  base::Duration window{0};
  std::map<std::string, bool> urgent;
  std::vector<std::string> quiet;  // the known events held for the person
  base::Time at;

  bool holds(std::string_view event) const;
};

struct Options {
  std::shared_ptr<db::Store> Store;
  // The operator's webhook (any address) with its bearer token and
  // language.
  std::string WebhookURL;
  std::string WebhookToken;
  std::string WebhookLang;
  // Each webhook request's limit; 0 means 10 s.
  base::Duration Timeout{0};
  // The pauses before the second, third, ... attempt; empty means 1 s, 3 s,
  // 9 s (four attempts).
  std::vector<base::Duration> Backoffs;
  // Mails the recipient of an event with mail hints; absent: no mail.
  MailFunc Mail;
  // The guard of catalogue targets' connections (administrators, tenants
  // among them, name those addresses). Tests of loopback receivers allow
  // loopback here; the server never does.
  outbound::Policy TargetPolicy;
  // Opens the sealed secrets of catalogue targets.
  secretbox::Box Box;
  // Web Push; absent: push is off ("disabled").
  std::optional<PushConfig> Push;
  // Digests; absent: every event is told at once.
  std::optional<DigestConfig> Digest;
  // The service's clock; absent: the current time.
  std::function<base::Time()> Clock;
  base::Logger Log = base::DefaultLogger();
};

// The event names the service knows, in catalogue order: the user events,
// the administrator events, the tenant domain events.
const std::vector<std::string>& KnownEvents();
// The administrator events of KnownEvents.
const std::vector<std::string>& AdminEvents();

// Administrators not confined to one tenant.
bool Unconfined(Bell b);
// Whether the bell shows broadcast rows of the event.
bool Admits(Bell b, std::string_view event);
// Who may see a history row: "" (a personal row), "nobody", "admins",
// "everyone" or "viewers" (those who may see the file it names).
std::string BroadcastAudience(const model::Notification& row);
// Whether a stored meta names a file (a node with a path or a name).
bool NamesAFile(std::string_view meta);
// The store's filter of the broadcast rows a bell shows.
model::BroadcastFilter BellFilter(Bell b);
// The LIKE patterns that hide rows whose body names one of tavmo's own
// folders.
const std::vector<std::string>& ReservedPathPatterns();

// The person view: an event about tavmo's own folders (trash, versions,
// thumbnails, drafts, work copies) is rewritten or, when nothing of it may
// be shown, answered as nothing.
std::optional<Event> PersonView(Event e);

// A row read back, cleaned as the person view cleans events; nothing when
// the row must not be shown. A row whose meta cannot be read stays as it is.
std::optional<model::Notification> SanitizeRow(const model::Notification& row, const base::Logger& log);

// "sha256=" and the lower-case hex HMAC-SHA256 of body under secret.
std::string Signature(std::string_view secret, std::string_view body);

class Notifications final : public Service,
                            public Digests,
                            public Pushes,
                            public PushIcons,
                            public std::enable_shared_from_this<Notifications> {
 public:
  static std::shared_ptr<Notifications> New(Options o);
  ~Notifications() override;

  // The id of the stored row; 0 without error when the event is not
  // announced (it is about tavmo's own folders).
  base::Result<int64_t> Send(const base::Context& ctx, const Event& e) override;

  // Returns when no background delivery is running.
  void Wait();
  // Refuses new background deliveries, cancels the running ones' requests
  // and pauses, and returns once they ended. Later calls only wait.
  void Stop();

  // The configured webhook.
  void SetWebhook(std::string url, std::string bearer);
  void SetWebhookLang(std::string_view lang);
  // The URL and whether a bearer is set (never the bearer).
  std::pair<std::string, bool> WebhookConfig() const;
  // The last outcome of each target since the process started.
  std::map<int64_t, TargetDeliveryStatus> TargetStatuses() const;
  // Sends the sample event once to the target (no retries) and answers the
  // outcome; a saved target (id above 0) records it.
  TargetDeliveryStatus TestTarget(const base::Context& ctx, const model::WebhookTarget& target);

  // The bell. A person's page (none: the history of all rows), newest
  // first, with the total of matching rows.
  base::Result<db::Page<model::Notification>> List(const base::Context& ctx, std::optional<int64_t> user, Bell bell,
                                                   bool unread_only, int64_t limit, int64_t offset);
  // Every row, read state as reader sees it, recipients named.
  base::Result<db::Page<model::Notification>> History(const base::Context& ctx, int64_t reader, bool unread_only,
                                                      int64_t limit, int64_t offset);
  // A person's page whose broadcast rows (and, given own, personal rows)
  // pass the caller's visibility tests; without broadcasts: List.
  base::Result<db::Page<model::Notification>> ListVisible(const base::Context& ctx, int64_t user, Bell bell,
                                                          bool unread_only, int64_t limit, int64_t offset,
                                                          const RowFilter& broadcasts, const RowFilter& own);
  base::Result<int64_t> UnreadCount(const base::Context& ctx, std::optional<int64_t> user, Bell bell);
  base::Status MarkRead(const base::Context& ctx, int64_t row, std::optional<int64_t> user);
  base::Status MarkAllRead(const base::Context& ctx, std::optional<int64_t> user);
  base::Status MarkBroadcastsRead(const base::Context& ctx, int64_t user, const std::vector<int64_t>& rows);
  base::Status MarkAllBroadcastsRead(const base::Context& ctx, int64_t user);
  // A person's settings; nothing when they saved none.
  base::Result<std::optional<model::NotificationSettings>> GetSettings(const base::Context& ctx, int64_t user);
  base::Status UpsertSettings(const base::Context& ctx, const model::NotificationSettings& settings);

  // The event as Send would store it, or nothing when it is not announced.
  struct Prepared {
    Event event;
    std::string meta;  // the stored meta JSON
  };
  base::Result<std::optional<Prepared>> Prepare(const base::Context& ctx, const Event& e) const;

  // Web Push (push.h).
  PushInfo PushStatus(const base::Context& ctx) override;
  base::Result<std::pair<PushInfo, int64_t>> RotatePushKey(const base::Context& ctx) override;
  base::Result<model::PushSubscription> PushSubscribe(const base::Context& ctx, int64_t user,
                                                     const PushSubscriptionInput& in) override;
  base::Result<std::vector<model::PushSubscription>> PushDevices(const base::Context& ctx, int64_t user) override;
  base::Result<bool> PushForget(const base::Context& ctx, int64_t user, int64_t device) override;
  base::Result<bool> PushForgetEndpoint(const base::Context& ctx, int64_t user, std::string_view endpoint) override;
  base::Result<int64_t> PushCount(const base::Context& ctx) override;
  base::Result<PushTestResult> PushTest(const base::Context& ctx, int64_t user) override;
  // Starts the push loop once; Stop ends it.
  void StartPush(const base::Context& ctx) override;
  // One pass over the people waiting; the pushes delivered.
  base::Result<int64_t> FlushPush(const base::Context& ctx) override;
  void SetPushIcon(PushIconFunc f) override;

  // Digests (digests.h).
  base::Result<PolicyRead> DigestPolicy(const base::Context& ctx, int64_t scope) override;
  int64_t DigestScope(const base::Context& ctx, int64_t user) override;
  base::Result<int64_t> FlushDueDigests(const base::Context& ctx) override;
  void ForgetDigest(int64_t user) override;
  base::Result<PersonDigestView> PersonDigest(const base::Context& ctx, int64_t user) override;
  base::Result<model::DigestPolicy> SaveDigestPolicy(const base::Context& ctx,
                                                     const model::DigestPolicy& policy) override;
  // Judges which broadcasts a person's digests and pushes may carry;
  // without one only the person's own rows are told.
  void SetViewer(Viewer v) override;
  base::Result<bool> SettleDigest(const base::Context& ctx, int64_t user, const ReaderView& view,
                                  bool force) override;
  void StartDigests(const base::Context& ctx) override;

 private:
  explicit Notifications(Options o);

  void initPush();
  void stopPush();
  void wakePush(std::optional<int64_t> user);
  base::Result<model::PushVAPIDKey> newPushKey(webpush::Key* made) const;
  base::Result<std::pair<webpush::Key, model::PushVAPIDKey>> pushKey(const base::Context& ctx);
  struct pushWordsOf {
    std::string lang, brand, icon;
  };
  pushWordsOf pushWords(const base::Context& ctx, int64_t user) const;
  std::string brandName(const base::Context& ctx, const model::User* person) const;
  std::pair<bool, bool> deliverPush(const base::Context& ctx, const webpush::Key& key,
                                    const model::PushSubscription& d, const PushMessage& m);
  base::Result<int64_t> pushPerson(const base::Context& ctx, const webpush::Key& key, int64_t user);

  // Digests.
  void initDigests();
  void stopDigests();
  base::Time clock() const;
  personDigest person(const base::Context& ctx, int64_t user);
  std::optional<personDigest> holdFor(const base::Context& ctx, const Event& e);
  void openWindow(const base::Context& ctx, int64_t user, const personDigest& p);
  std::optional<model::DigestFilter> quietFilter(const base::Context& ctx, int64_t user, Bell bell,
                                                 const RowFilter& keep, bool settle);
  ReaderView viewOf(const base::Context& ctx, int64_t user);
  std::vector<std::string> mutedOf(const base::Context& ctx, int64_t user) const;
  base::Result<bool> tell(const base::Context& ctx, int64_t user, const personDigest& p, int64_t point, int64_t upTo,
                          std::vector<model::Notification> rows, base::Time now);
  Event digestEvent(const base::Context& ctx, int64_t user, const std::vector<model::Notification>& rows,
                    base::Time at) const;
  // Sends the digest's mail on a thread of its own that ends the caller's
  // delivery hold; false when there is nothing to send (the hold stays).
  bool mailDigest(const base::Context& ctx, int64_t user, const std::vector<model::Notification>& rows,
                  const personDigest& p);

  bool beginDelivery();
  void endDelivery();
  void mailNow(const base::Context& ctx, const Event& e);
  void dispatch(int64_t row, const Event& e);
  struct Destination;
  struct Attempted {
    int status = 0;
    std::optional<base::Error> err;
  };
  Attempted deliver(const base::Context& ctx, const Destination& d, const std::string& event, const std::string& body,
                    const std::vector<base::Duration>& pauses) const;
  void recordTargetStatus(int64_t target, const Attempted& a);
  // Whether a webhook delivery of e has somewhere to go (the operator's
  // address, or an enabled target taking its event).
  bool hasDestination(const base::Context& ctx, const Event& e) const;
  void markRow(int64_t row, std::string_view status, std::string_view error) const;
  std::string storageName(const base::Context& ctx, int64_t storage_id) const;
  struct BellPrefs {
    std::vector<std::string> muted;
    bool on = true;
  };
  BellPrefs bellPrefs(const base::Context& ctx, std::optional<int64_t> user, Bell bell) const;
  struct ReadPage {
    db::Page<model::Notification> page;
    size_t raw = 0;  // rows the store answered, before cleaning
    int64_t last = 0;  // the id of the last of them
  };
  base::Result<ReadPage> read(const base::Context& ctx, std::optional<int64_t> user, bool unread_only,
                              const std::vector<std::string>& muted, int64_t limit, int64_t offset,
                              const model::BroadcastFilter& filter) const;
  base::Result<std::vector<model::Notification>> walk(const base::Context& ctx, int64_t user, bool unread_only,
                                                      const std::vector<std::string>& muted, const RowFilter& keep,
                                                      const model::BroadcastFilter& filter) const;
  void nameOwners(const base::Context& ctx, std::vector<model::Notification>& rows) const;

  Options o_;
  std::shared_ptr<http::Client> operatorClient_;
  std::shared_ptr<http::Client> targetClient_;

  mutable std::shared_mutex mu_;
  std::string webhookURL_, bearer_, webhookLang_;
  std::vector<base::Duration> backoffs_;

  std::once_flag stopOnce_;
  base::Wake stopCh_;

  std::mutex inflightMu_;
  std::condition_variable idle_;
  int64_t inflight_ = 0;
  bool stopped_ = false;

  std::shared_ptr<struct pushRuntime> push_;
  PushIconFunc pushIcon_;  // under mu_
  Viewer viewer_;          // under mu_

  std::shared_ptr<struct digestRuntime> digest_;

  mutable std::mutex tsMu_;
  std::map<int64_t, TargetDeliveryStatus> targetStatus_;
};

}  // namespace tavmo::notify
