// The WebDAV server under "/dav": every storage the caller may see is a
// top-level folder named after it, and the rest of the path is the path
// inside that storage.
//
// For each request the Handler signs the caller in with HTTP Basic
// credentials through the protocol resolver and admits the account to
// WebDAV, runs the request gate (what must never reach a storage: methods,
// token scopes, storages, names, capabilities, the write gate, access
// levels, permissions, the encryption policy, COPY and MOVE destinations),
// then hands the request to the WebDAV protocol handler over a file system
// made for this caller (the file layer every file protocol shares, which
// answers quota, free space and the overwrite guard) and the shared lock
// store. One Handler serves every request for the life of the
// process; it changes no state of its own after New.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "access/acl/acl.h"
#include "access/e2epolicy/e2epolicy.h"
#include "backends/staging/staging.h"
#include "backends/storage/storage.h"
#include "base/error.h"
#include "base/log.h"
#include "catalogue/db/store_fwd.h"
#include "content/filebody/filebody.h"
#include "content/writepath/writepath.h"
#include "content/quota/quota.h"
#include "content/search/index.h"
#include "content/space/space.h"
#include "content/thumb/pipeline.h"
#include "content/writehook/writehook.h"
#include "lib/http/handler.h"
#include "lib/webdav/webdav.h"
#include "protocols/protocolauth/protocolauth.h"

namespace tavmo::dav {

struct Config {
  bool Enabled = true;
  std::shared_ptr<db::Store> Store;
  // The storage-driver cache.
  std::function<base::Result<storage::DriverPtr>(int64_t storage_id)> Resolver;
  std::shared_ptr<const acl::Resolver> ACL;
  // Made from Store, ACL and MultiTenant when absent.
  std::shared_ptr<const e2epolicy::Service> E2EPolicy;
  std::shared_ptr<search::Index> Index;
  std::shared_ptr<thumb::Pipeline> Thumbs;
  std::shared_ptr<filebody::Resolver> Body;
  std::shared_ptr<quota::Service> Quota;
  // Made from Resolver and Quota (5-second time-out) when absent.
  std::shared_ptr<space::Service> Space;
  bool MultiTenant = false;
  // Made from Store and ACL (credential cache of 300 seconds) when absent.
  std::shared_ptr<protocolauth::Resolver> Auth;
  // Folder of the lock file; empty keeps locks in memory only.
  std::string LockDir;
  // Basic realm; empty means "tavmo".
  std::string Realm;
  // Where uploads are spooled before they reach a storage: the upload
  // staging area (its folder ".dav-spool"); the system's temporary folder
  // without one.
  std::shared_ptr<staging::Area> Staging;
  // Moves deleted items into a storage's trash; without it deletes need
  // "files.purge".
  writepath::TrashFunc Trash;
  // The kept versions of files, forgotten with a file purged for good.
  std::shared_ptr<writepath::Versions> Versioning;
  // Where file events and the overwrite guard are (writehook::Default()
  // when null).
  writehook::Hooks* Hooks = nullptr;
  base::Logger Log = base::DefaultLogger();
};

class Handler;
std::shared_ptr<Handler> NewHandler(Config cfg);

// The HTTP handler of a Handler.
http::Handler AsHTTP(std::shared_ptr<Handler> h);

// Lets the router pass the WebDAV methods to a mounted handler.
void RegisterMethods();

// The storage segment and the path inside the storage of a path below
// "/dav": "" and "" for the root. Exposed for tests.
struct StoragePath {
  std::string Storage;
  std::string Path;
};
StoragePath SplitStoragePath(std::string_view p);
// The part of a request path below "/dav" ("/" for "/dav" itself), or
// false for a path that does not belong to WebDAV.
bool SplitDavPath(std::string_view path, std::string& rest);

}  // namespace tavmo::dav
