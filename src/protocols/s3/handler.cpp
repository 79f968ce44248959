#include "protocols/s3/handler.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <optional>

#include "backends/storageref/storageref.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "lib/http/answers.h"
#include "lib/xml/xml.h"
#include "files/doorperm/doorperm.h"
#include "protocols/s3/answers.h"
#include "protocols/s3/endpoint.h"
#include "protocols/s3/keys.h"

namespace tavmo::s3 {

namespace {

const base::ValueKey<protocolauth::PrincipalPtr> kPrincipalKey{"s3.principal"};

constexpr std::string_view kSignatureSentence =
    "the request signature we calculated does not match the signature you provided";

// The query keys that name S3 sub-resources.
constexpr std::array<std::string_view, 34> kSubresources = {
    "accelerate", "acl",       "analytics",         "attributes",    "cors",           "delete",  "encryption",
    "intelligent-tiering",     "inventory",         "legal-hold",    "lifecycle",      "location",
    "logging",    "metrics",   "notification",      "object-lock",   "ownershipControls", "partNumber",
    "policy",     "policyStatus", "publicAccessBlock", "replication", "requestPayment", "restore",
    "retention",  "select",    "tagging",           "torrent",       "uploadId",       "uploads",
    "versionId",  "versioning", "versions",         "website"};

bool isSubresource(std::string_view key) {
  return std::find(kSubresources.begin(), kSubresources.end(), key) != kSubresources.end();
}

// The first sub-resource the query names, other than those in allowed.
std::optional<std::string> namedSubresource(const base::Values& q, std::initializer_list<std::string_view> allowed = {}) {
  for (const auto& [name, values] : q.map()) {
    std::string_view trimmed = base::TrimSpace(name);
    if (std::find(allowed.begin(), allowed.end(), trimmed) != allowed.end()) continue;
    if (isSubresource(trimmed)) return std::string(trimmed);
  }
  return std::nullopt;
}

// Server-side encryption the request asks for. Objects are stored as
// their storage keeps them, so a request for encryption is refused
// rather than answered as if the bytes had been encrypted: 501 for
// encryption by the server's keys, 400 for keys the client brings (the
// object is not encrypted with them, so they can neither encrypt nor
// decrypt it).
struct encryptionAsk {
  int status = 0;
  std::string_view code;
  std::string_view message;
};
encryptionAsk encryptionAsked(const http::Headers& h) {
  for (std::string_view name : {"X-Amz-Server-Side-Encryption-Customer-Algorithm",
                                "X-Amz-Server-Side-Encryption-Customer-Key",
                                "X-Amz-Server-Side-Encryption-Customer-Key-Md5",
                                "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Algorithm",
                                "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key",
                                "X-Amz-Copy-Source-Server-Side-Encryption-Customer-Key-Md5"}) {
    if (h.Has(name)) {
      return {400, "InvalidArgument",
              "server-side encryption with customer-provided keys is not offered by this endpoint"};
    }
  }
  for (std::string_view name : {"X-Amz-Server-Side-Encryption", "X-Amz-Server-Side-Encryption-Aws-Kms-Key-Id",
                                "X-Amz-Server-Side-Encryption-Context",
                                "X-Amz-Server-Side-Encryption-Bucket-Key-Enabled"}) {
    if (h.Has(name)) {
      return {501, "NotImplemented",
              "server-side encryption is not offered by this endpoint; objects are stored as their storage keeps them"};
    }
  }
  return {};
}

// An authentication failure as an S3 code and status.
struct authAnswer {
  int status;
  std::string_view code;
  std::string_view message;
};
authAnswer authFailure(const base::Error& err) {
  if (base::Is(err, ErrNotSigned)) return {403, "AccessDenied", kSignatureSentence};
  if (base::Is(err, ErrSignatureV2)) {
    return {400, "InvalidRequest", "Signature Version 2 is not supported; use Signature Version 4"};
  }
  if (base::Is(err, ErrMalformedAuth)) return {400, "InvalidRequest", kSignatureSentence};
  if (base::Is(err, ErrPresignExpired)) return {403, "AccessDenied", "Request has expired"};
  if (base::Is(err, ErrExpired)) {
    return {403, "RequestTimeTooSkewed", "the difference between the request time and the server's time is too large"};
  }
  if (base::Is(err, ErrUnknownAccessKey)) {
    return {403, "InvalidAccessKeyId", "the access key id you provided does not exist in our records"};
  }
  if (base::Is(err, ErrNotAdmitted)) return {403, "AccessDenied", "this account may not use the S3 API"};
  if (base::Is(err, ErrSignatureMismatch)) return {403, "SignatureDoesNotMatch", kSignatureSentence};
  if (base::Is(err, protocolauth::ErrUnavailable)) {
    return {503, "ServiceUnavailable", "the server cannot check access keys now; please retry"};
  }
  return {500, "InternalError", "the request could not be authenticated"};
}

// The API-token verb a request needs.
std::string_view s3Verb(const http::Request& r, std::string_view key, const base::Values& q) {
  if (r.method == "GET" || r.method == "HEAD") return "read";
  if (r.method == "POST" && key.empty() && q.Has("delete")) return "delete";
  if (r.method == "DELETE" && q.Get("uploadId").empty()) return "delete";
  return "write";
}

}  // namespace

protocolauth::PrincipalPtr PrincipalFrom(const base::Context& ctx) {
  const protocolauth::PrincipalPtr* p = base::Value(ctx, kPrincipalKey);
  return p != nullptr ? *p : nullptr;
}

Handler::Handler(Config cfg) : cfg_(std::move(cfg)) {
  auth_.Res = cfg_.Auth;
  auth_.Now = cfg_.Now;
  policy_ = doorperm::EncryptionPolicy(cfg_.E2EPolicy, cfg_.Store, cfg_.ACL, cfg_.MultiTenant);
  syncer_ = writepath::New(cfg_.Store, cfg_.Index, cfg_.Thumbs, std::string(protocolauth::kS3.Origin));
  syncer_.Resolver = cfg_.Resolver;
  syncer_.Hooks = cfg_.Hooks;
  syncer_.TrashService = cfg_.Trash;
  syncer_.Versioning = cfg_.Versioning;
  writes_ = std::make_unique<writepath::WriteGroup>(&syncer_, writepath::StoreTx(cfg_.Store));
  if (cfg_.MaxSignedStreams <= 0) cfg_.MaxSignedStreams = 32;
  services_.Store = cfg_.Store;
  services_.Auth = cfg_.Auth;
  services_.ACL = cfg_.ACL;
  services_.Resolver = cfg_.Resolver;
  services_.Body = cfg_.Body;
  services_.Quota = cfg_.Quota;
  services_.Index = cfg_.Index;
  services_.Thumbs = cfg_.Thumbs;
  services_.E2EPolicy = policy_;
  services_.Trash = cfg_.Trash;
  services_.Versioning = cfg_.Versioning;
  services_.MultiTenant = cfg_.MultiTenant;
}

std::unique_ptr<Handler::fileLayer> Handler::layerFor(const base::Context& ctx, const PrincipalPtr& p,
                                                      const model::Storage& st) {
  callerfs::FilesOptions o;
  o.Origin = std::string(protocolauth::kS3.Origin);
  o.Rows = &syncer_;
  o.Group = writes_.get();
  o.Split = [name = st.Name](std::string_view key) { return std::make_pair(name, std::string(key)); };
  o.FinishStores = true;
  return std::make_unique<fileLayer>(services_, p, ctx, std::move(o));
}

http::Handler Handler::AsHandler() {
  return [this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); };
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (!cfg_.Enabled) return http::NotFound(w, r);
  auto p = auth_.Authenticate(r);
  if (!p) {
    authAnswer a = authFailure(p.error());
    if (a.status == 503) {
      w.Header().Set("Retry-After", "5");
    } else if (a.status >= 500) {
      base::DefaultLogger().Warn("s3api: authentication", {{"err", p.error()}});
    }
    return WriteError(w, r, a.status, a.code, a.message);
  }
  base::Context ctx = base::WithValue((*p)->WithContext(r.Context()), kPrincipalKey, *p);
  http::ScopedContext scoped(r, ctx);
  // A write retires kept listings before it starts and once it is done.
  bool writes = r.method != "GET" && r.method != "HEAD";
  if (writes) listingsChanged();
  dispatch(w, r, *p);
  if (writes) listingsChanged();
}

