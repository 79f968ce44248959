#include "files/callerfs/files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "access/acl/acl.h"
#include "access/e2epolicy/e2epolicy.h"
#include "access/linkscope/linkscope.h"
#include "access/perm/catalogue.h"
#include "access/writegate/writegate.h"
#include "backends/staging/staging.h"
#include "backends/storage/guards.h"
#include "base/defer.h"
#include "base/log.h"
#include "catalogue/db/not_found.h"
#include "content/quota/quota.h"
#include "content/writehook/writehook.h"
#include "files/callerfs/remove.h"
#include "files/doorperm/doorperm.h"
#include "kit/diskfree/diskfree.h"
#include "kit/e2eformat/e2eformat.h"
#include "kit/e2eformat/keyfile.h"
#include "kit/leafname/leafname.h"
#include "kit/syspath/syspath.h"
#include "kit/tempfile/tempfile.h"
#include "signin/auth/user.h"

namespace tavmo::callerfs {

base::Error Failure(Fault f, std::string message) {
  return base::Error(std::move(message)).WithPayload(FaultPayload{f});
}

Fault FaultOf(const base::Error& err) {
  if (const auto* p = base::As<FaultPayload>(err)) return p->Code;
  if (base::Is(err, ErrNotFound) || base::Is(err, storage::ErrNotFound)) return Fault::kNotFound;
  if (base::Is(err, storage::ErrReadOnly)) return Fault::kDenied;
  if (base::Is(err, storage::ErrUnsupported)) return Fault::kUnsupported;
  if (base::Is(err, storage::ErrExist) || storage::IsDestinationTaken(err)) return Fault::kExists;
  if (base::Is(err, quota::kErrExceeded)) return Fault::kQuota;
  if (base::Is(err, doorperm::ErrPolicyUnavailable)) return Fault::kUnavailable;
  // Nothing was judged: the catalogue or the storage did not answer.
  if (db::IsUnreachable(err) || base::Is(err, storage::ErrUnavailable)) return Fault::kUnavailable;
  if (storage::IsNameTooLong(&err)) return Fault::kNameTooLong;
  if (leafname::IsNotAllowed(err)) return Fault::kBadName;
  switch (storage::ErrnoOf(err)) {
    case ENOENT: return Fault::kNotFound;
    case EACCES:
    case EPERM: return Fault::kDenied;
    case EEXIST: return Fault::kExists;
    case ENOTEMPTY: return Fault::kNotEmpty;
    case ENOTDIR: return Fault::kNotDir;
    case EISDIR: return Fault::kIsDir;
    case ENOSPC: return Fault::kNoSpace;
    case EDQUOT: return Fault::kQuota;
    case EINVAL: return Fault::kInvalid;
    case ENAMETOOLONG: return Fault::kNameTooLong;
    case EXDEV: return Fault::kOtherStorage;
    case EFBIG: return Fault::kTooLarge;
    default: return Fault::kFailed;
  }
}

namespace {

base::Error notFound() { return Failure(Fault::kNotFound, "no such file or directory"); }
base::Error denied() { return Failure(Fault::kDenied, "permission denied"); }
base::Error invalid() { return Failure(Fault::kInvalid, "invalid argument"); }
base::Error unsupported() { return Failure(Fault::kUnsupported, "operation not supported by this storage"); }
base::Error isDir() { return Failure(Fault::kIsDir, "Is a directory"); }
base::Error notDir() { return Failure(Fault::kNotDir, "Not a directory"); }
base::Error exists() { return Failure(Fault::kExists, "file already exists"); }
base::Error farPastEnd() {
  return Failure(Fault::kTooLarge, "a write may not start more than 64 MiB past the end of the file");
}

// An error of a storage or service as a fault (one that is one already
// stays as it is).
base::Error faulted(const base::Error& err) {
  if (base::As<FaultPayload>(err)) return err;
  return base::Error(err).WithPayload(FaultPayload{FaultOf(err)});
}

// Whose quota a write counts against: the owner the door named (a file's
// owner, a link's creator), else the signed-in account.
int64_t accountOf(const base::Context& ctx) { return quota::OwnerFrom(ctx); }

// The policy's refusal keeps its reason (e2epolicy::RefusedError) for the
// door that words it.
base::Status encryption(const base::Status& checked) {
  if (checked) return base::Ok();
  if (base::Is(checked.error(), e2epolicy::ErrEncryptionNotAllowed)) {
    return base::Fail(checked.error().AlsoIs(ErrEncryptionRefused).WithPayload(FaultPayload{Fault::kDenied}));
  }
  return base::Fail(faulted(base::Error(doorperm::ErrPolicyUnavailable)));
}

Entry entryOf(const storage::Object& o, std::string name, bool editable) {
  Entry e;
  e.Name = std::move(name);
  e.Dir = o.Kind == storage::KindDir;
  e.Size = e.Dir ? 0 : o.Size;
  e.Mtime = o.Mtime;
  e.Editable = editable;
  e.Etag = o.Etag;
  e.Mime = o.Mime;
  return e;
}

std::string folderOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(rel.substr(0, slash));
}

}  // namespace

base::Result<std::optional<std::string>> StoredHead(const base::Context& ctx, storage::Driver& drv,
                                                    const std::string& rel, size_t n) {
  auto obj = drv.Stat(ctx, rel);
  if (!obj) {
    if (FaultOf(obj.error()) == Fault::kNotFound) return std::optional<std::string>();
    return base::Fail(faulted(obj.error()));
  }
  if (obj->Kind == storage::KindDir) return std::optional<std::string>();
  auto opened = drv.Read(ctx, rel);
  if (!opened) return base::Fail(faulted(opened.error()));
  if (!*opened) return base::Fail(Failure(Fault::kFailed, "the storage opened no reader for " + rel));
  base::LimitReader limited(**opened, static_cast<int64_t>(n));
  auto bytes = base::ReadAll(limited);
  (void)(*opened)->Close();
  if (!bytes) return base::Fail(faulted(bytes.error()));
  return std::optional<std::string>(std::move(*bytes));
}

