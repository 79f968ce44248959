// Multipart uploads: parts wait in the upload staging area (one folder per
// upload, each part a file with its size and MD5 in the manifest); the
// completion streams the parts it lists, in its order, to the storage in
// one write. Which bucket, key and account an upload belongs to lives in
// memory only.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/defer.h"
#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"
#include "lib/xml/xml.h"
#include "files/doorperm/doorperm.h"
#include "protocols/s3/answers.h"
#include "protocols/s3/endpoint.h"
#include "protocols/s3/body.h"
#include "protocols/s3/handler.h"
#include "signin/auth/user.h"

namespace tavmo::s3 {

namespace {

constexpr int64_t kMaxPartSize = int64_t{5} << 30;
constexpr int64_t kMinPartSize = int64_t{5} << 20;
constexpr size_t kMaxCompleteBody = 8 << 20;

void noSuchUpload(http::ResponseWriter& w, http::Request& r) {
  WriteError(w, r, 404, "NoSuchUpload", "the specified upload does not exist");
}
void noWriteAccess(http::ResponseWriter& w, http::Request& r) {
  WriteError(w, r, 403, "AccessDenied", "you do not have write access to this key");
}

}  // namespace

base::Result<int> PartNumberFrom(const http::Request& r) {
  base::Values q = r.url.Query();
  if (!q.Has("partNumber")) return base::Fail("missing partNumber");
  std::string v = q.Get("partNumber");
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return base::Fail("partNumber is not a number");
  return n;
}

// ---- the registry ------------------------------------------------------------------

bool UploadRegistry::Put(const std::string& id, UploadKey k, int max_per_user) {
  std::lock_guard lock(mu_);
  if (k.UserID != 0 && max_per_user > 0) {
    int open = 0;
    for (const auto& [other, v] : m_) open += v.UserID == k.UserID;
    if (open >= max_per_user) return false;
  }
  m_[id] = std::move(k);
  return true;
}

std::optional<UploadKey> UploadRegistry::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = m_.find(id);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

void UploadRegistry::Drop(const std::string& id) {
  std::lock_guard lock(mu_);
  m_.erase(id);
}

void UploadRegistry::Finish(const std::string& id, FinishedUpload f, base::Time now) {
  std::lock_guard lock(mu_);
  m_.erase(id);
  for (auto it = done_.begin(); it != done_.end();) {
    it = now - it->second.At > kRememberFinished ? done_.erase(it) : std::next(it);
  }
  if (done_.size() >= kMaxFinished) {
    auto oldest = std::min_element(done_.begin(), done_.end(),
                                   [](const auto& a, const auto& b) { return a.second.At < b.second.At; });
    done_.erase(oldest);
  }
  f.At = now;
  done_[id] = std::move(f);
}

std::optional<FinishedUpload> UploadRegistry::Finished(const std::string& id, base::Time now) const {
  std::lock_guard lock(mu_);
  auto it = done_.find(id);
  if (it == done_.end() || now - it->second.At > kRememberFinished) return std::nullopt;
  return it->second;
}

// ---- the operations ----------------------------------------------------------------

std::optional<UploadKey> Handler::matchUpload(const std::string& id, const model::Storage& st,
                                              const std::string& key) const {
  auto k = uploads_.Get(id);
  if (!k || k->StorageID != st.ID || k->Key != key) return std::nullopt;
  return k;
}

bool Handler::mayWriteUpload(const base::Context& ctx, const PrincipalPtr& p, const model::Storage& st,
                             const std::string& key, bool named) {
  auto layer = layerFor(ctx, p, st);
  if (named) return static_cast<bool>(layer->files.Writable(key, true));
  auto t = layer->files.Locate(key);
  return t && (layer->files.CanDo(*t, doorperm::PermCreate) || layer->files.CanDo(*t, doorperm::PermModify));
}

void Handler::createMultipartUpload(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p,
                                    const model::Storage& st, const std::string& key) {
  const base::Context& ctx = r.Context();
  // The whole object is judged before any part: the rights, the name and
  // the encryption policy, as its completion will judge them.
  auto drv = writeTarget(w, r, st);
  if (!drv) return;
  if (auto may = layerFor(ctx, p, st)->files.Writable(key, true); !may) {
    return writeRefused(w, r, *drv, st, key, may.error());
  }
  if (!cfg_.Staging || !cfg_.Staging->Enabled()) {
    return WriteError(w, r, 501, "NotImplemented", "multipart uploads need a staging directory");
  }
  auto id = crypto::NewUUID();
  if (!id) return WriteError(w, r, 500, "InternalError", id.error().message());
  const model::User* u = auth::UserFrom(ctx);
  int64_t owner = u != nullptr ? u->ID : 0;
  if (!uploads_.Put(*id, UploadKey{st.ID, key, owner}, cfg_.MaxUploadsPerUser)) {
    return WriteError(w, r, 503, "SlowDown", "too many open multipart uploads; complete or abort some first");
  }
  if (auto made = cfg_.Staging->CreateVariable(*id); !made) {
    uploads_.Drop(*id);
    return WriteError(w, r, 500, "InternalError", made.error().message());
  }
  WriteXML(w, r, 200,
           S3Doc()
               .Open(kXMLNS, "InitiateMultipartUploadResult")
               .Leaf(kXMLNS, "Bucket", st.Name)
               .Leaf(kXMLNS, "Key", key)
               .Leaf(kXMLNS, "UploadId", *id)
               .Take());
}

void Handler::uploadPart(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const model::Storage& st,
                         const std::string& key, const std::string& id, int part) {
  const base::Context& ctx = r.Context();
  auto upload = matchUpload(id, st, key);
  if (!upload) return noSuchUpload(w, r);
  if (!mayWriteUpload(ctx, p, st, key, true)) return noWriteAccess(w, r);
  if (part < 1 || part > staging::kMaxParts) return WriteError(w, r, 400, "InvalidArgument", "part number out of range");
  if (r.content_length > 0) {
    if (auto room = cfg_.Staging->EnsureFree(r.content_length); !room) {
      return WriteError(w, r, 507, "ServiceUnavailable", room.error().message());
    }
  }
  UploadBody body;
  if (auto st2 = RequestBody(r, auth_, body); !st2) return answerBodyError(w, r, st2.error());
  // Staged bytes count against the quota as they arrive (the parts
  // already here, with this one in place of an earlier one of its number)
  // by their net growth over the object they will replace, as every
  // write's bytes count.
  if (upload->UserID != 0) {
    int64_t staged = 0;
    if (auto m = cfg_.Staging->Manifest(id)) {
      for (const auto& sp : m->Parts) {
        if (sp.N != part) staged += sp.Size;
      }
    }
    int64_t replaced = 0;
    if (auto drv = driverOf(st)) {
      if (auto obj = (*drv)->Stat(ctx, key); obj && obj->Kind != storage::KindDir) replaced = obj->Size;
    }
    if (auto q = callerfs::Growth(replaced, 0).Final(services_, ctx, staged + body.size); !q) {
      return WriteError(w, r, 413, "EntityTooLarge", q.error().message());
    }
  }
  std::optional<StreamSlot> slot;
  if (!holdStreamSlot(body, slot)) {
    return WriteError(w, r, 503, "SlowDown", "too many signed streaming uploads at once; please retry");
  }
  CheckedBody checked = CheckedBodyOf(r, body);
  auto placed = cfg_.Staging->WriteVariablePart(id, part, checked, kMaxPartSize);
  if (!placed) {
    if (const auto& failed = checked.Failure()) return answerBodyError(w, r, *failed);
    return WriteError(w, r, 400, "InvalidArgument", placed.error().message());
  }
  if (const auto& failed = checked.Failure()) return answerBodyError(w, r, *failed);
  auto staged = placed->Part(part);
  w.Header().Set("ETag", "\"" + (staged ? staged->MD5 : checked.MD5Hex()) + "\"");
  WriteEmpty(w, r, 200);
}

namespace {

// The parts a completion lists, in its order; none when the body does
// not read as a list of parts.
std::optional<std::vector<ListedPart>> listedParts(const xml::Document& doc) {
  std::vector<ListedPart> parts;
  for (const auto& c : doc.Root.Children) {
    if (c.N.Local != "Part") continue;
    ListedPart l;
    bool numbered = false;
    for (const auto& f : c.Children) {
      std::string text(base::TrimSpace(f.OwnText()));
      if (f.N.Local == "PartNumber") {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), l.N);
        numbered = !text.empty() && ec == std::errc() && end == text.data() + text.size();
      } else if (f.N.Local == "ETag") {
        l.ETag = std::string(base::Trim(text, "\""));
      }
    }
    if (!numbered) return std::nullopt;
    parts.push_back(std::move(l));
  }
  return parts;
}