Handler::target Handler::parseTarget(const http::Request& r) const {
  std::string_view path = r.url.path;
  if (!HostMatches(cfg_.Domain, r.host) && path.starts_with("/s3")) path.remove_prefix(3);
  if (path.starts_with('/')) path.remove_prefix(1);
  if (std::string bucket = VirtualHostBucket(cfg_.Domain, r.host); !bucket.empty()) {
    return {bucket, std::string(path)};
  }
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {std::string(path), ""};
  return {std::string(path.substr(0, slash)), std::string(path.substr(slash + 1))};
}

void Handler::dispatch(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p) {
  target t = parseTarget(r);
  base::Values q = r.url.Query();
  std::string_view verb = s3Verb(r, t.key, q);
  if (p->Token && !p->HasScope(verb)) {
    return WriteError(w, r, 403, "AccessDenied",
                      "this access key's API token does not grant `" + std::string(verb) + "`");
  }
  if (t.bucket.empty()) return listBuckets(w, r, p);
  if (t.key.empty()) return bucketSteps(w, r, p, t.bucket, q);
  objectSteps(w, r, p, t);
}

void Handler::bucketSteps(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const std::string& bucket,
                          const base::Values& q) {
  const base::Context& ctx = r.Context();
  if (r.method == "HEAD") return headBucket(w, r, p, bucket);
  if (r.method != "GET" && r.method != "POST" && r.method != "PUT" && r.method != "DELETE") {
    return WriteError(w, r, 405, "MethodNotAllowed", "the specified method is not allowed against this resource");
  }
  auto st = resolveBucket(ctx, p, bucket);
  // A configuration the bucket does not keep is refused on every method:
  // a write of it must never answer as if it had been stored. The
  // location and the (never enabled) versioning are only read, and a
  // delete only posted.
  std::optional<std::string> sub = namedSubresource(q, {"delete", "location", "versioning"});
  if (!sub) {
    if (q.Has("versioning") && r.method != "GET") sub = "versioning";
    else if (q.Has("location") && r.method != "GET") sub = "location";
    else if (q.Has("delete") && r.method != "POST") sub = "delete";
  }
  if (sub) {
    if (!st) return WriteError(w, r, 404, "NoSuchBucket", "the specified bucket does not exist");
    return refusedSubresource(w, r, *sub);
  }
  if (r.method == "PUT") return createBucket(w, r, p, bucket);
  if (r.method == "DELETE") {
    return WriteError(w, r, 403, "AccessDenied", "a bucket is a tavmo storage; delete it from the admin interface");
  }
  if (!st) return WriteError(w, r, 404, "NoSuchBucket", "the specified bucket does not exist");
  if (r.method == "POST") {
    if (q.Has("delete")) return deleteObjects(w, r, p, *st);
    return WriteError(w, r, 405, "MethodNotAllowed", "the specified method is not allowed against this resource");
  }
  if (q.Has("location")) return bucketLocation(w, r);
  if (q.Has("versioning")) return WriteXML(w, r, 200, S3Doc().Open(kXMLNS, "VersioningConfiguration").Take());
  listObjects(w, r, p, *st);
}

