// CopyObject: a PUT carrying X-Amz-Copy-Source copies a file from any
// bucket the caller sees, inside one storage when its driver copies, else
// streamed through the server (hashed on the way).
#include "base/defer.h"
#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "files/doorperm/doorperm.h"
#include "protocols/s3/answers.h"
#include "protocols/s3/handler.h"
#include "protocols/s3/keys.h"

namespace tavmo::s3 {

namespace {

// Hashes every byte a writer takes from it.
class md5Tee final : public base::Reader {
 public:
  explicit md5Tee(base::Reader& in) : in_(in) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = TRY(in_.Read(buf, n));
    (void)md5_.Write(std::string_view(buf, k));
    return k;
  }
  std::string Hex() const { return base::HexEncode(md5_.Sum()); }

 private:
  base::Reader& in_;
  crypto::Hasher md5_ = crypto::Hasher::Md5();
};

bool asksSourceCondition(const http::Headers& h) {
  return h.Has("X-Amz-Copy-Source-If-Match") || h.Has("X-Amz-Copy-Source-If-None-Match") ||
         h.Has("X-Amz-Copy-Source-If-Modified-Since") || h.Has("X-Amz-Copy-Source-If-Unmodified-Since");
}

std::string copyResult(std::string_view etag, base::Time mtime) {
  return S3Doc()
      .Open(kXMLNS, "CopyObjectResult")
      .Leaf(kXMLNS, "ETag", etag)
      .Leaf(kXMLNS, "LastModified", AmzTime(mtime))
      .Take();
}

}  // namespace

std::optional<CopySource> ParseCopySource(std::string_view header) {
  std::string_view v = base::TrimSpace(header);
  if (v.empty() || v.find('?') != std::string_view::npos) return std::nullopt;
  if (v.starts_with('/')) v.remove_prefix(1);
  size_t slash = v.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto bucket = base::PathUnescape(v.substr(0, slash));
  auto key = base::PathUnescape(v.substr(slash + 1));
  if (!bucket || !key || bucket->empty() || key->empty()) return std::nullopt;
  return CopySource{std::move(*bucket), std::move(*key)};
}

base::Result<std::string> Handler::copyBytes(const base::Context& ctx, const model::Storage& src,
                                             const model::Storage& dst, storage::Driver& from, storage::Driver& to,
                                             std::string_view src_key, std::string_view dst_key,
                                             const storage::Object& obj) {
  if (src.ID == dst.ID) {
    if (auto* copier = storage::As<storage::Copier>(from)) {
      TRY(copier->Copy(ctx, src_key, dst_key));
      return std::string();
    }
  }
  auto* writer = storage::As<storage::Writer>(to);
  if (writer == nullptr) return base::Fail(storage::ErrUnsupported);
  storage::Reader in = TRY(from.Read(ctx, src_key));
  md5Tee tee(*in);
  auto wrote = writer->Write(ctx, dst_key, tee, obj.Size);
  (void)in->Close();
  TRY(wrote);
  return tee.Hex();
}

