// The S3-compatible API: every enabled storage the caller can see is a
// bucket, object keys are paths inside it. Handler is the entry: it signs
// the request in (Signature V4, through the protocol credential
// resolver), checks the API token's verb, splits bucket and key from the
// path or the virtual host, and dispatches to the bucket operations here
// and the object operations (writes in put.cpp).
//
// One Handler serves every S3 request of the process from many threads;
// it is built once, holds the ETag cache and the bound on concurrent
// signed chunked uploads, and is otherwise read-only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "access/acl/acl.h"
#include "access/e2epolicy/e2epolicy.h"
#include "backends/staging/staging.h"
#include "backends/storage/storage.h"
#include "catalogue/db/store.h"
#include "content/filebody/filebody.h"
#include "content/protocolsync/protocolsync.h"
#include "content/quota/quota.h"
#include "content/writehook/writehook.h"
#include "lib/http/handler.h"
#include "protocols/protocolauth/protocolauth.h"
#include "protocols/s3/checksum.h"
#include "protocols/s3/sigv4.h"

namespace tavmo::s3 {

using DriverResolver = std::function<base::Result<storage::DriverPtr>(int64_t storage_id)>;

struct Config {
  bool Enabled = false;
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<protocolauth::Resolver> Auth;
  std::shared_ptr<const acl::Resolver> ACL;
  DriverResolver Resolver;
  std::shared_ptr<staging::Area> Staging;
  std::string PublicURL;
  std::shared_ptr<quota::Service> Quota;
  std::shared_ptr<search::Index> Index;
  std::shared_ptr<thumb::Pipeline> Thumbs;
  std::shared_ptr<filebody::Resolver> Body;
  bool MultiTenant = false;
  std::string Domain;  // virtual-host requests; empty: path style only
  // Where file events and the overwrite guard live (writehook::Default()
  // when null), and the trash deletes go through.
  writehook::Hooks* Hooks = nullptr;
  protocolsync::TrashFunc Trash;
  // Signed chunked uploads in progress at most (each may hold one chunk
  // of up to 16 MiB); more answer 503 SlowDown.
  int MaxSignedStreams = 32;
  // The end-to-end encryption policy; one over the store when absent.
  std::shared_ptr<const e2epolicy::Service> E2EPolicy;
  std::function<base::Time()> Now;  // the system clock when empty
};

class Handler {
 public:
  explicit Handler(Config cfg);
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  void ServeHTTP(http::ResponseWriter& w, http::Request& r);
  http::Handler AsHandler();

  const ETagCache& ETags() const { return etags_; }

 private:
  using PrincipalPtr = protocolauth::PrincipalPtr;
  struct target {
    std::string bucket;
    std::string key;
  };
  target parseTarget(const http::Request& r) const;
  void dispatch(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p);
  void objectSteps(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const target& t);

  // Buckets.
  base::Result<model::Storage> resolveBucket(const base::Context& ctx, const PrincipalPtr& p,
                                             std::string_view name) const;
  bool visible(const base::Context& ctx, const PrincipalPtr& p, const model::Storage& st) const;
  void listBuckets(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p);
  void headBucket(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, std::string_view bucket);
  void createBucket(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, std::string_view bucket);
  void bucketLocation(http::ResponseWriter& w, http::Request& r);
  void refusedSubresource(http::ResponseWriter& w, http::Request& r, std::string_view name);

  // Object writes (put.cpp).
  void putObject(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const model::Storage& st,
                 const std::string& key);
  void putDirectoryMarker(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p,
                          const model::Storage& st, std::string key);
  bool writable(const PrincipalPtr& p, const acl::Set& set, std::string_view key, std::string_view permission) const;
  std::string writeNeed(const base::Context& ctx, const model::Storage& st, std::string_view key) const;
  bool refusesEncryption(http::ResponseWriter& w, http::Request& r, const model::Storage& st,
                         std::string_view key) const;
  void applyMtime(const base::Context& ctx, storage::Driver& drv, const model::Storage& st, std::string_view key,
                  const http::Headers& h);

 public:
  // The ETag of an object: the storage's, else a cached one, else (up to
  // 64 MiB, with a body source) the MD5 of its bytes; "" for none.
  std::string ETagFor(const base::Context& ctx, filebody::Source* body, int64_t storage_id, std::string_view key,
                      const storage::Object& obj);
  static constexpr int64_t kMaxHashedETag = 64 << 20;

 private:
  Config cfg_;
  Authenticator auth_;
  std::shared_ptr<const e2epolicy::Service> policy_;
  protocolsync::Syncer syncer_;
  ETagCache etags_;
  std::atomic<int> signedStreams_{0};
};

// The principal an S3 request runs under (set by the handler).
protocolauth::PrincipalPtr PrincipalFrom(const base::Context& ctx);

}  // namespace tavmo::s3