namespace {

// The first n bytes of an upload's spool of size bytes.
base::Result<std::string> spoolHead(base::File& spool, int64_t size, size_t n) {
  std::string out(static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(n))), '\0');
  size_t got = 0;
  while (got < out.size()) {
    auto r = spool.ReadAt(out.data() + got, out.size() - got, static_cast<int64_t>(got));
    if (!r) return base::Fail(faulted(r.error()));
    if (*r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

base::Error keyFileRefused(const std::string& rel) {
  return writegate::VaultPathError{folderOf(rel), rel, true}
      .AsError()
      .AlsoIs(writegate::ErrVaultKeyFile)
      .WithPayload(FaultPayload{Fault::kDenied});
}

// A body whose first bytes were read already (held) and the rest of it.
class heldThenRest final : public base::Reader {
 public:
  heldThenRest(const std::string& held, base::Reader& rest) : held_(held), rest_(rest) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (off_ < held_.size()) {
      size_t k = std::min(n, held_.size() - off_);
      std::copy_n(held_.data() + off_, k, buf);
      off_ += k;
      return k;
    }
    return rest_.Read(buf, n);
  }

 private:
  const std::string& held_;
  base::Reader& rest_;
  size_t off_ = 0;
};

}  // namespace

bool IsKeyFile(std::string_view rel) { return LastSegment(TrimSlashes(rel)) == e2eformat::kKeyFileName; }

base::Status KeyFileKept(const base::Context& ctx, storage::Driver& drv, std::string_view rel, std::string_view head) {
  const std::string r = TrimSlashes(rel);
  if (!IsKeyFile(r) || writegate::KeyFileChecked(ctx, r)) return base::Ok();
  auto prev = TRY(StoredHead(ctx, drv, r, kKeyFileHead));
  std::optional<std::string_view> before;
  if (prev) before = *prev;
  if (e2eformat::KeepsVaultBlock(before, head)) return base::Ok();
  return base::Fail(keyFileRefused(r));
}

// ---- the steps of an upload ------------------------------------------------------------

namespace {

// A quota refusal as the kQuota fault, its own kind (a per-file limit,
// quota::IsFileTooLarge) still told by As.
base::Error quotaFault(const base::Error& refusal) {
  // A quota nobody could read (the catalogue did not answer) is no verdict.
  if (!base::Is(refusal, quota::kErrExceeded) && FaultOf(refusal) == Fault::kUnavailable) return faulted(refusal);
  return refusal.AlsoIs(quota::kErrExceeded).WithPayload(FaultPayload{Fault::kQuota});
}

}  // namespace

base::Status Room(const Services& s, int64_t bytes) {
  if (bytes <= 0) return base::Ok();
  if (s.Body && s.Body->Staging()) {
    if (auto st = s.Body->Staging()->EnsureFree(bytes); !st) {
      return base::Fail(Failure(Fault::kNoSpace, st.error().message()));
    }
    return base::Ok();
  }
  auto free = diskfree::Free(s.SpoolDir);
  if (free && *free < static_cast<uint64_t>(bytes)) {
    return base::Fail(Failure(Fault::kNoSpace, "not enough free disk space for the upload"));
  }
  return base::Ok();
}


base::Status Growth::Check(const Services& s, const base::Context& ctx, int64_t end) {
  if (end > s.MaxSpool) {
    return base::Fail(
        Failure(Fault::kTooLarge, "the upload exceeds the " + std::to_string(s.MaxSpool) + " byte limit"));
  }
  if (end > quotaAt_) {
    // The net growth counts: a replacement adds only what it adds.
    if (int64_t account = accountOf(ctx); account != 0 && s.Quota) {
      if (auto q = s.Quota->CheckFile(ctx, account, end, std::max<int64_t>(0, end - stored_)); !q) {
        return base::Fail(quotaFault(q.error()));
      }
    }
    quotaAt_ = end + kGrowthStep;
  }
  if (end > roomAt_) {
    TRY(Room(s, kGrowthStep));
    roomAt_ = end + kGrowthStep;
  }
  return base::Ok();
}

base::Status Growth::Final(const Services& s, const base::Context& ctx, int64_t size) const {
  if (int64_t account = accountOf(ctx); account != 0 && s.Quota) {
    if (auto q = s.Quota->CheckFile(ctx, account, size, std::max<int64_t>(0, size - stored_)); !q) {
      return base::Fail(quotaFault(q.error()));
    }
  }
  return base::Ok();
}

void Growth::Stored(int64_t size) {
  stored_ = size;
  quotaAt_ = std::max(quotaAt_, size);
}

namespace {

// The file being replaced is kept as a version first, and held until the
// hold ends; the cause of a refusal is for the log.
base::Result<writehook::Hold> keepReplaced(const base::Context& ctx, std::string_view origin,
                                           const model::Storage& st, const std::string& rel) {
  auto kept = writehook::Default().BeforeOverwrite(ctx, st.ID, rel);
  if (!kept) {
    base::DefaultLogger().Warn(std::string(origin) + ": upload refused: the existing file could not be kept as a version",
                               {{"storage", st.ID}, {"path", rel}, {"err", kept.error()}});
    return base::Fail(Failure(Fault::kUnavailable,
                              "the existing file could not be kept as a version, so it was not replaced; try "
                              "again shortly")
                          .WithSentinel(ErrNotKept));
  }
  return kept;
}

}  // namespace

