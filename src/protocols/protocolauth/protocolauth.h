// Protocol sign-in: what the file protocol servers (S3, WebDAV, SFTP, FTP,
// NFS) turn a password, an API token given as a password, an SSH public
// key, an S3 access key or an NFS export path into, a Principal, and
// whether a principal may use a protocol at all (Admit).
//
// One Resolver serves every protocol server for the life of the process.
// It keeps a short-lived cache of verified passwords (keyed by an HMAC
// under a key made at start, so no password or bare digest is kept),
// counts password attempts with the login guard exactly like the web
// sign-in, mints and looks up S3 access keys and NFS exports (keys.h) and
// holds the live sessions of connection-oriented servers (live.h). Every
// refusal is ErrUnauthorized (or wraps it) and never says which part was
// wrong. All Resolver operations are safe from many threads; its mutex is
// never held across a store call. A Principal belongs to one connection or
// request; its account and access-set cache are safe to read concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/acl/acl.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/accounts.h"
#include "kit/secretbox/secretbox.h"
#include "kit/tenant/tenant.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/secret.h"
#include "protocols/protocolauth/protocols.h"
#include "signin/authsetup/methods_live.h"
#include "signin/confine/confine.h"
#include "signin/loginguard/loginguard.h"
#include "signin/principal/principal.h"

namespace tavmo::protocolauth {

inline const base::Sentinel ErrUnauthorized{"protocolauth: unauthorized"};
// A sign-in nobody could judge: the catalogue or the directory it needs
// cannot be reached. Doors answer it as their protocol's "try again
// later", never as wrong credentials.
inline const base::Sentinel ErrUnavailable{
    "protocolauth: sign-in cannot be checked now: the catalogue or directory cannot be reached"};
inline const base::Sentinel ErrNoSecretKey{
    "protocolauth: no secret key configured; set TAVMO_SECRET_KEY to issue S3 access keys"};
// An NFS export that could never be used (no such storage or folder, an
// expiry already past, a prefix that climbs out of the storage).
inline const base::Sentinel ErrUnusableExport{"protocolauth: the export could never be used"};
inline const base::Sentinel ErrWidensScope{
    "protocolauth: an access key may narrow its parent's scope, never widen it"};

// The payload of a throttled attempt. The error carrying it reads
// "protocolauth: too many failed attempts (<scope> lock, <wait> left)" and
// is also ErrUnauthorized, so callers that only test for that refuse it;
// servers that can tell a client when to retry read Verdict.RetryAfter.
struct ThrottledError {
  loginguard::Verdict Verdict;
};
base::Error Throttled(const loginguard::Verdict& v);

// What to do with an API token confined to a root when it is given as a
// password: refuse it (what the server does), or admit it confined.
enum ConfinePolicy : int { ConfineRefuse = 0, ConfineApply = 1 };

// A context carrying the client address (for the login guard) and the
// protocol's sign-in door.
base::Context WithSource(const base::Context& ctx, std::string_view door, std::string_view client_addr);
inline base::Context WithSource(const base::Context& ctx, const Protocol& p, std::string_view client_addr) {
  return WithSource(ctx, p.Door, client_addr);
}

// A signed-in protocol caller: the caller record every door onto files
// takes (signin/principal), with its protocol credential.
using Principal = principal::Principal;
using PrincipalPtr = principal::PrincipalPtr;

// A looked-up S3 access key: the principal and the plain secret that
// request signatures are checked with.
struct KeyLookup {
  PrincipalPtr Principal;
  crypto::Secret Secret;
};
// A looked-up NFS export: the principal and the export record.
struct ExportLookup {
  PrincipalPtr Principal;
  model::NFSExport Export;
};

struct IssueRequest;
struct IssuedKey;
struct IssueExportRequest;
struct IssuedExport;
class LiveSession;
struct LiveInfo;

// Which credential a revocation is about.
enum CredKind : int { CredUser = 0, CredToken = 1, CredAccessKey = 2, CredSSHKey = 3, CredExport = 4 };

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  struct Config {
    std::shared_ptr<db::Store> Store;
    std::shared_ptr<const acl::Resolver> ACL;
    bool MultiTenant = false;
    ConfinePolicy Confine = ConfineRefuse;
    // Needed only for S3 access keys; absent or keyless: none can be
    // minted or used.
    std::optional<secretbox::Box> Secrets;
    std::shared_ptr<authsetup::Directory> Directory;
    // Credential-cache and access-set lifetime; 0 or less: no cache.
    base::Duration CacheTTL{};
    std::shared_ptr<loginguard::Guard> Guard;
    std::string EmailToken;
    std::function<base::Time()> Now;  // the system clock when empty
    // Whether a folder exists on a storage, for the prefix an NFS export
    // names; absent: an export with a prefix cannot be checked and is
    // refused.
    std::function<base::Result<bool>(const base::Context&, const model::Storage&, std::string_view folder)>
        FolderExists;
  };
  static std::shared_ptr<Resolver> New(Config cfg);
  ~Resolver();

  // Sign-in. Password and Any count their attempts with the login guard
  // and may answer a Throttled error; Any tries the secret as an API token
  // when it is not the password.
  base::Result<PrincipalPtr> Password(const base::Context& ctx, std::string_view login, std::string_view password);
  base::Result<PrincipalPtr> Any(const base::Context& ctx, std::string_view login, std::string_view secret);
  base::Result<PrincipalPtr> Token(const base::Context& ctx, std::string_view login, std::string_view secret);
  base::Result<PrincipalPtr> PublicKey(const base::Context& ctx, std::string_view login, std::string_view fingerprint);
  base::Result<KeyLookup> AccessKey(const base::Context& ctx, std::string_view access_key_id);
  base::Result<ExportLookup> Export(const base::Context& ctx, std::string_view mount_path, std::string_view client_ip);
  // The export of id as Export finds it by its secret (for a file handle
  // that the server made for a client of that export).
  base::Result<ExportLookup> ExportByID(const base::Context& ctx, int64_t id, std::string_view client_ip);

