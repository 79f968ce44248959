// The end-to-end encryption policy: may this write create something
// encrypted (a folder key file or a standalone ".tve" file) here?
//
// Three layers must agree: the governing tenant's ceiling, the policy word
// of that tenant (or of the instance on a single-tenant installation) and
// the person's "files.encrypt" on the path. Under "approval" a write spends
// one approved encryption request. The service keeps no state of its own
// and is safe for concurrent use; the one race that matters, two writes
// spending one approval, is settled by a conditional catalogue update.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/files.h"
#include "catalogue/model/sharing.h"

namespace tavmo::db {
class Store;
}
namespace tavmo::acl {
class Resolver;
}
namespace tavmo::storage {
class Driver;
}

namespace tavmo::e2epolicy {

// What every refusal unwraps to.
inline const base::Sentinel ErrEncryptionNotAllowed{"e2e: encryption not allowed here"};
// The check could not be made; the write is refused.
inline const base::Sentinel ErrPolicyUndecided{"could not check the encryption policy"};
// An asked kind does not fit what is at the path; a request names a path
// where nothing is.
inline const base::Sentinel ErrKindMismatch{"e2epolicy: the kind asked for is not what is there"};
inline const base::Sentinel ErrNothingThere{"e2epolicy: nothing is there to encrypt"};

// Policy words.
inline constexpr std::string_view PolicyOff = "off";
inline constexpr std::string_view PolicyAdmins = "admins";
inline constexpr std::string_view PolicyPermitted = "permitted";
inline constexpr std::string_view PolicyApproval = "approval";

// Answers.
inline constexpr std::string_view AnswerAllowed = "allowed";
inline constexpr std::string_view AnswerRequest = "request";
inline constexpr std::string_view AnswerDenied = "denied";

// Reasons.
inline constexpr std::string_view ReasonTenantDisabled = "tenant_disabled";
inline constexpr std::string_view ReasonPolicyOff = "policy_off";
inline constexpr std::string_view ReasonAdminsOnly = "admins_only";
inline constexpr std::string_view ReasonPermission = "permission";
inline constexpr std::string_view ReasonApprovalRequired = "approval_required";

// Kinds of encryption target.
inline constexpr std::string_view KindFolder = "folder";
inline constexpr std::string_view KindNewFolder = "new_folder";
inline constexpr std::string_view KindFile = "file";

// The instance-wide policy setting of a single-tenant installation, and
// the mark that it was carried onto the platform's own tenant.
inline constexpr std::string_view SettingPolicy = "e2e.policy";
inline constexpr std::string_view SettingPolicyCarried = "e2e.policy.carried";

// A refusal with its reason, carried as the payload of the error that
// Refused makes ("e2e: encryption not allowed here: <reason>").
struct RefusedError {
  std::string Reason;
};
base::Error Refused(std::string_view reason);

struct Verdict {
  std::string Answer;
  std::string Reason;
};

// The settings that govern a person: the tenant's ceiling and policy word.
struct Settings {
  bool Ceiling = true;
  std::string Policy{PolicyPermitted};
};

// A stored policy word as it counts: one of the four words exactly, else
// "permitted".
std::string KnownPolicy(std::string_view stored);

// The decision table over the settings, whether the person is an
// administrator and whether the person holds "files.encrypt" at the path.
Verdict Decide(const Settings& s, bool admin, bool may_encrypt);

// What a write at path creates: the folder that becomes encrypted (key
// file) or receives the encrypted file, and the kind ("" for none).
struct Target {
  std::string Folder;
  std::string Kind;
};
Target TargetOf(std::string_view path);
bool IsEncryptionName(std::string_view path);
// The path an approval of kind names: the cleaned path, its folder for a
// file.
std::string ApprovalPath(std::string_view path, std::string_view kind);

// One question of VerdictsFor: a storage-relative path and the kind asked
// ("" for whatever is there).
struct Ask {
  std::string Rel;
  std::string Kind;
};

// Whether a file (not a folder) stands at path on the driver.
bool FileThere(const base::Context& ctx, storage::Driver* d, std::string_view path);

// Whether a rename or move from one path to another brings an encrypted
// file or key file into being at the destination.
bool RelocationEncrypts(const base::Context& ctx, storage::Driver* d, std::string_view from, std::string_view to,
                        bool same_storage);

// Passes none, refusals and ErrPolicyUndecided through; logs any other
// error and turns it into ErrPolicyUndecided.
base::Error DoorError(const model::User* person, const model::Storage* storage, const base::Error& err);

// A row of the audit log this package writes.
struct AuditEvent {
  std::string Action;
  std::string TargetType;
  std::string TargetID;
  std::string TargetName;
  std::optional<int64_t> ActorID;
  std::optional<int64_t> TokenID;
  std::string IP;
  std::string Metadata;  // a JSON object's text; "" for none
};
// Writes the row under a context of its own (5 s, not the caller's
// cancellation); a failure is logged, never returned.
void Audit(const base::Context& ctx, db::Store* store, const AuditEvent& e);

// Moves a policy set instance-wide before the installation became
// multi-tenant onto the platform's own tenant, once (e2e.policy.carried);
// true when it carried one.
base::Result<bool> CarryInstancePolicy(const base::Context& ctx, db::Store* store, bool multi_tenant,
                                       base::Time now = base::Now());

using DriverLookup = std::function<base::Result<std::shared_ptr<storage::Driver>>(const base::Context&, int64_t)>;
// Runs after an approval was spent: the request, the person and the folder
// that became encrypted (or received the encrypted file).
using UseFunc =
    std::function<void(const base::Context&, const model::E2ERequest&, const model::User*, const std::string&)>;

struct Options {
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<const acl::Resolver> ACL;
  bool MultiTenant = false;
  std::function<base::Time()> Now;
  DriverLookup Drivers;
  UseFunc OnUse;
};

class Service {
 public:
  // Without ACL and with a store, a resolver over the store; without Now,
  // the system clock.
  explicit Service(Options o);

