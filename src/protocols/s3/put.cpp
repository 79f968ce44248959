// PutObject and folder markers, and what every S3 write shares: the
// request body (plain or aws-chunked), the type recorded for a written file
// and the words for what the file layer refused (the rights, the names and
// the encryption policy are the layer's to judge).
#include <memory>
#include <optional>

#include "access/writegate/writegate.h"
#include "base/defer.h"
#include "base/strings.h"
#include "lib/http/content.h"
#include "files/doorperm/doorperm.h"
#include "protocols/s3/answers.h"
#include "protocols/s3/body.h"
#include "protocols/s3/handler.h"

namespace tavmo::s3 {


base::Time Handler::setMtime(const base::Context& ctx, storage::Driver& drv, std::string_view key,
                             const http::Headers& h) {
  auto t = ParseAmzMtime(h);
  if (!t) return base::kZeroTime;
  auto* toucher = storage::As<storage::Toucher>(drv);
  if (toucher == nullptr) {
    base::DefaultLogger().Debug("s3api: backend cannot carry a modification time",
                                {{"driver", drv.Name()}, {"key", std::string(key)}});
    return base::kZeroTime;
  }
  if (auto st2 = toucher->SetMtime(ctx, key, *t); !st2) {
    base::DefaultLogger().Debug("s3api: set mtime", {{"key", std::string(key)}, {"err", st2.error()}});
    return base::kZeroTime;
  }
  return *t;
}

base::Time Handler::applyMtime(const base::Context& ctx, storage::Driver& drv, const model::Storage& st,
                               std::string_view key, const http::Headers& h) {
  base::Time t = setMtime(ctx, drv, key, h);
  if (!base::IsZero(t)) syncer_.Touch(ctx, st, key, t);
  return t;
}

void Handler::writeRefused(http::ResponseWriter& w, http::Request& r, storage::Driver& drv, const model::Storage& st,
                           std::string_view key, const base::Error& err) {
  if (base::Is(err, callerfs::ErrNotKept)) return WriteNotKept(w, r, st.ID, key, err);
  switch (callerfs::FaultOf(err)) {
    case callerfs::Fault::kQuota: return WriteError(w, r, 413, "EntityTooLarge", err.message());
    case callerfs::Fault::kDenied:
      if (st.ReadOnly) return WriteError(w, r, 403, "AccessDenied", "this bucket is read-only");
      if (base::Is(err, callerfs::ErrEncryptionRefused)) {
        return WriteError(w, r, 403, "AccessDenied", "creating an encrypted folder or file is not allowed here");
      }
      if (base::Is(err, writegate::ErrVaultKeyFile)) {
        return WriteError(w, r, 403, "AccessDenied",
                          "an encrypted folder's key file may not make a vault or change a vault's block; only the "
                          "vault API does");
      }
      return WriteError(w, r, 403, "AccessDenied", "you do not have write access to this key");
    case callerfs::Fault::kNotFound:
      // A key the caller cannot reach (outside its key's prefix, in the
      // server's own folders): nothing of what is there is told.
      return WriteError(w, r, 403, "AccessDenied", "you do not have write access to this key");
    case callerfs::Fault::kNameTooLong:
      return WriteError(w, r, 400, "KeyTooLongError", "a name in this key is too long for this storage");
    case callerfs::Fault::kBadName: return WriteError(w, r, 400, "InvalidArgument", err.message());
    default: return WriteFailed(w, r, r.Context(), drv, key, err);
  }
}

void Handler::answerBodyError(http::ResponseWriter& w, http::Request& r, const base::Error& err) const {
  auto [status, code] = BodyAnswer(err);
  WriteError(w, r, status, code, BodyMessage(err));
}

bool Handler::holdStreamSlot(const UploadBody& body, std::optional<StreamSlot>& slot) {
  if (!body.signedChunks) return true;
  slot.emplace(signedStreams_, cfg_.MaxSignedStreams);
  return slot->held();
}

keylock::Release Handler::lockKey(const model::Storage& st, std::string_view key) {
  return keyLocks_.Lock(std::to_string(st.ID) + ":" + std::string(key));
}

bool Handler::preconditionRefuses(http::ResponseWriter& w, http::Request& r, const storage::DriverPtr& drv,
                                  const model::Storage& st, const std::string& key) {
  if (!AsksWritePrecondition(r.header)) return false;
  const base::Context& ctx = r.Context();
  std::optional<filebody::Source> src;
  base::Result<storage::Object> obj = base::Fail(storage::ErrNotFound);
  if (cfg_.Body) {
    auto resolved = cfg_.Body->Resolve(ctx, drv, st.ID, key, nullptr);
    if (resolved) {
      src.emplace(std::move(*resolved));
      obj = src->Stat(ctx);
    } else {
      obj = base::Fail(resolved.error());
    }
  } else {
    obj = drv->Stat(ctx, key);
  }
  if (!obj && !base::Is(obj.error(), storage::ErrNotFound)) {
    // A condition that cannot be checked does not let the write through.
    StorageFailed(w, r, true, obj.error());
    return true;
  }
  bool exists = obj && obj->Kind != storage::KindDir;
  if (!exists && r.header.Has("If-Match")) {
    // A write conditional on an object's tag names an object that is not there.
    WriteError(w, r, 404, "NoSuchKey", "the specified key does not exist");
    return true;
  }
  std::string etag = exists ? ETagFor(ctx, src ? &*src : nullptr, st.ID, key, *obj) : std::string();
  if (WritePreconditionFailed(r.header, exists, etag, exists ? obj->Mtime : base::kZeroTime) == 0) return false;
  WriteError(w, r, 412, "PreconditionFailed", "at least one of the preconditions you specified did not hold");
  return true;
}

storage::DriverPtr Handler::writeTarget(http::ResponseWriter& w, http::Request& r, const model::Storage& st) const {
  auto drv = driverOf(st);
  if (!drv) {
    WriteError(w, r, 500, "InternalError", "storage unavailable");
    return nullptr;
  }
  return std::move(*drv);
}

base::Result<storage::DriverPtr> Handler::driverOf(const model::Storage& st) const {
  if (!cfg_.Resolver) return base::Fail("s3api: no storage driver resolver");
  storage::DriverPtr d = TRY(cfg_.Resolver(st.ID));
  if (!d) return base::Fail("s3api: no driver for the storage");
  return d;
}

void Handler::putObject(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const model::Storage& st,
                        const std::string& key) {
  const base::Context& ctx = r.Context();
  if (key.empty()) return WriteError(w, r, 400, "InvalidRequest", "a key may not be empty");
  if (key.ends_with('/')) return putDirectoryMarker(w, r, p, st, key);
  auto drv = writeTarget(w, r, st);
  if (!drv) return;
  if (storage::As<storage::Writer>(drv) == nullptr) return WriteError(w, r, 501, "NotImplemented", "this storage does not support writes");
  auto layer = layerFor(ctx, p, st);
  // The object's conditions, its write and its rows see no other write of
  // the key through this endpoint in between.
  keylock::Release unlock = lockKey(st, key);
  base::Defer unlocking{[&unlock] { unlock(); }};
  if (AsksWritePrecondition(r.header)) {
    // A caller who may not write the key learns nothing of it from a
    // condition.
    if (auto may = layer->files.Writable(key, true); !may) return writeRefused(w, r, *drv, st, key, may.error());
    if (preconditionRefuses(w, r, drv, st, key)) return;
  }

  UploadBody body;
  if (auto st2 = RequestBody(r, auth_, body); !st2) return answerBodyError(w, r, st2.error());
  std::optional<StreamSlot> slot;
  if (!holdStreamSlot(body, slot)) {
    return WriteError(w, r, 503, "SlowDown", "too many signed streaming uploads at once; please retry");
  }
  CheckedBody checked = CheckedBodyOf(r, body);
  // The quota (for the net growth) is asked before a byte of the body is
  // read. A body that fails its checks fails the driver's write before
  // the file takes its name, so an object already there keeps its bytes.
  callerfs::PutOptions put;
  put.MakeParents = true;
  put.Mime = MimeFor(r, key);
  put.Mtime = ParseAmzMtime(r.header);
  auto stored = layer->files.Put(key, checked, body.size, put);
  if (!stored) {
    if (const auto& failed = checked.Failure()) return answerBodyError(w, r, *failed);
    return writeRefused(w, r, *drv, st, key, stored.error());
  }
  if (const auto& failed = checked.Failure()) return answerBodyError(w, r, *failed);

  // The ETag is kept for the object the layer stored.
  std::string md5 = checked.MD5Hex();
  etags_.Put(ETagCache::Key(st.ID, key, stored->Size, stored->Mtime), md5);
  w.Header().Set("ETag", "\"" + md5 + "\"");
  WriteEmpty(w, r, 200);
}

void Handler::putDirectoryMarker(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p,
                                 const model::Storage& st, std::string key) {
  const base::Context& ctx = r.Context();
  key.pop_back();
  if (key.empty()) return WriteError(w, r, 400, "InvalidRequest", "a key may not be empty");
  if (r.content_length > 0) {
    return WriteError(w, r, 400, "InvalidRequest", "a key ending in a slash names a folder and cannot carry content");
  }
  auto drv = writeTarget(w, r, st);
  if (!drv) return;
  if (storage::As<storage::Mkdirer>(drv) == nullptr) {
    return WriteError(w, r, 501, "NotImplemented", "this storage cannot create folders");
  }
  // The folders the key names are made; a marker put again is there.
  auto [dctx, cancel] = storage::DetachMutation(ctx);
  base::Defer cancelling{[&] { cancel(); }};
  auto layer = layerFor(dctx, p, st);
  if (auto made = layer->files.Mkdir(key, true); !made) return writeRefused(w, r, *drv, st, key + "/", made.error());
  w.Header().Set("ETag", std::string(kEmptyETag));
  WriteEmpty(w, r, 200);
}

}  // namespace tavmo::s3