  // The principal when its account holds permission, else ErrUnauthorized
  // (logged once at info level).
  base::Result<PrincipalPtr> Admit(const base::Context& ctx, PrincipalPtr p, std::string_view permission,
                                   std::string_view protocol);
  base::Result<PrincipalPtr> Admit(const base::Context& ctx, PrincipalPtr p, const Protocol& proto) {
    return Admit(ctx, std::move(p), proto.Permission, proto.Name);
  }
  // Drops every credential-cache entry.
  void Forget();
  size_t CachedCredentials();

  // Minting (keys.cpp).
  base::Result<IssuedKey> Issue(const base::Context& ctx, const IssueRequest& req);
  base::Result<IssuedExport> IssueExport(const base::Context& ctx, const IssueExportRequest& req);

  // Live sessions (live.cpp).
  std::shared_ptr<LiveSession> Enter(PrincipalPtr p, std::string_view protocol, std::string_view remote,
                                     std::string_view login, std::function<void()> closer);
  std::vector<LiveInfo> Live();
  int Kick(CredKind kind, int64_t id);
  int Sweep(const base::Context& ctx);
  void RunRevalidator(const base::Context& ctx, base::Duration interval);
  base::Status Recheck(const base::Context& ctx, Principal& p);

  // Sets the directory passwords are checked against when the account has
  // no matching local hash; call before serving.
  void AttachDirectory(std::shared_ptr<authsetup::Directory> dir) { cfg_.Directory = std::move(dir); }

  bool HasSecrets() const { return cfg_.Secrets && cfg_.Secrets->Enabled(); }
  bool MultiTenant() const { return cfg_.MultiTenant; }

 private:
  friend class LiveSession;
  struct credEntry {
    int64_t userID = 0;
    base::Time exp;
    int64_t pinned = 0;
    bool directory = false;
    std::string hash;  // the account's password hash when it was verified
    // The login guard's name for the account, once a sign-in with these
    // credentials passed it (its attempts are counted under it).
    std::string guardName;
  };
  struct checked {
    PrincipalPtr principal;
    bool verifiedNow = false;
  };

  explicit Resolver(Config cfg);
  base::Time now() const;
  base::Context realmOf(const base::Context& ctx, std::string& login, std::optional<base::Error>& err) const;
  loginguard::Attempt attempt(const base::Context& ctx, std::string_view login, const std::string& guard_name) const;
  base::Result<PrincipalPtr> signIn(const base::Context& ctx, std::string_view login, std::string_view secret,
                                    bool token_fallback);
  base::Result<checked> password(const base::Context& ctx, std::string_view norm, std::string_view password,
                                 const std::string& key);
  base::Result<checked> viaDirectory(const base::Context& ctx, const std::optional<model::User>& found,
                                     std::string_view login, std::string_view password, const std::string& key);
  base::Result<checked> verified(const model::User& account, const std::string& cache_key, bool directory,
                                 const base::Context& ctx);
  base::Result<PrincipalPtr> token(const base::Context& ctx, std::string_view login, std::string_view secret);
  base::Result<PrincipalPtr> principal(const base::Context& ctx, const model::User& account,
                                       const model::APIToken* token);
  // The principal of a minted credential: its owner, and the API token it
  // is bound to (which must exist and not have expired), put into token.
  base::Result<ExportLookup> exportFor(const base::Context& ctx, base::Result<model::NFSExport> e,
                                       std::string_view client_ip);
  base::Result<PrincipalPtr> credentialPrincipal(const base::Context& ctx, int64_t owner_id,
                                                 std::optional<int64_t> token_id,
                                                 std::optional<model::APIToken>& token);
  bool namesAccount(const base::Context& ctx, const model::User& account, std::string_view login) const;

  std::string cacheKey(const base::Context& ctx, std::string_view login, std::string_view password) const;
  // ErrUnusableExport when an export of storage and prefix until expires
  // could never be used.
  base::Status exportUsable(const base::Context& ctx, const std::string& storage, const std::string& prefix,
                            const std::optional<base::Time>& expires) const;
  void remember(const base::Context& ctx, const std::string& key, const model::User& account, bool directory);
  // The guard's name kept with the verified credentials of key ("" when
  // none is kept or it ran out), and keeping it.
  std::string guardNameOf(const std::string& key);
  void keepGuardName(const std::string& key, const std::string& name);
  std::optional<PrincipalPtr> cached(const base::Context& ctx, const std::string& key, std::string_view login,
                                     base::Error& refusal);

  void cutSession(LiveSession& s, std::string_view reason);
  void leave(uint64_t id);

  Config cfg_;
  base::Logger log_;
  // Per process: cache keys are HMACs under a random key (none: the cache
  // is off).
  std::unique_ptr<crypto::KeyedHmacSha256> cacheKey_;

  std::mutex mu_;
  std::unordered_map<std::string, credEntry> creds_;
  std::map<uint64_t, std::shared_ptr<LiveSession>> live_;
  std::atomic<uint64_t> nextLive_{0};
  base::TaskGroup closers_;
};

}  // namespace tavmo::protocolauth