namespace {

// Landed, noting in stand_in (when given) whether the storage did not
// answer, so that the object is the write's word rather than the storage's.
base::Result<storage::Object> landedAs(const base::Context& ctx, storage::Driver& drv, const std::string& rel,
                                       int64_t size, bool* stand_in) {
  auto landed = storage::StatBrief(ctx, drv, rel);
  if (stand_in != nullptr) *stand_in = !landed;
  if (!landed) {
    // The write said it stored the bytes; without an answer now its word
    // stands.
    storage::Object o;
    o.Path = rel;
    o.Name = LastSegment(rel);
    o.Kind = std::string(storage::KindFile);
    o.Size = std::max<int64_t>(size, 0);
    o.Mtime = base::Now();
    return o;
  }
  if (landed->Kind == storage::KindFile && size >= 0 && landed->Size != size) {
    return base::Fail(Failure(Fault::kFailed, "the storage kept " + std::to_string(landed->Size) + " of the " +
                                                  std::to_string(size) + " bytes it was sent")
                          .WithPayload(ShortStore{*landed}));
  }
  return landed;
}

base::Result<storage::Object> storeSpoolAs(const base::Context& ctx, std::string_view origin,
                                           const model::Storage& st, storage::Driver& drv, const std::string& rel,
                                           base::File& spool, int64_t size, std::optional<base::Time> mtime,
                                           bool link, bool keep_version, writehook::Hold* hold, bool* stand_in) {
  writehook::Hold kept;
  if (keep_version) kept = TRY(keepReplaced(ctx, origin, st, rel));
  base::Defer handOver{[&] {
    if (hold != nullptr) *hold = std::move(kept);
  }};
  if (::ftruncate(spool.fd(), size) != 0) return base::Fail(faulted(base::ErrnoError("truncate", "spool", errno)));
  if (auto* local = storage::As<storage::LocalFileWriter>(drv)) {
    storage::LocalFileWriter::Options o;
    o.Replace = true;
    o.Link = link;
    if (mtime) o.Mtime = *mtime;
    auto n = local->WriteFromLocal(ctx, rel, spool, o);
    if (!n) return base::Fail(faulted(n.error()));
    return landedAs(ctx, drv, rel, size, stand_in);
  }
  auto* w = storage::As<storage::Writer>(drv);
  if (w == nullptr) return base::Fail(unsupported());
  if (auto sk = spool.Seek(0, base::Whence::kStart); !sk) return base::Fail(faulted(sk.error()));
  base::LimitReader body(spool, size);
  if (auto wrote = w->Write(ctx, rel, body, size); !wrote) return base::Fail(faulted(wrote.error()));
  if (mtime) {
    if (auto* t = storage::As<storage::Toucher>(drv)) (void)t->SetMtime(ctx, rel, *mtime);
  }
  return landedAs(ctx, drv, rel, size, stand_in);
}

}  // namespace

base::Result<storage::Object> Landed(const base::Context& ctx, storage::Driver& drv, const std::string& rel,
                                     int64_t size) {
  return landedAs(ctx, drv, rel, size, nullptr);
}

base::Result<storage::Object> StoreSpool(const base::Context& ctx, std::string_view origin, const model::Storage& st,
                                         storage::Driver& drv, const std::string& rel, base::File& spool,
                                         int64_t size, std::optional<base::Time> mtime, bool link, bool keep_version,
                                         writehook::Hold* hold) {
  return storeSpoolAs(ctx, origin, st, drv, rel, spool, size, mtime, link, keep_version, hold, nullptr);
}

// ---- Files ---------------------------------------------------------------------------

Files::Files(const Services& services, Caller& caller, FilesOptions options)
    : services_(services), caller_(caller), opt_(std::move(options)) {}

Files::~Files() {
  std::vector<UploadPtr> left;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, w] : open_) {
      if (auto u = w.lock()) left.push_back(std::move(u));
    }
  }
  for (auto& u : left) u->Discard();
}

base::Result<Target> Files::Locate(std::string_view path) {
  auto [name, rel] = opt_.Split ? opt_.Split(path) : SplitPath(path);
  auto t = caller_.Resolve(name, std::move(rel));
  if (!t) return base::Fail(faulted(t.error()));
  return t;
}

base::Result<storage::DriverPtr> Files::driver(const Target& t) {
  if (t.root()) return base::Fail(invalid());
  auto d = caller_.DriverFor(*t.Storage);
  if (!d) return base::Fail(faulted(d.error()));
  return d;
}

bool Files::Editable(const Target& t, std::string_view rel) const {
  return !t.root() && !t.Storage->ReadOnly && EditorAt(t.set(), rel);
}

UploadPtr Files::openAt(int64_t storage_id, const std::string& rel) {
  std::lock_guard lock(mu_);
  auto it = open_.find({storage_id, rel});
  if (it == open_.end()) return nullptr;
  auto u = it->second.lock();
  if (!u) open_.erase(it);
  return u;
}

UploadPtr Files::OpenUpload(std::string_view path) {
  auto t = Locate(path);
  if (!t || t->root()) return nullptr;
  return openAt(t->Storage->ID, t->Rel);
}

