#include "protocols/s3/handler.h"

#include <algorithm>
#include <array>

#include "backends/storageref/storageref.h"
#include "base/strings.h"
#include "kit/tenant/tenant.h"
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
constexpr std::array<std::string_view, 33> kSubresources = {
    "accelerate", "acl",       "analytics",         "cors",          "delete",         "encryption",
    "intelligent-tiering",     "inventory",         "legal-hold",    "lifecycle",      "location",
    "logging",    "metrics",   "notification",      "object-lock",   "ownershipControls", "partNumber",
    "policy",     "policyStatus", "publicAccessBlock", "replication", "requestPayment", "restore",
    "retention",  "select",    "tagging",           "torrent",       "uploadId",       "uploads",
    "versionId",  "versioning", "versions",         "website"};

bool isSubresource(std::string_view key) {
  return std::find(kSubresources.begin(), kSubresources.end(), key) != kSubresources.end();
}

// An authentication failure as an S3 code and status.
std::pair<std::string_view, int> errorCode(const base::Error& err) {
  if (base::Is(err, ErrNotSigned)) return {"AccessDenied", 403};
  if (base::Is(err, ErrMalformedAuth)) return {"InvalidRequest", 400};
  if (base::Is(err, ErrExpired)) return {"RequestTimeTooSkewed", 403};
  if (base::Is(err, ErrSignatureMismatch) || base::Is(err, protocolauth::ErrUnauthorized)) {
    return {"SignatureDoesNotMatch", 403};
  }
  return {"InternalError", 500};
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
}

http::Handler Handler::AsHandler() {
  return [this](http::ResponseWriter& w, http::Request& r) { ServeHTTP(w, r); };
}

void Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (!cfg_.Enabled) return http::NotFound(w, r);
  auto p = auth_.Authenticate(r);
  if (!p) {
    auto [code, status] = errorCode(p.error());
    return WriteError(w, r, status, code, kSignatureSentence);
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
  if (t.key.empty()) {
    const base::Context& ctx = r.Context();
    if (r.method == "HEAD") return headBucket(w, r, p, t.bucket);
    if (r.method == "PUT") return createBucket(w, r, p, t.bucket);
    if (r.method == "DELETE") {
      return WriteError(w, r, 403, "AccessDenied", "a bucket is a tavmo storage; delete it from the admin interface");
    }
    if (r.method == "GET" || (r.method == "POST" && q.Has("delete"))) {
      auto st = resolveBucket(ctx, p, t.bucket);
      if (!st) return WriteError(w, r, 404, "NoSuchBucket", "the specified bucket does not exist");
      if (r.method == "GET") {
        if (q.Has("location")) return bucketLocation(w, r);
        if (q.Has("versioning")) return WriteXML(w, r, 200, S3Doc().Open(kXMLNS, "VersioningConfiguration").Take());
        for (const auto& [name, values] : q.map()) {
          if (isSubresource(base::TrimSpace(name))) return refusedSubresource(w, r, name);
        }
        return listObjects(w, r, p, *st);
      }
      return deleteObjects(w, r, p, *st);
    }
  }
  objectSteps(w, r, p, t);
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
  for (const auto& [name, values] : q.map()) {
    std::string_view trimmed = base::TrimSpace(name);
    if (trimmed != "uploads" && trimmed != "uploadId" && isSubresource(trimmed)) return refusedSubresource(w, r, name);
  }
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
  if (cfg_.MultiTenant) {
    auto scope = tenant::FromContext(ctx);
    if (scope && !scope->IsSupertenant &&
        std::find(scope->StorageIDs.begin(), scope->StorageIDs.end(), st.ID) == scope->StorageIDs.end()) {
      return false;
    }
  }
  if (p->Confine && (p->Confine->Nothing || p->Confine->Adapter != st.Name)) return false;
  auto set = p->ACL(ctx, &st);
  if (!set || set->User() == nullptr) return false;
  if (set->User()->Role == "admin") return true;
  return !st.RBACEnabled || !set->Grants().empty();
}

void Handler::listBuckets(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p) {
  const base::Context& ctx = r.Context();
  auto all = cfg_.Store ? cfg_.Store->ListEnabledStorages(ctx) : base::Result<std::vector<model::Storage>>(
                                                                      base::Fail("s3api: no catalogue store"));
  if (!all) return WriteError(w, r, 500, "InternalError", all.error().message());
  auto user = p->User();
  std::string id = user ? (user->Username.empty() ? user->Email : user->Username) : "";
  std::string display = user ? (!user->DisplayName.empty() ? user->DisplayName : id) : "";
  xml::Writer x = S3Doc();
  x.Open(kXMLNS, "ListAllMyBucketsResult");
  x.Open(kXMLNS, "Owner").Leaf(kXMLNS, "ID", id).Leaf(kXMLNS, "DisplayName", display).Close();
  x.Open(kXMLNS, "Buckets");
  for (const model::Storage& st : *all) {
    if (!visible(ctx, p, st)) continue;
    x.Open(kXMLNS, "Bucket").Leaf(kXMLNS, "Name", st.Name).Leaf(kXMLNS, "CreationDate", AmzTime(st.CreatedAt)).Close();
  }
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
