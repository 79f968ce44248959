// The permission and encryption-policy tests every file protocol applies
// the same way, so that S3, WebDAV, SFTP, FTP and NFS (and the share and
// archive handlers) agree on what a caller may read, write, copy and move.
//
// Plain functions over the caller's access set on a storage, a storage
// driver and the end-to-end policy service; safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/files.h"

namespace tavmo::db {
class Store;
}
namespace tavmo::acl {
class Set;
class Resolver;
}
namespace tavmo::storage {
class Driver;
}
namespace tavmo::e2epolicy {
class Service;
}

namespace tavmo::doorperm {

inline constexpr std::string_view PermDownload = "files.download";
inline constexpr std::string_view PermCreate = "files.create";
inline constexpr std::string_view PermModify = "files.modify";

// The encryption verdicts.
enum Encryption : int {
  EncryptionOK = 0,         // allowed, or no encryption involved
  EncryptionRefused = 1,    // answer with the protocol's permission error
  EncryptionUndecided = 2,  // answer with ErrPolicyUnavailable
};

// The policy service's own "could not check the encryption policy".
extern const base::Sentinel& ErrPolicyUnavailable;

// Whether the set's account sees its storage at all: an administrator sees
// every one, a storage without per-storage access control is open to all,
// else the account needs a grant on it.
bool SeesStorage(const acl::Set& set);

// Some access at path and "files.download" there.
bool CanRead(const acl::Set* set, std::string_view path);

// A copy or move would make downloadable what was not: the source cannot
// be read, the destination could.
bool DownloadLifted(const acl::Set* src, std::string_view src_path, const acl::Set* dst, std::string_view dst_path);

// DownloadLifted for a whole folder: the first offending source path.
struct Lift {
  std::string Path;
  bool Lifted = false;
};
base::Result<Lift> TreeDownloadLifted(const base::Context& ctx, storage::Driver* d, const acl::Set* src,
                                      std::string_view src_path, const acl::Set* dst, std::string_view dst_path);

// May the caller perform the write-type permission at path: the storage is
// writable, the write gate lets a mounted write through, the set allows it.
bool CanDo(const base::Context& ctx, const acl::Set* set, const model::Storage* storage,
           const acl::Resolver* access, std::string_view path, std::string_view permission);

// "files.modify" when the driver came without error and path exists on
// it, else "files.create".
std::string WriteNeed(const base::Context& ctx, storage::Driver* d, const base::Error* driver_err,
                      std::string_view path);

// The create check itself: none, the policy's refusal (its reason in
// e2epolicy::RefusedError) or ErrPolicyUnavailable. Without spend an
// approval is neither spent nor counted (a drop link's writes).
base::Status EncryptionCheck(const base::Context& ctx, const e2epolicy::Service* policy, storage::Driver* d,
                             const model::Storage* storage, std::string_view path, bool spend = true);
base::Status RenameEncryptionCheck(const base::Context& ctx, const e2epolicy::Service* policy, storage::Driver* d,
                                   const model::Storage* storage, std::string_view from, std::string_view to);
Encryption EncryptionAllowed(const base::Context& ctx, const e2epolicy::Service* policy, storage::Driver* d,
                             const model::Storage* storage, std::string_view path);
Encryption RenameEncryptionAllowed(const base::Context& ctx, const e2epolicy::Service* policy, storage::Driver* d,
                                   const model::Storage* storage, std::string_view from, std::string_view to);
Encryption CopyEncryptionAllowed(const base::Context& ctx, const e2epolicy::Service* policy,
                                 storage::Driver* src_driver, int64_t src_storage, std::string_view src_path,
                                 storage::Driver* dst_driver, const model::Storage* dst_storage,
                                 std::string_view dst_path);

// The given service, or without one (and with a store) a new one over the
// store that audits spent approvals.
std::shared_ptr<const e2epolicy::Service> EncryptionPolicy(std::shared_ptr<const e2epolicy::Service> policy,
                                                           std::shared_ptr<db::Store> store,
                                                           std::shared_ptr<const acl::Resolver> access,
                                                           bool multi_tenant);

}  // namespace tavmo::doorperm