void Files::forget(const Upload* u) {
  std::lock_guard lock(mu_);
  for (auto it = open_.begin(); it != open_.end();) {
    auto held = it->second.lock();
    if (!held || held.get() == u) {
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
}

base::Status Files::parentThere(const base::Context& ctx, storage::Driver& drv, std::string_view rel) {
  std::string parent = folderOf(rel);
  if (parent.empty()) return base::Ok();
  auto obj = storage::StatBrief(ctx, drv, parent);
  if (!obj) {
    if (FaultOf(obj.error()) == Fault::kNotFound) return base::Fail(notFound());
    return base::Fail(faulted(obj.error()));
  }
  if (!linkscope::Opens(*obj)) return base::Fail(notFound());
  if (obj->Kind != storage::KindDir) return base::Fail(notDir());
  return base::Ok();
}

base::Status Files::checkNewName(std::string_view rel) {
  std::string name = LastSegment(rel);
  // Each refusal is still the naming rules' or the storage's kind of
  // error, for a door that words those.
  if (name.size() > kMaxName) {
    return base::Fail(Failure(Fault::kNameTooLong, "name too long").AlsoIs(storage::ErrNameTooLong));
  }
  auto st = leafname::Check(name);
  if (!st) {
    const auto* why = base::As<leafname::Error>(st.error());
    return base::Fail(
        Failure(Fault::kBadName, why ? why->Message() : st.error().message()).AlsoIs(leafname::kErrNotAllowed));
  }
  return base::Ok();
}

base::Result<Entry> Files::Stat(std::string_view path) {
  auto t = TRY(Locate(path));
  if (t.root()) {
    Entry e;
    e.Name = "/";
    e.Dir = true;
    e.Mtime = base::Now();
    return e;
  }
  if (!caller_.CanTraverse(t.set(), t.Rel)) return base::Fail(notFound());
  if (t.Rel.empty()) {
    Entry e;
    e.Name = t.Storage->Name;
    e.Dir = true;
    e.Mtime = t.Storage->CreatedAt;
    e.Editable = Editable(t, "");
    return e;
  }
  if (auto u = openAt(t.Storage->ID, t.Rel)) {
    Entry e = u->Describe();
    e.Editable = Editable(t, t.Rel);
    return e;
  }
  auto [src, obj] = TRY(source(t));
  return entryOf(obj, LastSegment(t.Rel), Editable(t, t.Rel));
}

base::Result<std::pair<filebody::Source, storage::Object>> Files::source(const Target& t) {
  auto drv = TRY(driver(t));
  auto src = services_.Body->Resolve(ctx(), drv, t.Storage->ID, t.Rel, nullptr);
  if (!src) return base::Fail(faulted(src.error()));
  auto obj = src->Stat(ctx());
  if (!obj) return base::Fail(faulted(obj.error()));
  if (!linkscope::Opens(*obj)) return base::Fail(notFound());
  return std::make_pair(std::move(*src), std::move(*obj));
}

base::Result<std::vector<Entry>> Files::List(std::string_view path) {
  auto t = TRY(Locate(path));
  std::vector<Entry> out;
  if (t.root()) {
    for (const auto& [st, set] : caller_.VisibleStorages()) {
      Entry e;
      e.Name = st.Name;
      e.Dir = true;
      e.Mtime = st.CreatedAt;
      e.Editable = !st.ReadOnly && EditorAt(&set, "");
      out.push_back(std::move(e));
    }
    return out;
  }
  if (!caller_.CanTraverse(t.set(), t.Rel)) return base::Fail(notFound());
  auto drv = TRY(driver(t));
  auto entries = drv->List(ctx(), t.Rel);
  if (!entries) return base::Fail(faulted(entries.error()));
  std::map<std::string, UploadPtr> uploads;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, w] : open_) {
      if (k.first != t.Storage->ID || folderOf(k.second) != t.Rel) continue;
      if (auto u = w.lock()) uploads.emplace(LastSegment(k.second), std::move(u));
    }
  }
  for (const auto& o : *entries) {
    std::string full = JoinRel(t.Rel, o.Name);
    if (!linkscope::Opens(o) || syspath::InDir(full) || !t.set()->CanSee(full)) continue;
    if (auto it = uploads.find(o.Name); it != uploads.end() && o.Kind != storage::KindDir) {
      Entry e = it->second->Describe();
      e.Editable = Editable(t, full);
      out.push_back(std::move(e));
      uploads.erase(it);
      continue;
    }
    out.push_back(entryOf(o, o.Name, Editable(t, full)));
  }
  // Uploads not stored yet are there as well.
  for (auto& [name, u] : uploads) {
    Entry e = u->Describe();
    e.Editable = Editable(t, JoinRel(t.Rel, name));
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<Readable> Files::OpenRead(std::string_view path) {
  auto t = TRY(Locate(path));
  if (t.root() || t.Rel.empty()) return base::Fail(isDir());
  if (!caller_.CanRead(t.set(), t.Rel)) return base::Fail(notFound());
  // What this caller is uploading there is read as it stands.
  if (auto u = openAt(t.Storage->ID, t.Rel); u && u->Dirty()) TRY(u->Commit(false));
  auto [src, obj] = TRY(source(t));
  if (obj.Kind == storage::KindDir) return base::Fail(isDir());
  return Readable{std::move(src), std::move(obj), std::move(t)};
}

base::Result<std::optional<storage::Object>> Files::writable(const Target& t, storage::Driver& drv, bool create,
                                                             bool exclusive, bool make_parents) {
  auto obj = storage::StatBrief(ctx(), drv, t.Rel);
  bool there = static_cast<bool>(obj);
  if (!there && FaultOf(obj.error()) != Fault::kNotFound) return base::Fail(faulted(obj.error()));
  if (there && !linkscope::Opens(*obj)) return base::Fail(notFound());
  std::string_view need = there ? doorperm::PermModify : doorperm::PermCreate;
  if (!caller_.CanDo(*t.Storage, t.set(), t.Rel, need)) return base::Fail(denied());
  if (there) {
    if (obj->Kind == storage::KindDir) return base::Fail(isDir());
    if (exclusive) return base::Fail(exists());
  } else {
    if (!create) return base::Fail(notFound());
    TRY(checkNewName(t.Rel));
    if (!make_parents) TRY(parentThere(ctx(), drv, t.Rel));
  }
  TRY(encryption(
      doorperm::EncryptionCheck(ctx(), services_.E2EPolicy.get(), &drv, &*t.Storage, t.Rel, opt_.SpendApprovals)));
  if (!there) return std::optional<storage::Object>();
  return std::optional<storage::Object>(std::move(*obj));
}

base::Result<UploadPtr> Files::OpenWrite(std::string_view path, WriteMode mode) {
  auto t = TRY(Locate(path));
  if (t.root() || t.Rel.empty()) return base::Fail(isDir());
  if (auto u = openAt(t.Storage->ID, t.Rel)) {
    // A second handle on what this caller uploads shares its content.
    if (mode.Exclusive) return base::Fail(exists());
    if (!caller_.CanDo(*t.Storage, t.set(), t.Rel, doorperm::PermCreate) &&
        !caller_.CanDo(*t.Storage, t.set(), t.Rel, doorperm::PermModify)) {
      return base::Fail(denied());
    }
    if (mode.Keep != WriteMode::kKeepAll && mode.Keep < u->Size()) TRY(u->Resize(mode.Keep));
    std::lock_guard lock(u->mu_);
    u->holders_++;
    return u;
  }
  auto drv = TRY(driver(t));
  if (storage::As<storage::Writer>(drv) == nullptr) return base::Fail(unsupported());
  auto obj = TRY(writable(t, *drv, mode.Create, mode.Exclusive, false));
  bool there = obj.has_value();
  int64_t stored = there ? obj->Size : 0;
  int64_t keep = !there ? 0 : (mode.Keep == WriteMode::kKeepAll ? stored : std::min(mode.Keep, stored));
  if (keep > services_.MaxSpool) {
    return base::Fail(Failure(Fault::kTooLarge, "the file is larger than one upload may be"));
  }
  TRY(Room(services_, keep));
  auto spool = tempfile::Unnamed(services_.SpoolDir, "tavmo-" + opt_.Origin + "-");
  if (!spool) return base::Fail(faulted(spool.error()));
  if (keep > 0) {
    auto src = services_.Body->Resolve(ctx(), drv, t.Storage->ID, t.Rel, nullptr);
    if (!src) return base::Fail(faulted(src.error()));
    auto body = src->Open(ctx());
    if (!body) return base::Fail(faulted(body.error()));
    auto copied = base::CopyN(ctx(), **spool, **body, keep);
    (void)(*body)->Close();
    if (!copied) return base::Fail(faulted(copied.error()));
    keep = *copied;
  }
  base::Time mtime = there ? obj->Mtime : base::Now();
  UploadPtr u(new Upload(*this, *t.Storage, t.Rel, std::move(drv), std::move(*spool), stored, keep, there, mtime));
  std::lock_guard lock(mu_);
  open_[{t.Storage->ID, t.Rel}] = u;
  return u;
}

namespace {

// A body of unknown length held to the quota as it arrives: at its first
// bytes, after every further kGrowthStep and at its end, before the
// storage may name the file. A refusal sticks.
class meteredBody final : public base::Reader {
 public:
  meteredBody(base::Reader& in, const Services& s, const base::Context& ctx, int64_t stored)
      : in_(in), s_(s), ctx_(ctx), growth_(stored, 0) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return base::Fail(*failed_);
    auto got = in_.Read(buf, n);
    if (!got) return got;
    if (*got == 0) return check() ? got : base::Fail(*failed_);
    total_ += static_cast<int64_t>(*got);
    if (total_ >= next_) {
      next_ = total_ + kGrowthStep;
      if (!check()) return base::Fail(*failed_);
    }
    return got;
  }

 private:
  bool check() {
    if (auto st = growth_.Final(s_, ctx_, total_); !st) failed_ = st.error();
    return !failed_;
  }
  base::Reader& in_;
  const Services& s_;
  const base::Context& ctx_;
  Growth growth_;
  int64_t total_ = 0;
  int64_t next_ = 1;
  std::optional<base::Error> failed_;
};

}  // namespace

