// The rules that judge a public link against the user who made it: which
// entry point opens a link, whether its creator may still make and read
// it, which files of a shared folder a visitor may see, and the role's
// link settings applied to a new link.
//
// Plain functions over the store and the access resolver; the member
// filter caches access sets per storage under its own mutex, so one filter
// may serve concurrent workers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "backends/storage/storage.h"
#include "base/time.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/files.h"
#include "catalogue/model/sharing.h"
#include "catalogue/share/share.h"

namespace tavmo::db {
class Store;
}
namespace tavmo::acl {
class Resolver;
class Set;
}

namespace tavmo::handlers::kit {
class ACLResolver;
}

namespace tavmo::handlers::shares {

inline const base::Sentinel kErrLinkDoor{"this link does not open here"};

// The link of token that opens at door (trimmed, lower-cased).
base::Result<model::Share> linkAt(const base::Context& ctx, db::Store* store, std::string_view token,
                                  model::LinkDoor door);

// The creator whose rules judge the link: none for app links, links
// without a creator or a creator that cannot be read.
std::optional<model::User> ruledLinkCreator(const base::Context& ctx, acl::Resolver* access, db::Store* store,
                                            const model::Share* link);

struct linkTarget {
  model::Node node;
  model::Storage storage;
  std::shared_ptr<const acl::Set> set;  // the creator's; null when it did not load
  bool found = false;
};
linkTarget linkCreatorSet(const base::Context& ctx, acl::Resolver* access, db::Store* store,
                          const model::User& creator, int64_t node_id);

// Whether the link still opens for its creator's rights as they are now.
bool linkCreatorAllows(const base::Context& ctx, acl::Resolver* access, db::Store* store, const model::Share& link,
                       bool multi_tenant);

// The creator test of the public API: (account, true) for an enabled
// creator, (none, true) without one, (none, false) otherwise.
std::pair<std::optional<model::User>, bool> linkCreator(const base::Context& ctx, db::Store* store,
                                                        const model::Share* link);

// Whether a storage path inside a shared folder may be shown or served.
using MemberFilter = std::function<bool(std::string_view path)>;
// None (everything allowed) without a ruled creator.
MemberFilter LinkMembers(const base::Context& ctx, std::shared_ptr<acl::Resolver> access,
                         std::shared_ptr<db::Store> store, const model::Share& link, int64_t storage_id);

// keep narrowed to the paths whose links stay inside the shared folder on
// drv: a folder share exposes nothing a link in it reaches elsewhere.
MemberFilter InsideFolder(MemberFilter keep, storage::DriverPtr drv, std::string folder);
// Whether path (inside the shared folder as named) reaches only inside it.
bool InSharedFolder(const base::Context& ctx, storage::Driver& drv, std::string_view folder, std::string_view path);

bool appLinkCopiesServed(const base::Context& ctx, acl::Resolver* access, db::Store* store, const model::Share& link);
// The extension the creator's rules block for name, or "".
std::string linkCreatorBlocksName(const base::Context& ctx, acl::Resolver* access, db::Store* store,
                                  const model::Share& link, const model::Storage* storage, std::string_view name);

// The caller's link settings (empty when unknown).
model::PermRuleSettings LinkSettings(const base::Context& ctx, acl::Resolver* access);
model::PermRuleSettings LinkSettings(const base::Context& ctx, kit::ACLResolver* access);
// Applies the role's maximum lifetime and PIN requirement; the generated
// PIN, or "".
std::string ApplyLinkPolicy(share::CreateOpts& o, const model::PermRuleSettings& s, base::Time now);
// The longest link a caller may ask for, in days (0: no ceiling).
int LinkCeilingDays(const base::Context& ctx, std::shared_ptr<db::Store> store, acl::Resolver* access);
int LinkCeilingDays(const base::Context& ctx, std::shared_ptr<db::Store> store, kit::ACLResolver* access);

// n decimal digits from the cryptographic random source.
std::string RandomPIN(int n);

// The catalogued size of the file at path (0 for no row or a folder).
int64_t CatalogedFileSize(const base::Context& ctx, db::Store* store, int64_t storage_id, std::string_view path);

}  // namespace tavmo::handlers::shares