void Handler::objectSteps(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const target& t) {
  const base::Context& ctx = r.Context();
  if (!t.key.empty()) {
    if (auto st = KeyError(t.key); !st) {
      KeyAnswer a = KeyErrorCode(st.error());
      return WriteError(w, r, 400, a.Code, a.Message);
    }
  }
  auto st = resolveBucket(ctx, p, t.bucket);
  if (!st) return WriteError(w, r, 404, "NoSuchBucket", "the specified bucket does not exist");
  if (encryptionAsk e = encryptionAsked(r.header); e.status != 0) return WriteError(w, r, e.status, e.code, e.message);
  if ((r.method == "PUT" || r.method == "POST") && !t.key.empty()) {
    storage::DriverPtr drv;
    if (cfg_.Resolver) {
      if (auto d = cfg_.Resolver(st->ID)) drv = *d;
    }
    Exists exists;
    if (drv) exists = [&](std::string_view path) { return static_cast<bool>(drv->Stat(ctx, path)); };
    if (auto bad = NewKeyError(t.key, exists); !bad) {
      KeyAnswer a = KeyErrorCode(bad.error());
      return WriteError(w, r, 400, a.Code, a.Message);
    }
  }
  base::Values q = r.url.Query();
  std::string uploadID = q.Get("uploadId");
  bool withUpload = !uploadID.empty();
  std::string copySource = r.header.Get("X-Amz-Copy-Source");
  if (r.method == "POST" && q.Has("uploads")) return createMultipartUpload(w, r, p, *st, t.key);
  if (r.method == "PUT" && withUpload && !copySource.empty()) {
    return WriteError(w, r, 501, "NotImplemented", "UploadPartCopy is not supported; copy the whole object instead");
  }
  if (r.method == "PUT" && withUpload) {
    auto part = PartNumberFrom(r);
    if (!part) return WriteError(w, r, 400, "InvalidArgument", "partNumber is required");
    return uploadPart(w, r, p, *st, t.key, uploadID, *part);
  }
  if (withUpload) {
    if (r.method == "POST") return completeMultipartUpload(w, r, p, *st, t.key, uploadID);
    if (r.method == "DELETE") return abortMultipartUpload(w, r, p, *st, t.key, uploadID);
    if (r.method == "GET") return listParts(w, r, p, *st, t.key, uploadID);
  }
  if (auto sub = namedSubresource(q, {"uploads", "uploadId"})) return refusedSubresource(w, r, *sub);
  if (r.method == "GET" || r.method == "HEAD") return getObject(w, r, p, *st, t.key, r.method == "GET");
  if (r.method == "PUT") {
    if (!copySource.empty()) return copyObject(w, r, p, *st, t.key, copySource);
    return putObject(w, r, p, *st, t.key);
  }
  if (r.method == "DELETE") return deleteObject(w, r, p, *st, t.key);
  WriteError(w, r, 501, "NotImplemented", "this operation is not available on this endpoint yet");
}