// Whether a repeated completion lists the parts the first one joined (a
// part given without its tag matches on its number).
bool sameParts(const std::vector<ListedPart>& listed, const std::vector<ListedPart>& joined) {
  if (listed.size() != joined.size()) return false;
  for (size_t i = 0; i < listed.size(); i++) {
    if (listed[i].N != joined[i].N) return false;
    if (!listed[i].ETag.empty() && !base::EqualFold(listed[i].ETag, joined[i].ETag)) return false;
  }
  return true;
}

std::string completeResult(const FinishedUpload& f) {
  return S3Doc()
      .Open(kXMLNS, "CompleteMultipartUploadResult")
      .Leaf(kXMLNS, "Location", f.Location)
      .Leaf(kXMLNS, "Bucket", f.Bucket)
      .Leaf(kXMLNS, "Key", f.Key)
      .Leaf(kXMLNS, "ETag", "\"" + f.ETag + "\"")
      .Take();
}

}  // namespace

void Handler::completeMultipartUpload(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p,
                                      const model::Storage& st, const std::string& key, const std::string& id) {
  const base::Context& ctx = r.Context();
  // A completion sent again (its answer was lost on the way) answers as
  // the first did while the upload is remembered.
  auto finishedAs = [&]() -> std::optional<FinishedUpload> {
    auto f = uploads_.Finished(id, base::Now());
    if (!f || f->StorageID != st.ID || f->Key != key) return std::nullopt;
    return f;
  };
  if (!matchUpload(id, st, key) && !finishedAs()) return noSuchUpload(w, r);
  if (!mayWriteUpload(ctx, p, st, key, true)) return noWriteAccess(w, r);
  xml::Options opts;
  opts.MaxBytes = kMaxCompleteBody;
  auto doc = xml::Read(r.Body(), opts);
  if (!doc) return WriteError(w, r, 400, "MalformedXML", "the completion body could not be parsed");
  auto listed = listedParts(*doc);
  if (!listed) return WriteError(w, r, 400, "MalformedXML", "the completion body could not be parsed");
  std::vector<ListedPart>& parts = *listed;
  if (parts.empty()) return WriteError(w, r, 400, "InvalidRequest", "no parts listed");
  // The object is the listed parts in the listed order, which must go up.
  for (size_t i = 1; i < parts.size(); i++) {
    if (parts[i].N <= parts[i - 1].N) {
      return WriteError(w, r, 400, "InvalidPartOrder", "the list of parts was not in ascending order");
    }
  }
  // From here on no other write of the key through this endpoint runs,
  // and no second completion of this upload.
  keylock::Release unlock = lockKey(st, key);
  base::Defer unlocking{[&unlock] { unlock(); }};
  auto upload = matchUpload(id, st, key);
  if (!upload) {
    auto f = finishedAs();
    if (!f) return noSuchUpload(w, r);
    if (!sameParts(parts, f->Parts)) {
      return WriteError(w, r, 400, "InvalidPart", "the upload was completed with other parts");
    }
    return WriteXML(w, r, 200, completeResult(*f));
  }
  auto m = cfg_.Staging->Manifest(id);
  if (!m) return noSuchUpload(w, r);
  std::vector<int> numbers;
  std::string digests;
  std::vector<ListedPart> joined;
  int64_t total = 0;
  for (size_t i = 0; i < parts.size(); i++) {
    auto staged = m->Part(parts[i].N);
    if (!staged) return WriteError(w, r, 400, "InvalidPart", fmt::format("part {} was never uploaded", parts[i].N));
    if (!parts[i].ETag.empty() && !base::EqualFold(parts[i].ETag, staged->MD5)) {
      return WriteError(w, r, 400, "InvalidPart", fmt::format("part {} does not match the uploaded bytes", parts[i].N));
    }
    if (i + 1 < parts.size() && staged->Size < kMinPartSize) {
      return WriteError(w, r, 400, "EntityTooSmall",
                        fmt::format("part {} is {} bytes; every part but the last must be at least {}", parts[i].N,
                                    staged->Size, kMinPartSize));
    }
    auto raw = base::HexDecode(staged->MD5);
    if (!raw) return WriteError(w, r, 400, "InvalidPart", fmt::format("part {} does not match the uploaded bytes", parts[i].N));
    digests += *raw;
    numbers.push_back(parts[i].N);
    joined.push_back({parts[i].N, staged->MD5});
    total += staged->Size;
  }
  auto drv = driverOf(st);
  if (!drv) return WriteError(w, r, 500, "InternalError", "storage unavailable");
  if (storage::As<storage::Writer>(*drv) == nullptr) return WriteError(w, r, 501, "NotImplemented", "this storage does not support writes");
  if (preconditionRefuses(w, r, *drv, st, key)) return;
  auto reader = cfg_.Staging->OpenParts(id, numbers);
  if (!reader) return WriteError(w, r, 400, "InvalidPart", reader.error().message());
  base::Defer closeAtEnd{[staged = reader->get()] { (void)staged->Close(); }};
  total = (*reader)->Size();
  callerfs::PutOptions put;
  put.MakeParents = true;
  put.Mime = MimeFor(r, key);
  auto layer = layerFor(ctx, p, st);
  auto stored = layer->files.Put(key, **reader, total, put);
  if (!stored) return writeRefused(w, r, **drv, st, key, stored.error());
  FinishedUpload f;
  f.StorageID = st.ID;
  f.Bucket = st.Name;
  f.Key = key;
  f.Parts = std::move(joined);
  f.ETag = base::HexEncode(crypto::Md5(digests)) + "-" + std::to_string(numbers.size());
  f.Location = EndpointURL(cfg_.PublicURL, cfg_.Domain) + "/" + EscapeKeyPath(st.Name) + "/" + EscapeKeyPath(key);
  etags_.Put(ETagCache::Key(st.ID, key, stored->Size, stored->Mtime), f.ETag);
  auto [dctx, cancel] = storage::DetachMutation(ctx);
  std::string answer = completeResult(f);
  uploads_.Finish(id, std::move(f), base::Now());
  (void)cfg_.Staging->Remove(id);
  cancel();
  WriteXML(w, r, 200, answer);
}

