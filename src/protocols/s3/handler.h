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
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/acl/acl.h"
#include "access/e2epolicy/e2epolicy.h"
#include "backends/staging/staging.h"
#include "backends/storage/storage.h"
#include "catalogue/db/store_fwd.h"
#include "content/filebody/filebody.h"
#include "content/writepath/writepath.h"
#include "content/quota/quota.h"
#include "content/writehook/writehook.h"
#include "kit/keylock/keylock.h"
#include "lib/http/handler.h"
#include "protocols/protocolauth/protocolauth.h"
#include "files/callerfs/caller.h"
#include "files/callerfs/files.h"
#include "protocols/protofs/protofs.h"
#include "protocols/s3/body.h"
#include "protocols/s3/checksum.h"
#include "protocols/s3/sigv4.h"

namespace tavmo::s3 {

using DriverResolver = std::function<base::Result<storage::DriverPtr>(int64_t storage_id)>;

// One byte range of an object.
struct ByteRange {
  int64_t off = 0;
  int64_t length = 0;
};
// A Range header against an object of size: none for no header; errors
// for a header that is ignored, IsUnsatisfiable for one answered 416.
base::Result<std::optional<ByteRange>> ParseRange(std::string_view header, int64_t size);
bool IsUnsatisfiable(const base::Error& err);
// Whether an If-Match or If-None-Match value names the ETag ("*" any).
bool ETagMatches(std::string_view header, std::string_view etag);
// 412, 304 or 0 (go on) for the conditional header fields.
int PreconditionFailed(const http::Headers& h, std::string_view etag, base::Time mtime);
// 412 or 0 for the conditional fields of a write (If-Match, If-None-Match,
// If-Unmodified-Since) against the object now at the key: exists says
// whether there is one, etag and mtime are its validators.
int WritePreconditionFailed(const http::Headers& h, bool exists, std::string_view etag, base::Time mtime);
// Whether a write names any of those fields.
bool AsksWritePrecondition(const http::Headers& h);
// 412 or 0 for CopyObject's x-amz-copy-source-if-* fields against the
// source object: each as its plain field on a read, any refusal a 412.
int CopySourcePreconditionFailed(const http::Headers& h, std::string_view etag, base::Time mtime);

// The bucket and key of X-Amz-Copy-Source; none when malformed or naming a version.
struct CopySource {
  std::string Bucket;
  std::string Key;
};
std::optional<CopySource> ParseCopySource(std::string_view header);

// Listing continuation tokens: "~" and the key in unpadded URL-safe Base64;
// a token of any other form is itself the key.
std::string KeyFromToken(std::string_view token);
std::string TokenForKey(std::string_view key);

// The partNumber of an UploadPart request.
base::Result<int> PartNumberFrom(const http::Request& r);

// What an open multipart upload belongs to.
struct UploadKey {
  int64_t StorageID = 0;
  std::string Key;
  int64_t UserID = 0;  // 0: no signed-in account
};
// One part of a completion: its number and its tag (unquoted, "" when
// the completion gave none).
struct ListedPart {
  int N = 0;
  std::string ETag;
};
// A completed multipart upload, remembered so that the same completion
// sent again answers as the first did.
struct FinishedUpload {
  int64_t StorageID = 0;
  std::string Bucket;
  std::string Key;
  std::vector<ListedPart> Parts;  // as joined, with the stored tags
  std::string ETag;               // unquoted
  std::string Location;
  base::Time At;
};
// The open multipart uploads of the process, by id, and the ones
// completed in the last kRememberFinished. Put refuses an account's
// upload past max_per_user open ones (0: no cap).
class UploadRegistry {
 public:
  static constexpr base::Duration kRememberFinished = base::seconds(900);
  static constexpr size_t kMaxFinished = 4096;

  bool Put(const std::string& id, UploadKey k, int max_per_user);
  std::optional<UploadKey> Get(const std::string& id) const;
  void Drop(const std::string& id);
  // Closes the upload and remembers how it was completed.
  void Finish(const std::string& id, FinishedUpload f, base::Time now);
  std::optional<FinishedUpload> Finished(const std::string& id, base::Time now) const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, UploadKey> m_;
  std::unordered_map<std::string, FinishedUpload> done_;
};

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
  writepath::TrashFunc Trash;
  // Signed chunked uploads in progress at most (each may hold one chunk
  // of up to 16 MiB); more answer 503 SlowDown.
  int MaxSignedStreams = 32;
  // The end-to-end encryption policy; one over the store when absent.
  std::shared_ptr<const e2epolicy::Service> E2EPolicy;
  std::function<base::Time()> Now;  // the system clock when empty
  // The version bookkeeping the write path keeps in step.
  std::shared_ptr<writepath::Versions> Versioning;
  // How long one listing may walk before it answers what it has.
  base::Duration ListDeadline = base::seconds(20);
  // Open multipart uploads one account may hold.
  int MaxUploadsPerUser = 100;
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
  void bucketSteps(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const std::string& bucket,
                   const base::Values& q);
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

  // Object reads (get.cpp).
  bool readable(const PrincipalPtr& p, const acl::Set& set, std::string_view key) const;
  bool withinConfinement(const PrincipalPtr& p, std::string_view key) const;
  void getObject(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const model::Storage& st,
                 const std::string& key, bool with_body);
  void headDirectoryMarker(http::ResponseWriter& w, http::Request& r, storage::Driver& drv, bool with_body,
                           std::string_view key);
  static void copyBody(http::ResponseWriter& w, base::Reader& body, const http::Request& r);

