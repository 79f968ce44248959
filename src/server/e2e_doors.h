// The encryption policy as the file manager's and the operations API's
// relocation questions take it: a rename, move or copy that would create
// an encrypted folder or file is checked (and may spend an approval) by
// the server's one policy service, and a refusal is answered in the
// policy's words (handlers/kit RefuseEncryption).
#pragma once

#include <memory>

#include "httpapi/handlers/fm/mutations_kit.h"
#include "httpapi/handlers/fm/upload_kit.h"
#include "httpapi/handlers/kit/uploads.h"
#include "httpapi/handlers/opsapi/opsapi.h"

namespace tavmo::e2epolicy {
class Service;
}

namespace tavmo::server {

std::shared_ptr<handlers::fm::E2EPolicyService> NewFileManagerEncryption(
    std::shared_ptr<const e2epolicy::Service> policy, std::shared_ptr<db::Store> store);

// The encryption policy's write and create gates of the writes that land
// past the caller's file system (archives made or added to, drafts saved as
// files): a new key file or standalone encrypted file the policy does not
// allow is refused in the policy's words before anything is written; a
// file already there is overwritten without asking. Key files pass
// (another guard judges their content).
std::shared_ptr<handlers::fm::E2EWriteGuard> NewE2EWriteGuard(std::shared_ptr<const e2epolicy::Service> policy,
                                                              std::shared_ptr<db::Store> store,
                                                              handlers::kit::StorageResolverFunc drivers);

std::shared_ptr<handlers::opsapi::OpsEncryption> NewOpsEncryption(std::shared_ptr<const e2epolicy::Service> policy,
                                                                  std::shared_ptr<db::Store> store,
                                                                  handlers::kit::StorageResolverFunc drivers);

}  // namespace tavmo::server