void Handler::refusedSubresource(http::ResponseWriter& w, http::Request& r, std::string_view name) {
  WriteError(w, r, 501, "NotImplemented",
             "the ?" + std::string(base::TrimSpace(name)) + " sub-resource is not available on this endpoint");
}

// ---- buckets -----------------------------------------------------------------------

base::Result<model::Storage> Handler::resolveBucket(const base::Context& ctx, const PrincipalPtr& p,
                                                    std::string_view name) const {
  static const base::Sentinel kNoSuchBucket{"NoSuchBucket"};
  if (name.empty() || !cfg_.Store) return base::Fail(kNoSuchBucket);
  auto st = storageref::Resolve(ctx, *cfg_.Store, name);
  if (!st || !st->Enabled || !visible(ctx, p, *st)) return base::Fail(kNoSuchBucket);
  return st;
}

bool Handler::visible(const base::Context& ctx, const PrincipalPtr& p, const model::Storage& st) const {
  // An access key is held to its bucket.
  if (p->Confine && (p->Confine->Nothing || p->Confine->Adapter != st.Name)) return false;
  if (!p->Reaches(st, "", true)) return false;
  auto set = p->ACL(ctx, &st);
  return set && doorperm::SeesStorage(*set);
}

void Handler::listBuckets(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p) {
  const base::Context& ctx = r.Context();
  auto all = cfg_.Store ? cfg_.Store->ListEnabledStorages(ctx) : base::Result<std::vector<model::Storage>>(
                                                                      base::Fail("s3api: no catalogue store"));
  if (!all) return WriteError(w, r, 500, "InternalError", all.error().message());
  auto user = p->User();
  std::string id = user ? (user->Username.empty() ? user->Email : user->Username) : "";
  std::string display = user ? (!user->DisplayName.empty() ? user->DisplayName : id) : "";
  // Pages of at most max-buckets (1 to 10000) in name order, from after
  // the continuation token's name, of the names beginning with prefix.
  base::Values q = r.url.Query();
  size_t most = 10000;
  if (q.Has("max-buckets")) {
    std::string v = q.Get("max-buckets");
    int n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n < 1 || n > 10000) {
      return WriteError(w, r, 400, "InvalidArgument", "max-buckets must be a whole number from 1 to 10000");
    }
    most = static_cast<size_t>(n);
  }
  const std::string prefix = q.Get("prefix");
  const std::string after = q.Has("continuation-token") ? KeyFromToken(q.Get("continuation-token")) : "";
  std::vector<const model::Storage*> shown;
  for (const model::Storage& st : *all) {
    if (!st.Name.starts_with(prefix) || (!after.empty() && st.Name <= after) || !visible(ctx, p, st)) continue;
    shown.push_back(&st);
  }
  std::sort(shown.begin(), shown.end(), [](const auto* a, const auto* b) { return a->Name < b->Name; });
  const bool truncated = shown.size() > most;
  if (truncated) shown.resize(most);
  xml::Writer x = S3Doc();
  x.Open(kXMLNS, "ListAllMyBucketsResult");
  x.Open(kXMLNS, "Owner").Leaf(kXMLNS, "ID", id).Leaf(kXMLNS, "DisplayName", display).Close();
  x.Open(kXMLNS, "Buckets");
  for (const model::Storage* st : shown) {
    x.Open(kXMLNS, "Bucket").Leaf(kXMLNS, "Name", st->Name).Leaf(kXMLNS, "CreationDate", AmzTime(st->CreatedAt)).Close();
  }
  x.Close();
  if (truncated) x.Leaf(kXMLNS, "ContinuationToken", TokenForKey(shown.back()->Name));
  if (q.Has("prefix")) x.Leaf(kXMLNS, "Prefix", prefix);
  WriteXML(w, r, 200, x.Take());
}

void Handler::headBucket(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, std::string_view bucket) {
  WriteEmpty(w, r, resolveBucket(r.Context(), p, bucket) ? 200 : 404);
}

void Handler::createBucket(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p,
                           std::string_view bucket) {
  if (!resolveBucket(r.Context(), p, bucket)) {
    return WriteError(w, r, 403, "AccessDenied",
                      "buckets map to tavmo storages and are created by an administrator, not over S3");
  }
  w.Header().Set("Location", "/" + std::string(bucket));
  WriteEmpty(w, r, 200);
}

void Handler::bucketLocation(http::ResponseWriter& w, http::Request& r) {
  std::string region = "us-east-1";
  if (auto parsed = Parse(r); parsed && !parsed->Region.empty()) region = parsed->Region;
  WriteXML(w, r, 200, S3Doc().Leaf(kXMLNS, "LocationConstraint", region).Take());
}

}  // namespace tavmo::s3