base::Result<storage::Object> Files::Put(std::string_view path, base::Reader& body, int64_t size,
                                         const PutOptions& options) {
  // A key file's first bytes are read before the rest, for its check.
  std::string held;
  PutOptions o = options;
  o.Head = [&](const base::Context&, size_t n) -> base::Result<std::string> {
    base::LimitReader first(body, static_cast<int64_t>(n));
    held = TRY(base::ReadAll(first));
    return held;
  };
  return Store(path, size, o, [&](const base::Context& ctx, storage::Driver& drv, const std::string& rel) {
    auto* w = storage::As<storage::Writer>(drv);
    if (w == nullptr) return base::Status(base::Fail(unsupported()));
    heldThenRest whole(held, body);
    if (size >= 0) return w->Write(ctx, rel, whole, size);
    auto there = drv.Stat(ctx, rel);
    meteredBody metered(whole, services_, ctx, there && there->Kind != storage::KindDir ? there->Size : 0);
    return w->Write(ctx, rel, metered, size);
  });
}

base::Result<storage::Object> Files::PutFile(std::string_view path, base::File& body, int64_t size,
                                             const PutOptions& options) {
  if (size < 0) return base::Fail(Failure(Fault::kInvalid, "the size of a file to store must be known"));
  PutOptions o = options;
  o.Head = [&](const base::Context&, size_t n) -> base::Result<std::string> {
    std::string head(std::min<int64_t>(static_cast<int64_t>(n), size), '\0');
    size_t got = 0;
    while (got < head.size()) {
      size_t k = TRY(body.ReadAt(head.data() + got, head.size() - got, static_cast<int64_t>(got)));
      if (k == 0) break;
      got += k;
    }
    head.resize(got);
    return head;
  };
  return Store(path, size, o, [&](const base::Context& ctx, storage::Driver& drv, const std::string& rel) {
    // The file is handed over whole: a local storage links it where it
    // can and copies it where it cannot (another file system).
    auto held = body.Size();
    if (auto* local = storage::As<storage::LocalFileWriter>(drv); local != nullptr && held && *held == size) {
      storage::LocalFileWriter::Options lo;
      lo.Replace = !options.Exclusive;
      lo.Link = true;
      auto n = local->WriteFromLocal(ctx, rel, body, lo);
      if (!n) return base::Status(base::Fail(n.error()));
      return base::Ok();
    }
    auto* w = storage::As<storage::Writer>(drv);
    if (w == nullptr) return base::Status(base::Fail(unsupported()));
    if (auto back = body.Seek(0, base::Whence::kStart); !back) return base::Status(base::Fail(back.error()));
    base::LimitReader first(body, size);
    return w->Write(ctx, rel, first, size);
  });
}

base::Result<std::optional<storage::Object>> Files::Writable(std::string_view path, bool make_parents) {
  auto t = TRY(Locate(path));
  if (t.root() || t.Rel.empty()) return base::Fail(isDir());
  auto drv = TRY(driver(t));
  if (storage::As<storage::Writer>(drv) == nullptr) return base::Fail(unsupported());
  return writable(t, *drv, true, false, make_parents);
}

base::Result<storage::Object> Files::Store(std::string_view path, int64_t size, const PutOptions& options,
                                           const StoreStep& write) {
  auto t = TRY(Locate(path));
  if (t.root() || t.Rel.empty()) return base::Fail(isDir());
  auto drv = TRY(driver(t));
  if (storage::As<storage::Writer>(drv) == nullptr) return base::Fail(unsupported());
  // What this caller still uploads there is replaced by the whole object.
  if (auto u = openAt(t.Storage->ID, t.Rel)) u->Discard();
  auto obj = TRY(writable(t, *drv, true, options.Exclusive, options.MakeParents));
  Growth growth(obj ? obj->Size : 0, 0);
  if (size >= 0) TRY(growth.Final(services_, ctx(), size));
  if (IsKeyFile(t.Rel) && !writegate::KeyFileChecked(ctx(), t.Rel)) {
    // A key file nobody can look at before it lands is not stored.
    if (!options.Head) return base::Fail(keyFileRefused(t.Rel));
    auto head = options.Head(ctx(), kKeyFileHead);
    if (!head) return base::Fail(faulted(head.error()));
    TRY(KeyFileKept(ctx(), *drv, t.Rel, *head));
  }
  writehook::Hold kept;  // until the row is written
  if (obj) kept = TRY(keepReplaced(ctx(), opt_.Origin, *t.Storage, t.Rel));
  if (auto wrote = write(ctx(), *drv, t.Rel); !wrote) return base::Fail(faulted(wrote.error()));
  auto [sctx, cancel] = storeContext();
  base::Defer cancelling{[&] {
    if (cancel) cancel();
  }};
  if (options.Mtime) {
    if (auto* toucher = storage::As<storage::Toucher>(drv)) (void)toucher->SetMtime(sctx, t.Rel, *options.Mtime);
  }
  std::string mime = options.Mime.empty() ? MimeOf(t.Rel) : options.Mime;
  auto landed = Landed(sctx, *drv, t.Rel, size);
  if (landed && size < 0) size = landed->Size;
  if (!landed) {
    // The row follows what the storage holds.
    if (const auto* cut = base::As<ShortStore>(landed.error())) {
      writeRow(sctx, *t.Storage, t.Rel, cut->Landed.Size, mime, options.Saved);
    }
    return landed;
  }
  writeRow(sctx, *t.Storage, t.Rel, size, mime, options.Saved);
  return landed;
}