  // Deletes (delete.cpp).
  bool deletesNothing(const base::Context& ctx, storage::Driver& drv, std::string_view key) const;
  void deleteObject(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const model::Storage& st,
                    const std::string& key);
  void deleteObjects(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const model::Storage& st);

  // Copies (copy.cpp).
  void copyObject(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const model::Storage& dst,
                  const std::string& key, std::string_view source_header);
  // Copies the source's bytes to dst_key through to (inside one storage
  // by its own copy when it can); the MD5 of the bytes streamed, "" when
  // the storage copied.
  base::Result<std::string> copyBytes(const base::Context& ctx, const model::Storage& src, const model::Storage& dst,
                                      storage::Driver& from, storage::Driver& to, std::string_view src_key,
                                      std::string_view dst_key, const storage::Object& obj);

  // Listing (list.cpp).
  class lister;
  // Sorted listings of large folders, kept a short while for the later
  // pages of a listing; any write through this handler retires them.
  struct listingCache;
  static std::shared_ptr<listingCache> newListingCache();
  void listingsChanged();
  void listObjects(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const model::Storage& st);
  std::string knownETag(int64_t storage_id, std::string_view key, const storage::Object& obj) const;

  // Multipart uploads (multipart.cpp).
  std::optional<UploadKey> matchUpload(const std::string& id, const model::Storage& st, const std::string& key) const;
  // Whether p may write key through the file layer: the whole object
  // (named: what Put would judge), else the upload's key at all (create or
  // modify there, for an abort or a listing of parts).
  bool mayWriteUpload(const base::Context& ctx, const PrincipalPtr& p, const model::Storage& st,
                      const std::string& key, bool named);
  void createMultipartUpload(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p,
                             const model::Storage& st, const std::string& key);
  void uploadPart(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const model::Storage& st,
                  const std::string& key, const std::string& id, int part);
  void completeMultipartUpload(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p,
                               const model::Storage& st, const std::string& key, const std::string& id);
  void abortMultipartUpload(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p,
                            const model::Storage& st, const std::string& key, const std::string& id);
  void listParts(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const model::Storage& st,
                 const std::string& key, const std::string& id);

  // Object writes (put.cpp).
  void putObject(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const model::Storage& st,
                 const std::string& key);
  void putDirectoryMarker(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p,
                          const model::Storage& st, std::string key);
  // The X-Amz-Meta-Mtime time when it was applied, else the zero time;
  // setMtime sets it on the storage only, for an object whose rows are
  // recorded after it.
  base::Time applyMtime(const base::Context& ctx, storage::Driver& drv, const model::Storage& st,
                        std::string_view key, const http::Headers& h);
  static base::Time setMtime(const base::Context& ctx, storage::Driver& drv, std::string_view key,
                             const http::Headers& h);
  // The file layer for one request of p in bucket st: keys are paths of
  // the storage, stored whole with the folders they name, rows written
  // with other requests' in one commit before the answer.
  struct fileLayer {
    fileLayer(const protofs::Services& s, PrincipalPtr p, const base::Context& ctx, callerfs::FilesOptions o)
        : caller(s, std::move(p), {.StorageTTL = {}, .KeepSets = true, .ReadOnly = false, .Parent = ctx}),
          files(s, caller, std::move(o)) {}
    callerfs::Caller caller;
    callerfs::Files files;
  };
  std::unique_ptr<fileLayer> layerFor(const base::Context& ctx, const PrincipalPtr& p, const model::Storage& st);
  // Answers what the file layer refused a write of key for, in S3's words.
  static void writeRefused(http::ResponseWriter& w, http::Request& r, storage::Driver& drv, const model::Storage& st,
                           std::string_view key, const base::Error& err);
  void answerBodyError(http::ResponseWriter& w, http::Request& r, const base::Error& err) const;
  // Takes a slot for a signed stream; false when none is left.
  bool holdStreamSlot(const UploadBody& body, std::optional<StreamSlot>& slot);
  base::Result<storage::DriverPtr> driverOf(const model::Storage& st) const;
  // The driver of st a write goes through (the rights are the file
  // layer's to judge); else a 500 answered and none.
  storage::DriverPtr writeTarget(http::ResponseWriter& w, http::Request& r, const model::Storage& st) const;
  // Serialises the writes of one key through this handler, so that a
  // conditional write's check and its write see no other write between.
  keylock::Release lockKey(const model::Storage& st, std::string_view key);
  // Answers 412 (404 NoSuchKey for If-Match on a key with no object, or the
  // storage failure that kept the check from being made) and returns true
  // when the request's write or delete preconditions do not hold for the
  // object now at key.
  bool preconditionRefuses(http::ResponseWriter& w, http::Request& r, const storage::DriverPtr& drv,
                           const model::Storage& st, const std::string& key);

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
  writepath::Syncer syncer_;
  protofs::Services services_;
  // The catalogue rows of stored objects, many requests' in one commit.
  std::unique_ptr<writepath::WriteGroup> writes_;
  ETagCache etags_;
  UploadRegistry uploads_;
  keylock::Map keyLocks_;
  std::atomic<int> signedStreams_{0};
  std::shared_ptr<listingCache> listings_ = newListingCache();
};

// The principal an S3 request runs under (set by the handler).
protocolauth::PrincipalPtr PrincipalFrom(const base::Context& ctx);

}  // namespace tavmo::s3