void Handler::abortMultipartUpload(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p,
                                   const model::Storage& st, const std::string& key, const std::string& id) {
  if (!matchUpload(id, st, key)) return noSuchUpload(w, r);
  if (!mayWriteUpload(r.Context(), p, st, key, false)) return noWriteAccess(w, r);
  uploads_.Drop(id);
  (void)cfg_.Staging->Remove(id);
  WriteEmpty(w, r, 204);
}

void Handler::listParts(http::ResponseWriter& w, http::Request& r, const PrincipalPtr& p, const model::Storage& st,
                        const std::string& key, const std::string& id) {
  if (!matchUpload(id, st, key)) return noSuchUpload(w, r);
  if (!mayWriteUpload(r.Context(), p, st, key, false)) return noWriteAccess(w, r);
  auto m = cfg_.Staging->Manifest(id);
  if (!m) return noSuchUpload(w, r);
  std::vector<staging::Part> parts = m->Parts;
  std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.N < b.N; });
  xml::Writer x = S3Doc();
  x.Open(kXMLNS, "ListPartsResult")
      .Leaf(kXMLNS, "Bucket", st.Name)
      .Leaf(kXMLNS, "Key", key)
      .Leaf(kXMLNS, "UploadId", id)
      .Leaf(kXMLNS, "MaxParts", "10000")
      .Leaf(kXMLNS, "IsTruncated", "false");
  for (const auto& sp : parts) {
    x.Open(kXMLNS, "Part")
        .Leaf(kXMLNS, "PartNumber", std::to_string(sp.N))
        .Leaf(kXMLNS, "Size", std::to_string(sp.Size))
        .Leaf(kXMLNS, "ETag", "\"" + sp.MD5 + "\"")
        .Close();
  }
  WriteXML(w, r, 200, x.Take());
}

}  // namespace tavmo::s3