std::pair<base::Context, base::CancelFunc> Files::storeContext() const {
  if (opt_.FinishStores) return storage::DetachMutation(ctx());
  return {ctx(), base::CancelFunc()};
}

void Files::writeRow(const base::Context& ctx, const model::Storage& st, const std::string& rel, int64_t size,
                     const std::string& mime, bool saved) {
  // The answer waits for the row, so a command after it finds it.
  if (opt_.Quiet) {
    opt_.Rows->WriteWithoutNotification(ctx, st, rel, size, mime);
  } else if (saved) {
    opt_.Rows->WriteSaved(ctx, st, rel, size, mime);
  } else if (opt_.Group != nullptr) {
    opt_.Group->Write(*opt_.Rows, ctx, st, rel, size, mime);
  } else {
    opt_.Rows->Write(ctx, st, rel, size, mime);
  }
}

base::Status Files::Mkdir(std::string_view path, bool parents) {
  auto t = TRY(Locate(path));
  if (t.root() || t.Rel.empty()) return parents ? base::Ok() : base::Fail(exists());
  if (!caller_.CanDo(*t.Storage, t.set(), t.Rel, doorperm::PermCreate)) return base::Fail(denied());
  auto drv = TRY(driver(t));
  auto* mk = storage::As<storage::Mkdirer>(drv);
  if (mk == nullptr) return base::Fail(unsupported());
  // The folders to make, the top one first: the path's own, and with
  // parents the missing ones above it.
  std::vector<std::string> make;
  for (std::string rel = t.Rel; !rel.empty(); rel = folderOf(rel)) {
    if (openAt(t.Storage->ID, rel)) return base::Fail(rel == t.Rel ? exists() : notDir());
    auto obj = drv->Stat(ctx(), rel);
    if (obj) {
      bool dir = obj->Kind == storage::KindDir && linkscope::Opens(*obj);
      if (rel == t.Rel && !(parents && dir)) return base::Fail(exists());
      if (!dir) return base::Fail(notDir());
      break;
    }
    if (FaultOf(obj.error()) != Fault::kNotFound) return base::Fail(faulted(obj.error()));
    make.push_back(rel);
    if (!parents) {
      TRY(checkNewName(rel));
      TRY(parentThere(ctx(), *drv, rel));
      break;
    }
  }
  for (auto it = make.rbegin(); it != make.rend(); ++it) {
    if (!caller_.CanDo(*t.Storage, t.set(), *it, doorperm::PermCreate)) return base::Fail(denied());
    TRY(checkNewName(*it));
    if (auto st = mk->Mkdir(ctx(), *it); !st) return base::Fail(faulted(st.error()));
    opt_.Rows->Mkdir(ctx(), *t.Storage, *it);
  }
  return base::Ok();
}

base::Status Files::discard(const Target& t, const storage::DriverPtr& drv, const storage::Object& seen) {
  // What is removed is what the caller saw: a file changed meanwhile stays.
  Removal r;
  r.MayPurge = caller_.CanDo(*t.Storage, t.set(), t.Rel, "files.purge");
  r.Checks = {writepath::StillAsSeen(*drv, t.Rel, seen)};
  auto out = Discard(ctx(), *opt_.Rows, *t.Storage, *drv, t.Rel, r);
  if (!out) {
    if (base::Is(out.error(), ErrNoTrash)) return base::Fail(denied().WithSentinel(ErrPurgeNeeded));
    return base::Fail(faulted(out.error()));
  }
  if (out->Gone) return base::Fail(notFound());
  return base::Ok();
}

base::Status Files::Remove(std::string_view path, Kind kind) {
  auto t = TRY(Locate(path));
  if (t.root() || t.Rel.empty() || !caller_.CanDo(*t.Storage, t.set(), t.Rel, "files.delete")) {
    return base::Fail(denied());
  }
  auto drv = TRY(driver(t));
  auto obj = drv->Stat(ctx(), t.Rel);
  if (auto u = openAt(t.Storage->ID, t.Rel)) {
    // What this caller was uploading there goes with it.
    if (kind == Kind::kDir) return base::Fail(notDir());
    u->Discard();
    if (!obj && FaultOf(obj.error()) == Fault::kNotFound) return base::Ok();
  }
  if (!obj) return base::Fail(faulted(obj.error()));
  if (!linkscope::Opens(*obj)) return base::Fail(notFound());
  bool dir = obj->Kind == storage::KindDir;
  if (kind == Kind::kDir && !dir) return base::Fail(notDir());
  if (kind == Kind::kFile && dir) return base::Fail(isDir());
  if (dir && kind != Kind::kTree) {
    if (auto st = writepath::CheckRmdir(ctx(), *drv, t.Rel); !st) return base::Fail(faulted(st.error()));
  }
  return discard(t, drv, *obj);
}

