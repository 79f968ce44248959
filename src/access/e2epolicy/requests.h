// Encryption requests: under the policy "approval" a person who holds
// "files.encrypt" but is no administrator asks first. A request names a
// storage, a path and a kind and says why; an administrator of the
// governing tenant approves or rejects it. An approval lasts seven days
// and is spent by the first encryption it covers (Service::CheckCreate);
// a request nobody answers expires after seven days.
//
// Every change of a request is a conditional update from the status it
// read, so two writers never both move one request; filing holds one lock
// per person around the duplicate test, the count of waiting requests and
// the insert. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "access/e2epolicy/e2epolicy.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/model/sharing.h"

namespace tavmo::keylock {
class Map;
}

namespace tavmo::e2epolicy {

inline constexpr base::Duration kApprovalTTL = std::chrono::hours(24 * 7);
inline constexpr int kMaxPendingPerPerson = 20;
inline constexpr size_t kMaxReasonChars = 2000;
inline constexpr int kAdminListMax = 500;
inline constexpr int kOwnListMax = 200;
inline constexpr int kExpiryPage = 500;

// A refusal of the request service: the HTTP status, a lower-case code and
// an English message; Answer and Reason only with "not_requestable". The
// error's text is "<code>: <message>".
struct RequestError {
  int Status = 0;
  std::string Code;
  std::string Message;
  std::string Answer;
  std::string Reason;
  std::optional<model::E2ERequest> Request;  // the request some refusals come with
};
base::Error RequestFailure(RequestError e);

// A notice of a filed or decided request, for the notification service
// the server wires: the event ("e2e.request_created",
// "e2e.request_decided"), the request's storage, path and name, the
// metadata as a JSON object's text, the addressee (none: a broadcast) and
// whether webhooks already had this event through another copy.
struct RequestNotice {
  std::string Event;
  int64_t StorageID = 0;
  std::string Path;
  std::string Name;
  std::string Meta;
  std::optional<int64_t> To;
  bool NoWebhook = false;
};
using Announcer = std::function<base::Status(const base::Context&, const RequestNotice&)>;

// Who acted, for the audit rows.
struct Caller {
  std::optional<int64_t> ID;
  std::string Name;
  std::optional<int64_t> TokenID;
  std::string IP;
};

struct RequestsOptions {
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<const Service> Policy;
  Announcer Notify;  // none: nobody is told
  std::function<base::Time()> Now;
};

class Requests {
 public:
  explicit Requests(RequestsOptions o);
  ~Requests();

  // (request, created): created is false when an equal waiting request was
  // there and is given instead.
  struct Filed {
    model::E2ERequest Request;
    bool Created = false;
  };
  base::Result<Filed> Create(const base::Context& ctx, const model::User* person, const model::Storage* storage,
                             std::string_view path, std::string_view kind, std::string_view reason,
                             const Caller& caller) const;
  // status: "" (pending), "all", or one status word.
  base::Result<std::vector<model::E2ERequest>> List(const base::Context& ctx, std::optional<int64_t> tenant,
                                                    std::string_view status) const;
  base::Result<std::vector<model::E2ERequest>> Mine(const base::Context& ctx, int64_t user_id) const;
  // Some refusals carry the request (RequestError::Request).
  base::Result<model::E2ERequest> Decide(const base::Context& ctx, int64_t id, bool approve,
                                         std::optional<int64_t> tenant, std::optional<int64_t> platform,
                                         std::string_view note, const Caller& decider) const;
  static bool MayDecide(const model::E2ERequest& r, std::optional<int64_t> platform);
  // The requests it expired; failures are logged.
  int ExpireDue(const base::Context& ctx) const;
  // ExpireDue at once and then every hour until ctx ends; the server runs
  // it on a task of its own.
  void RunSweeper(const base::Context& ctx) const;

 private:
  bool expire(const base::Context& ctx, model::E2ERequest r, std::string_view from) const;
  void audit(const base::Context& ctx, const model::E2ERequest& r, std::string_view action, const Caller& who,
             const std::string& extra) const;
  void announce(const base::Context& ctx, const model::E2ERequest& r) const;
  std::vector<int64_t> platformDeciders(const base::Context& ctx, const model::E2ERequest& r) const;

  RequestsOptions o_;
  std::unique_ptr<keylock::Map> locks_;
};

}  // namespace tavmo::e2epolicy