  bool MultiTenant() const { return o_.MultiTenant; }
  // The governing tenant, or none.
  base::Result<std::optional<int64_t>> TenantFor(const base::Context& ctx, const model::User* person,
                                                 const model::Storage* storage) const;
  base::Result<Settings> PolicyFor(const base::Context& ctx, std::optional<int64_t> tenant) const;

  // What would happen if person encrypted at path (for display; nothing is
  // spent). Anything that cannot be read answers (denied, permission).
  Verdict AnswerFor(const base::Context& ctx, const model::User* person, const model::Storage* storage,
                    std::string_view path) const;
  Verdict AnswerForKind(const base::Context& ctx, const model::User* person, const model::Storage* storage,
                        std::string_view path, std::string_view kind) const;
  std::vector<std::string> AnswersFor(const base::Context& ctx, const model::User* person,
                                      const model::Storage* storage, const std::vector<std::string>& paths) const;
  std::vector<std::string> AnswersForKinds(const base::Context& ctx, const model::User* person,
                                           const model::Storage* storage, const std::vector<Ask>& asks) const;
  // One verdict per ask, in order, the person's facts read once.
  std::vector<Verdict> VerdictsFor(const base::Context& ctx, const model::User* person,
                                   const model::Storage* storage, const std::vector<Ask>& asks) const;
  // The answer when a request is filed: a kind that does not fit what is
  // there, and nothing there, come back as ErrKindMismatch and
  // ErrNothingThere.
  base::Result<Verdict> AnswerForRequest(const base::Context& ctx, const model::User* person,
                                         const model::Storage* storage, std::string_view path,
                                         std::string_view kind) const;

  // None when the write may create what path names, else a refusal or
  // another error. CheckCreate spends an approval under "approval".
  base::Status CheckCreate(const base::Context& ctx, const model::User* person, const model::Storage* storage,
                           std::string_view path) const;
  base::Status CheckCreateWithoutApproval(const base::Context& ctx, const model::User* person,
                                          const model::Storage* storage, std::string_view path) const;
  // As CheckCreate, an approval the write needs only looked for, not
  // spent: for a door that asks before the write it makes later.
  base::Status CheckCreateApproved(const base::Context& ctx, const model::User* person, const model::Storage* storage,
                                   std::string_view path) const;
  // A copy from (source storage, source path) to the destination.
  base::Status CheckCopy(const base::Context& ctx, const model::User* person, const model::Storage* dest,
                         std::string_view dest_path, int64_t src_storage, std::string_view src_path,
                         bool src_is_folder) const;
  // Whether a copy source is a folder; the driver may be null.
  base::Result<bool> SourceIsFolder(const base::Context& ctx, int64_t src_storage, storage::Driver* d,
                                    std::string_view path) const;

 private:
  struct facts;
  struct place {
    std::string Kind;
    std::string Path;
  };
  base::Result<facts> factsFor(const base::Context& ctx, const model::User* person,
                               const model::Storage& storage) const;
  base::Result<Verdict> answer(const base::Context& ctx, const facts& f, const model::User& person,
                               const model::Storage& storage, const std::string& path, std::string_view kind,
                               bool filing) const;
  base::Result<std::string> kindAt(const base::Context& ctx, const model::Storage& storage,
                                   const std::string& path) const;
  enum class approvals { kNone, kLook, kSpend };
  base::Status checkCreate(const base::Context& ctx, const model::User* person, const model::Storage* storage,
                           std::string_view path, approvals use) const;
  base::Result<std::vector<place>> approvalPlaces(const base::Context& ctx, const model::Storage& storage,
                                                  const std::string& path, std::string_view kind) const;
  base::Result<bool> folderIsNew(const base::Context& ctx, const model::Storage& storage,
                                 const std::string& path) const;
  base::Status useApproval(const base::Context& ctx, const model::User& person, const model::Storage& storage,
                           const std::vector<place>& places, const std::string& folder) const;
  base::Result<bool> carriesEncryption(const base::Context& ctx, int64_t storage, const std::string& path) const;
  std::shared_ptr<storage::Driver> reachable(const base::Context& ctx, int64_t storage) const;

  Options o_;
};

std::shared_ptr<Service> New(Options o);

// The OnUse callback that audits "e2e_request.use" on the spent request,
// with the person as actor and "encrypted" = storage name + "://" + folder.
UseFunc UseRecorder(std::shared_ptr<db::Store> store);

}  // namespace tavmo::e2epolicy