base::Status Files::Rename(std::string_view from, std::string_view to, bool replace) {
  auto src = TRY(Locate(from));
  auto dst = TRY(Locate(to));
  if (src.root() || dst.root() || src.Rel.empty() || dst.Rel.empty()) return base::Fail(denied());
  for (const auto& need : perm::RelocateNeeds(src.Storage->ID, src.Rel, dst.Storage->ID, dst.Rel)) {
    if (!caller_.CanDo(*src.Storage, src.set(), src.Rel, need) ||
        !caller_.CanDo(*dst.Storage, dst.set(), dst.Rel, need)) {
      return base::Fail(denied());
    }
  }
  if (src.Storage->ID != dst.Storage->ID) {
    return base::Fail(Failure(Fault::kOtherStorage, "a rename cannot move between storages"));
  }
  if (src.Rel == dst.Rel) return base::Ok();
  auto drv = TRY(driver(src));
  if (storage::As<storage::Mover>(drv) == nullptr) return base::Fail(unsupported());
  // What this caller is uploading under the old name is stored first, so
  // the rename moves what the client wrote.
  UploadPtr moving = openAt(src.Storage->ID, src.Rel);
  if (moving) TRY(moving->Commit(false));
  auto srcObj = drv->Stat(ctx(), src.Rel);
  if (!srcObj) return base::Fail(faulted(srcObj.error()));
  auto dstObj = drv->Stat(ctx(), dst.Rel);
  bool taken = static_cast<bool>(dstObj);
  if (!taken && FaultOf(dstObj.error()) != Fault::kNotFound) return base::Fail(faulted(dstObj.error()));
  if (taken) {
    if (!replace) return base::Fail(exists());
    if (!caller_.CanDo(*dst.Storage, dst.set(), dst.Rel, doorperm::PermModify)) return base::Fail(denied());
  } else {
    TRY(parentThere(ctx(), *drv, dst.Rel));
  }
  if (LastSegment(src.Rel) != LastSegment(dst.Rel)) TRY(checkNewName(dst.Rel));
  auto lifted = doorperm::TreeDownloadLifted(ctx(), drv.get(), src.set(), src.Rel, dst.set(), dst.Rel);
  if (!lifted) return base::Fail(faulted(lifted.error()));
  if (lifted->Lifted) return base::Fail(denied());
  TRY(encryption(doorperm::RenameEncryptionCheck(ctx(), services_.E2EPolicy.get(), drv.get(), &*dst.Storage,
                                                   src.Rel, dst.Rel)));
  if (IsKeyFile(dst.Rel) && srcObj->Kind != storage::KindDir) {
    // A file renamed to a key file is judged as that key file written.
    auto head = TRY(StoredHead(ctx(), *drv, src.Rel, kKeyFileHead));
    TRY(KeyFileKept(ctx(), *drv, dst.Rel, head.value_or(std::string())));
  }
  if (auto replaced = openAt(dst.Storage->ID, dst.Rel)) replaced->Discard();
  Relocation r;
  r.From = src.Rel;
  r.To = dst.Rel;
  r.Collide = replace ? Collision::kReplace : Collision::kRefuse;
  r.Checks = {writepath::StillAsSeen(*drv, src.Rel, *srcObj)};
  auto moved = Relocate(ctx(), *opt_.Rows, *src.Storage, *drv, r);
  if (!moved) return base::Fail(faulted(moved.error()));
  if (moving) {
    // Later writes of the open handle land under the new name.
    std::lock_guard lock(mu_);
    open_.erase({src.Storage->ID, src.Rel});
    moving->retarget(dst.Rel);
    open_[{dst.Storage->ID, dst.Rel}] = moving;
  }
  return base::Ok();
}

base::Status Files::Touch(std::string_view path, base::Time mtime) {
  auto t = TRY(Locate(path));
  if (t.root() || !(caller_.CanDo(*t.Storage, t.set(), t.Rel, doorperm::PermModify) ||
                    caller_.CanDo(*t.Storage, t.set(), t.Rel, doorperm::PermCreate))) {
    return base::Fail(denied());
  }
  if (auto u = openAt(t.Storage->ID, t.Rel)) {
    u->SetMtime(mtime);
    return base::Ok();
  }
  auto drv = TRY(driver(t));
  auto* toucher = storage::As<storage::Toucher>(drv);
  if (toucher == nullptr) return base::Fail(unsupported());
  if (auto st = toucher->SetMtime(ctx(), t.Rel, mtime); !st) return base::Fail(faulted(st.error()));
  opt_.Rows->Touch(ctx(), *t.Storage, t.Rel, mtime);
  return base::Ok();
}

base::Status Files::Truncate(std::string_view path, int64_t size) {
  if (size < 0) return base::Fail(invalid());
  if (auto u = OpenUpload(path)) return u->Resize(size);
  auto obj = TRY(Stat(path));
  if (obj.Dir) return base::Fail(isDir());
  if (obj.Size == size) return base::Ok();
  WriteMode m;
  m.Create = false;
  m.Keep = size;
  auto u = TRY(OpenWrite(path, m));
  if (auto st = u->Resize(size); !st) {
    u->Discard();
    return st;
  }
  return u->Commit();
}

// ---- UploadHandle --------------------------------------------------------------------

UploadHandle::~UploadHandle() {
  Broke(base::Error(base::kErrUnexpectedEOF));
  (void)Close();
}

void UploadHandle::Broke(const base::Error& why) {
  std::lock_guard lock(mu_);
  if (!broken_) broken_ = why;
}

base::Status UploadHandle::Close() {
  std::optional<base::Error> broken;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    broken = broken_;
  }
  if (broken) {
    up_->Release(*broken);
    return base::Fail(*broken);
  }
  return up_->Commit();
}

// ---- Upload --------------------------------------------------------------------------

Upload::Upload(Files& files, model::Storage st, std::string rel, storage::DriverPtr drv,
               std::unique_ptr<base::File> spool, int64_t stored, int64_t held, bool existed, base::Time mtime)
    : files_(files),
      st_(std::move(st)),
      rel_(std::move(rel)),
      drv_(std::move(drv)),
      spool_(std::move(spool)),
      growth_(stored, held),
      size_(held),
      versioned_(!existed),
      mtime_(mtime),
      // A new file, or one cut short at opening, differs from what is
      // stored before anything is written.
      dirty_(!existed || held != stored) {}

Upload::~Upload() {
  if (spool_) (void)spool_->Close();
}

std::string Upload::Rel() {
  std::lock_guard lock(mu_);
  return rel_;
}

void Upload::retarget(std::string rel) {
  std::lock_guard lock(mu_);
  rel_ = std::move(rel);
}

