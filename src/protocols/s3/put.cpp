// PutObject and folder markers, and what every S3 write shares: write
// access, the create-or-modify permission, the request body (plain or
// aws-chunked) and the type recorded for a written file.
#include <memory>
#include <optional>

#include "access/writegate/writegate.h"
#include "base/strings.h"
#include "lib/http/content.h"
#include "protocols/protoperm/protoperm.h"
#include "protocols/s3/answers.h"
#include "protocols/s3/chunked.h"
#include "protocols/s3/handler.h"
#include "signin/auth/user.h"

namespace tavmo::s3 {

namespace {

inline const base::Sentinel kErrNoLength{"Content-Length is required"};
inline const base::Sentinel kErrStreamingVariant{"this streaming payload variant is not supported"};
inline const base::Sentinel kErrNoPayloadHash{"x-amz-content-sha256 is required for a request with a body"};

// One upload's body as the client sent it.
struct uploadBody {
  base::Reader* reader = nullptr;
  int64_t size = 0;
  std::unique_ptr<ChunkedReader> chunked;
  std::unique_ptr<ExactBody> exact;
};

// A slot of the bounded signed-stream count, given back on every way out.
class streamSlot {
 public:
  streamSlot(std::atomic<int>& n, int max) : n_(n) { held_ = n_.fetch_add(1) < max; }
  ~streamSlot() { n_.fetch_sub(1); }
  streamSlot(const streamSlot&) = delete;
  streamSlot& operator=(const streamSlot&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<int>& n_;
  bool held_ = false;
};

// The answer to a failed body: status and code; the message is the error's.
std::pair<int, std::string_view> bodyAnswer(const base::Error& err) {
  if (base::Is(err, kErrNoLength)) return {411, "MissingContentLength"};
  if (base::Is(err, kErrStreamingVariant)) return {501, "NotImplemented"};
  if (base::Is(err, ErrChunkSignature)) return {403, "SignatureDoesNotMatch"};
  if (base::Is(err, ErrDecodedLength) || base::Is(err, base::kErrUnexpectedEOF)) return {400, "IncompleteBody"};
  if (base::Is(err, ErrChecksum) || base::Is(err, ErrTrailerMissing)) return {400, ChecksumCode(err)};
  return {400, "InvalidRequest"};
}

std::string bodyMessage(const base::Error& err) {
  if (base::Is(err, base::kErrUnexpectedEOF)) return "the body is shorter than its Content-Length";
  return err.message();
}

// The body of r: the raw body of known length, or an aws-chunked one
// decoded and held to its declared length.
base::Status requestBody(const http::Request& r, const Authenticator& auth, uploadBody& out) {
  std::string declared = r.header.Get("X-Amz-Content-Sha256");
  if (declared.starts_with("STREAMING-")) {
    bool verify = declared == kStreamingSigned || declared == kStreamingSignedTrailer;
    if (!verify && declared != kStreamingUnsignedTrailer) {
      return base::Fail(base::Errorf("{}: {}", kErrStreamingVariant.message(), declared).WithSentinel(kErrStreamingVariant));
    }
    int64_t length = TRY(DecodedLength(r.header.Get("X-Amz-Decoded-Content-Length")));
    auto parsed = Parse(r);
    if (!parsed) return base::Fail(ErrMalformedChunked);
    crypto::Secret secret;
    if (verify) {
      if (!auth.Res) return base::Fail(ErrChunkSignature);
      auto key = auth.Res->AccessKey(r.Context(), parsed->AccessKeyID);
      if (!key) return base::Fail(ErrChunkSignature);
      secret = std::move(key->Secret);
    }
    out.chunked = std::make_unique<ChunkedReader>(r.Body(), *parsed, secret.view(), verify);
    out.exact = std::make_unique<ExactBody>(*out.chunked, length);
    out.reader = out.exact.get();
    out.size = length;
    return base::Ok();
  }
  if (r.content_length < 0) return base::Fail(kErrNoLength);
  // A header-signed request signs its payload's hash; without the header
  // the signature says the body is empty, so a body must name its hash.
  if (r.content_length > 0 && !r.header.Has("X-Amz-Content-Sha256") && r.QueryValue("X-Amz-Algorithm").empty()) {
    return base::Fail(kErrNoPayloadHash);
  }
  out.reader = &r.Body();
  out.size = r.content_length;
  return base::Ok();
}

// The type recorded for a written file.
std::string mimeFor(const http::Request& r, std::string_view key) {
  std::string ct(base::TrimSpace(r.header.Get("Content-Type")));
  if (!ct.empty() && ct != "application/octet-stream") return ct;
  std::string_view leaf = key.substr(key.rfind('/') == std::string_view::npos ? 0 : key.rfind('/') + 1);
  if (size_t dot = leaf.rfind('.'); dot != std::string_view::npos) {
    if (std::string t = http::TypeByExtension(leaf.substr(dot)); !t.empty()) return t;
  }
  return "application/octet-stream";
}

}  // namespace

bool Handler::writable(const PrincipalPtr& p, const acl::Set& set, std::string_view key,
                       std::string_view permission) const {
  acl::GateView gate(set);
  if (!writegate::Check(&gate, 0, {writegate::Writes(key).As(syspath::VerbMounted)})) return false;
  if (p->Confine && !p->Confine->Rel.empty()) {
    const std::string& rel = p->Confine->Rel;
    if (!(key == rel || (key.size() > rel.size() && key.starts_with(rel) && key[rel.size()] == '/'))) return false;
  }
  if (set.Effective(key) < acl::LevelEditor) return false;
  return permission.empty() || set.Can(key, permission);
}

std::string Handler::writeNeed(const base::Context& ctx, const model::Storage& st, std::string_view key) const {
  base::Result<storage::DriverPtr> drv = cfg_.Resolver ? cfg_.Resolver(st.ID) : base::Fail("s3api: no driver resolver");
  return protoperm::WriteNeed(ctx, drv ? drv->get() : nullptr, drv ? nullptr : &drv.error(), key);
}

bool Handler::refusesEncryption(http::ResponseWriter& w, http::Request& r, const model::Storage& st,
                                std::string_view key) const {
  storage::DriverPtr drv;
  if (cfg_.Resolver) {
    if (auto d = cfg_.Resolver(st.ID)) drv = *d;
  }
  switch (protoperm::EncryptionAllowed(r.Context(), policy_.get(), drv.get(), &st, key)) {
    case protoperm::EncryptionOK: return false;
    case protoperm::EncryptionRefused:
      WriteError(w, r, 403, "AccessDenied", "creating an encrypted folder or file is not allowed here");
      return true;
    default: WriteError(w, r, 500, "InternalError", "could not check the encryption policy"); return true;
  }
}

void Handler::applyMtime(const base::Context& ctx, storage::Driver& drv, const model::Storage& st,
                         std::string_view key, const http::Headers& h) {
  auto t = ParseAmzMtime(h);
  if (!t) return;
  auto* toucher = storage::As<storage::Toucher>(drv);
  if (toucher == nullptr) {
    base::DefaultLogger().Debug("s3api: backend cannot carry a modification time",
                                {{"driver", drv.Name()}, {"key", std::string(key)}});
    return;
  }
  if (auto st2 = toucher->SetMtime(ctx, key, *t); !st2) {
    base::DefaultLogger().Debug("s3api: set mtime", {{"key", std::string(key)}, {"err", st2.error()}});
    return;
  }
  syncer_.Touch(ctx, st, key, *t);
}

void Handler::putObject(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const model::Storage& st,
                        const std::string& key) {
  const base::Context& ctx = r.Context();
  if (key.empty()) return WriteError(w, r, 400, "InvalidRequest", "a key may not be empty");
  if (key.ends_with('/')) return putDirectoryMarker(w, r, p, st, key);
  if (st.ReadOnly) return WriteError(w, r, 403, "AccessDenied", "this bucket is read-only");
  auto set = p->ACL(ctx, &st);
  if (!set) return WriteError(w, r, 500, "InternalError", set.error().message());
  if (!writable(p, *set, key, writeNeed(ctx, st, key))) {
    return WriteError(w, r, 403, "AccessDenied", "you do not have write access to this key");
  }
  auto drv = cfg_.Resolver ? cfg_.Resolver(st.ID) : base::Result<storage::DriverPtr>(base::Fail("no driver resolver"));
  if (!drv || !*drv) return WriteError(w, r, 500, "InternalError", "storage unavailable");
  auto* writer = storage::As<storage::Writer>(*drv);
  if (writer == nullptr) return WriteError(w, r, 501, "NotImplemented", "this storage does not support writes");
  if (refusesEncryption(w, r, st, key)) return;

  uploadBody body;
  if (auto st2 = requestBody(r, auth_, body); !st2) {
    auto [status, code] = bodyAnswer(st2.error());
    return WriteError(w, r, status, code, st2.error().message());
  }
  std::optional<streamSlot> slot;
  if (body.chunked && r.header.Get("X-Amz-Content-Sha256") != kStreamingUnsignedTrailer) {
    slot.emplace(signedStreams_, cfg_.MaxSignedStreams);
    if (!slot->held()) {
      return WriteError(w, r, 503, "SlowDown", "too many signed streaming uploads at once; please retry");
    }
  }
  if (const model::User* u = auth::UserFrom(ctx); u != nullptr && cfg_.Quota) {
    if (auto q = cfg_.Quota->CheckFile(ctx, u->ID, body.size, body.size); !q) {
      return WriteError(w, r, 413, "EntityTooLarge", q.error().message());
    }
  }
  ChunkedReader* chunked = body.chunked.get();
  ExactBody* exact = body.exact.get();
  CheckedBody::EndCheck atEnd;
  CheckedBody::TrailerSource trailers;
  if (chunked != nullptr) {
    atEnd = [exact] { return exact->Finish(); };
    trailers = [chunked]() -> const std::optional<std::map<std::string, std::string>>& { return chunked->Trailers(); };
  }
  CheckedBody checked(*body.reader, body.size, ChecksumSet::FromHeaders(r.header), atEnd, trailers);

  writehook::Hooks& hooks = cfg_.Hooks != nullptr ? *cfg_.Hooks : writehook::Default();
  if (auto guard = hooks.BeforeOverwrite(ctx, st.ID, key); !guard) {
    return WriteError(w, r, 503, "ServiceUnavailable", "could not preserve the existing object: " + guard.error().message());
  }
  // A body that fails its checks fails the driver's write before the
  // file takes its name, so an object already there keeps its bytes.
  if (auto wrote = writer->Write(ctx, key, checked, body.size); !wrote) {
    if (const auto& failed = checked.Failure()) {
      auto [status, code] = bodyAnswer(*failed);
      return WriteError(w, r, status, code, bodyMessage(*failed));
    }
    return StorageFailed(w, r, true, wrote.error());
  }
  if (checked.Failure()) {
    auto [status, code] = bodyAnswer(*checked.Failure());
    return WriteError(w, r, status, code, bodyMessage(*checked.Failure()));
  }

  auto [dctx, cancel] = storage::DetachMutation(ctx);
  syncer_.Write(dctx, st, key, body.size, mimeFor(r, key));
  applyMtime(dctx, **drv, st, key, r.header);
  std::string md5 = checked.MD5Hex();
  if (auto obj = (*drv)->Stat(dctx, key)) etags_.Put(ETagCache::Key(st.ID, key, obj->Size, obj->Mtime), md5);
  cancel();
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
  if (st.ReadOnly) return WriteError(w, r, 403, "AccessDenied", "this bucket is read-only");
  auto set = p->ACL(ctx, &st);
  if (!set) return WriteError(w, r, 500, "InternalError", set.error().message());
  if (!writable(p, *set, key, "files.create")) {
    return WriteError(w, r, 403, "AccessDenied", "you do not have write access to this key");
  }
  auto drv = cfg_.Resolver ? cfg_.Resolver(st.ID) : base::Result<storage::DriverPtr>(base::Fail("no driver resolver"));
  if (!drv || !*drv) return WriteError(w, r, 500, "InternalError", "storage unavailable");
  auto* mk = storage::As<storage::Mkdirer>(*drv);
  if (mk == nullptr) return WriteError(w, r, 501, "NotImplemented", "this storage cannot create folders");
  if (auto made = mk->Mkdir(ctx, key); !made) return StorageFailed(w, r, true, made.error());
  auto [dctx, cancel] = storage::DetachMutation(ctx);
  syncer_.Mkdir(dctx, st, key);
  cancel();
  w.Header().Set("ETag", std::string(kEmptyETag));
  WriteEmpty(w, r, 200);
}

}  // namespace tavmo::s3