void Handler::copyObject(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const model::Storage& dst,
                         const std::string& key, std::string_view source_header) {
  const base::Context& ctx = r.Context();
  auto source = ParseCopySource(source_header);
  if (!source) return WriteError(w, r, 400, "InvalidArgument", "x-amz-copy-source is malformed or names a version");
  if (auto bad = KeyError(source->Key); !bad) {
    KeyAnswer a = KeyErrorCode(bad.error());
    return WriteError(w, r, 400, a.Code, a.Message);
  }
  if (key.empty() || key.ends_with('/')) {
    return WriteError(w, r, 400, "InvalidRequest", "a key may not be empty or end in a slash");
  }
  if (dst.ReadOnly) return WriteError(w, r, 403, "AccessDenied", "this bucket is read-only");
  auto dstSet = p->ACL(ctx, &dst);
  if (!dstSet) return WriteError(w, r, 500, "InternalError", dstSet.error().message());
  auto layer = layerFor(ctx, p, dst);
  if (auto may = layer->files.Writable(key, true); !may) {
    if (callerfs::FaultOf(may.error()) == callerfs::Fault::kDenied &&
        !base::Is(may.error(), callerfs::ErrEncryptionRefused)) {
      return WriteError(w, r, 403, "AccessDenied", "you do not have write access to the destination");
    }
    auto to = driverOf(dst);
    if (!to) return WriteError(w, r, 500, "InternalError", "destination storage unavailable");
    return writeRefused(w, r, **to, dst, key, may.error());
  }
  auto src = resolveBucket(ctx, p, source->Bucket);
  if (!src) return WriteError(w, r, 404, "NoSuchBucket", "the source bucket does not exist");
  auto srcSet = p->ACL(ctx, &*src);
  if (!srcSet) return WriteError(w, r, 500, "InternalError", srcSet.error().message());
  if (!readable(p, *srcSet, source->Key)) return WriteError(w, r, 404, "NoSuchKey", "the source key does not exist");
  if (doorperm::DownloadLifted(&*srcSet, source->Key, &*dstSet, key)) {
    return WriteError(w, r, 403, "AccessDenied", "permission denied: your account lacks the files.download permission");
  }
  auto from = driverOf(*src);
  if (!from) return WriteError(w, r, 500, "InternalError", "source storage unavailable");
  auto to = driverOf(dst);
  if (!to) return WriteError(w, r, 500, "InternalError", "destination storage unavailable");
  auto obj = (*from)->Stat(ctx, source->Key);
  if (!obj) return StorageFailed(w, r, true, obj.error());
  if (obj->Kind == storage::KindDir) return WriteError(w, r, 404, "NoSuchKey", "the source key does not exist");
  if (asksSourceCondition(r.header)) {
    std::optional<filebody::Source> body;
    if (cfg_.Body) {
      if (auto resolved = cfg_.Body->Resolve(ctx, *from, src->ID, source->Key, nullptr)) body.emplace(std::move(*resolved));
    }
    std::string etag = ETagFor(ctx, body ? &*body : nullptr, src->ID, source->Key, *obj);
    if (CopySourcePreconditionFailed(r.header, etag, obj->Mtime) != 0) {
      return WriteError(w, r, 412, "PreconditionFailed", "at least one of the preconditions you specified did not hold");
    }
  }
  keylock::Release unlock = lockKey(dst, key);
  base::Defer unlocking{[&unlock] { unlock(); }};
  if (preconditionRefuses(w, r, *to, dst, key)) return;

  bool replace = ReplaceRequested(r.header);
  if (src->ID == dst.ID && source->Key == key) {
    if (!replace) return WriteError(w, r, 400, "InvalidRequest", "the source and destination are the same object");
    auto [dctx, cancel] = storage::DetachMutation(ctx);
    base::Time applied = applyMtime(dctx, **to, dst, key, r.header);
    storage::Object now = *obj;
    if (!base::IsZero(applied)) {
      if (auto old = etags_.Get(ETagCache::Key(dst.ID, key, obj->Size, obj->Mtime))) {
        etags_.Put(ETagCache::Key(dst.ID, key, obj->Size, applied), *old);
      }
      now.Mtime = applied;
    }
    cancel();
    std::string etag = ETagFor(ctx, nullptr, dst.ID, key, now);
    return WriteXML(w, r, 200, copyResult(etag, now.Mtime));
  }
  // The quota counts the net growth; the object replaced is kept as a
  // version; the row is written before the answer.
  callerfs::PutOptions put;
  put.MakeParents = true;
  put.Mime = obj->Mime;
  if (replace) put.Mtime = ParseAmzMtime(r.header);
  put.Head = [&](const base::Context& c, size_t n) -> base::Result<std::string> {
    auto head = TRY(callerfs::StoredHead(c, **from, source->Key, n));
    if (!head) return base::Fail(storage::ErrNotFound);
    return std::move(*head);
  };
  std::string etag;
  auto stored = layer->files.Store(key, obj->Size, put,
                                   [&](const base::Context& c, storage::Driver& to, const std::string& rel) {
                                     auto hex = copyBytes(c, *src, dst, **from, to, source->Key, rel, *obj);
                                     if (!hex) return base::Status(base::Fail(hex.error()));
                                     etag = std::move(*hex);
                                     return base::Ok();
                                   });
  if (!stored) return writeRefused(w, r, **to, dst, key, stored.error());
  base::Time modified = obj->Mtime;
  if (put.Mtime && storage::As<storage::Toucher>(*to) != nullptr) modified = *put.Mtime;
  if (!etag.empty()) etags_.Put(ETagCache::Key(dst.ID, key, stored->Size, stored->Mtime), etag);
  WriteXML(w, r, 200, copyResult(etag.empty() ? "" : "\"" + etag + "\"", modified));
}

}  // namespace tavmo::s3