base::Status Upload::grow(int64_t end) {
  if (auto st = growth_.Check(files_.services(), files_.ctx(), end); !st) {
    failed_ = st.error();
    return st;
  }
  return base::Ok();
}

base::Status Upload::WriteAt(std::string_view data, int64_t off) {
  std::lock_guard lock(mu_);
  if (failed_) return base::Fail(*failed_);
  if (done_) return base::Fail(Failure(Fault::kInvalid, "the upload has ended"));
  if (off < 0) return base::Fail(invalid());
  if (off > size_ + kMaxHole) return base::Fail(farPastEnd());
  int64_t end = off + static_cast<int64_t>(data.size());
  TRY(grow(end));
  if (auto st = base::WriteAllAt(spool_->fd(), data, off, "spool"); !st) return base::Fail(faulted(st.error()));
  size_ = std::max(size_, end);
  if (!data.empty()) dirty_ = true;
  if (!mtimeSet_) mtime_ = base::Now();
  return base::Ok();
}

base::Status Upload::Append(std::string_view data) {
  int64_t at;
  {
    std::lock_guard lock(mu_);
    at = size_;
  }
  return WriteAt(data, at);
}

base::Status Upload::Expect(int64_t size) {
  std::lock_guard lock(mu_);
  if (failed_) return base::Fail(*failed_);
  if (size <= size_) return base::Ok();
  TRY(grow(size));
  if (auto st = Room(files_.services(), size - size_); !st) {
    failed_ = st.error();
    return st;
  }
  return base::Ok();
}

base::Status Upload::Resize(int64_t size) {
  std::lock_guard lock(mu_);
  if (failed_) return base::Fail(*failed_);
  if (done_) return base::Fail(Failure(Fault::kInvalid, "the upload has ended"));
  if (size < 0) return base::Fail(invalid());
  if (size > size_ + kMaxHole) return base::Fail(farPastEnd());
  if (size == size_) return base::Ok();
  TRY(grow(size));
  if (::ftruncate(spool_->fd(), size) != 0) return base::Fail(faulted(base::ErrnoError("truncate", "spool", errno)));
  size_ = size;
  dirty_ = true;
  if (!mtimeSet_) mtime_ = base::Now();
  return base::Ok();
}

int64_t Upload::Size() {
  std::lock_guard lock(mu_);
  return size_;
}

void Upload::SetMtime(base::Time t) {
  std::lock_guard lock(mu_);
  mtime_ = t;
  mtimeSet_ = true;
}

void Upload::Abandon(const base::Error& why) {
  std::lock_guard lock(mu_);
  if (!failed_) failed_ = why;
}

bool Upload::Dirty() {
  std::lock_guard lock(mu_);
  return dirty_ || mtimeSet_;
}

Entry Upload::Describe() {
  std::lock_guard lock(mu_);
  Entry e;
  e.Name = LastSegment(rel_);
  e.Size = size_;
  e.Mtime = mtime_;
  e.Uploading = true;
  return e;
}

std::optional<Entry> Upload::Stored() {
  std::lock_guard lock(mu_);
  if (!landed_) return std::nullopt;
  return entryOf(*landed_, LastSegment(rel_), false);
}

void Upload::Discard() {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    if (!failed_) failed_ = Failure(Fault::kNotFound, "the file was removed while it was written");
    if (spool_) {
      (void)spool_->Close();
      spool_.reset();
    }
  }
  files_.forget(this);
}

void Upload::Release(const base::Error& why) {
  {
    std::lock_guard lock(mu_);
    if (holders_ > 1) {
      holders_--;
      return;
    }
    if (!failed_) failed_ = why;
  }
  Discard();
}

base::Status Upload::Commit(bool final) {
  base::Status out = base::Ok();
  {
    std::lock_guard lock(mu_);
    if (done_) return failed_ ? base::Fail(*failed_) : base::Ok();
    if (final && holders_ > 1) {
      holders_--;
      return base::Ok();
    }
    out = failed_ ? base::Fail(*failed_) : store(final);
    if (final || !out) {
      done_ = true;
      if (!out && !failed_) failed_ = out.error();
      if (spool_) {
        (void)spool_->Close();
        spool_.reset();
      }
    }
  }
  if (final || !out) files_.forget(this);
  return out;
}

base::Status Upload::store(bool final) {
  auto [ctx, cancel] = files_.storeContext();
  base::Defer cancelling{[&] {
    if (cancel) cancel();
  }};
  const Services& s = files_.services();
  if (!dirty_ && !mtimeSet_) return base::Ok();
  if (!dirty_) {
    // Only a new time: it is set on what is stored.
    if (auto* t = storage::As<storage::Toucher>(drv_)) {
      if (auto st = t->SetMtime(ctx, rel_, mtime_); !st) return base::Fail(faulted(st.error()));
      files_.opt_.Rows->Touch(ctx, st_, rel_, mtime_);
    }
    mtimeSet_ = false;
    return base::Ok();
  }
  TRY(growth_.Final(s, ctx, size_));
  if (IsKeyFile(rel_)) TRY(KeyFileKept(ctx, *drv_, rel_, TRY(spoolHead(*spool_, size_, kKeyFileHead))));
  std::optional<base::Time> mtime;
  if (mtimeSet_) mtime = mtime_;
  std::string mime = files_.opt_.Mime ? files_.opt_.Mime(*spool_, rel_) : MimeOf(rel_);
  writehook::Hold kept;  // until the row is written
  bool standIn = false;
  auto stored =
      storeSpoolAs(ctx, files_.opt_.Origin, st_, *drv_, rel_, *spool_, size_, mtime, final, !versioned_, &kept, &standIn);
  if (!stored) {
    // The row follows what the storage holds.
    if (const auto* cut = base::As<ShortStore>(stored.error())) files_.writeRow(ctx, st_, rel_, cut->Landed.Size, mime);
    return base::Fail(stored.error());
  }
  versioned_ = true;
  // What the storage answered, never the write's own word in its stead.
  if (standIn) {
    landed_.reset();
  } else {
    landed_ = *stored;
  }
  files_.writeRow(ctx, st_, rel_, size_, mime);
  kept.Release();
  growth_.Stored(size_);
  dirty_ = false;
  mtimeSet_ = false;
  return base::Ok();
}

}  // namespace tavmo::callerfs
