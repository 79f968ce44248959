// Writes (staged when large), folders and deletes of the core, and the
// catalogue upkeep every changing operation uses after the storage change.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>

#include "backends/storage/guards.h"
#include "base/head_reader.h"
#include "base/strings.h"
#include "content/filebody/filebody.h"
#include "content/quota/quota.h"
#include "content/writehook/writehook.h"
#include "files/callerfs/callerfs.h"
#include "files/callerfs/remove.h"
#include "files/stagedupload/stagedupload.h"
#include "kit/leafname/leafname.h"
#include "kit/syspath/syspath.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "httpapi/handlers/fm/upload_kit.h"
#include "httpapi/handlers/shares/linkpolicy.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/scopedops/internal.h"

namespace tavmo::handlers::scopedops {

namespace {

// A body of unknown length held to the account's quota and per-file limit
// as it arrives: at the first bytes, after every further kMeterStep and at
// its end, before the storage may name the file. A refusal sticks.
class meteredBody final : public base::Reader {
 public:
  static constexpr int64_t kMeterStep = 16 << 20;
  meteredBody(base::Reader& in, std::function<base::Status(int64_t)> check) : in_(in), check_(std::move(check)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (failed_) return base::Fail(*failed_);
    auto got = in_.Read(buf, n);
    if (!got) return got;
    if (*got == 0) {
      if (auto s = check_(total_); !s) return refuse(s.error());
      return got;
    }
    total_ += static_cast<int64_t>(*got);
    if (total_ >= next_) {
      next_ = total_ + kMeterStep;
      if (auto s = check_(total_); !s) return refuse(s.error());
    }
    return got;
  }
  int64_t total() const { return total_; }

 private:
  base::Result<size_t> refuse(const base::Error& err) {
    failed_ = err;
    return base::Fail(err);
  }
  base::Reader& in_;
  std::function<base::Status(int64_t)> check_;
  int64_t total_ = 0;
  int64_t next_ = 1;
  std::optional<base::Error> failed_;
};

}  // namespace

std::shared_ptr<AIOps::syncerBox> AIOps::syncer() const {
  auto box = std::make_shared<syncerBox>();
  box->sync = writepath::New(store_, index_, thumbs_, origin_);
  box->sync.Resolver = [r = resolver_](int64_t id) { return r(id); };
  box->sync.TrashService = callerfs::PutInTrash;
  return box;
}

void AIOps::cacheUpsertFile(const base::Context& ctx, const model::Storage& st, std::string_view rel, int64_t size,
                            std::string_view mime) const {
  if (syncer()->sync.Write(ctx, st, rel, size, mime)) return;
  model::Node n;
  n.StorageID = st.ID;
  n.Path = kit::NormalizeDBPath(rel);
  n.Name = base::PathBase(n.Path);
  n.Type = std::string(model::NodeTypeFile);
  n.Size = size;
  n.Mime = std::string(mime);
  writehook::Default().OnFileWritten(ctx, st.ID, &n, origin_, writehook::WriteKind::Created);
}

void AIOps::cacheUpsertDir(const base::Context& ctx, const model::Storage& st, std::string_view rel) const {
  syncer()->sync.Mkdir(ctx, st, rel);
}

void AIOps::dropCacheRow(const base::Context& ctx, const model::Storage& st, std::string_view rel) const {
  (void)syncer()->sync.DeleteRows(ctx, st, rel);
}

base::Result<AIEntry> AIOps::Write(const base::Context& ctx, std::string_view path, std::string_view data) const {
  base::StringReader r{std::string(data)};
  return WriteStreamOn(ctx, 0, path, r, static_cast<int64_t>(data.size()));
}

base::Result<AIEntry> AIOps::WriteStream(const base::Context& ctx, std::string_view path, base::Reader& body,
                                         int64_t size) const {
  return WriteStreamOn(ctx, 0, path, body, size);
}

base::Result<AIEntry> AIOps::WriteStreamOn(const base::Context& ctx, int64_t storage_id, std::string_view path,
                                           base::Reader& body, int64_t size) const {
  auto [st, rel] = TRY(resolveStorage(ctx, path));
  if (storage_id != 0 && storage_id != st.ID) return base::Fail(kErrWrongTicketStorage);
  if (rel.empty()) return base::Fail(deniedErr("path required", kErrBadRequest));
  if (st.ReadOnly) return base::Fail(storage::ErrReadOnly);
  TRY(gate(ctx, &st, {aiPlainWrite(rel)}));
  std::string need = writeNeed(ctx, st, rel);
  TRY(can(ctx, st, rel, need));
  TRY(newLeafErr(need, rel));
  TRY(checkE2E(ctx, st, rel));
  TRY(plaintextRefusal(ctx, st, AIParent(rel)));
  int64_t stored = shares::CatalogedFileSize(ctx, store_.get(), st.ID, rel);
  TRY(kit::CheckWriteQuota(ctx, quota_.get(), size, stored));
  // A body of unknown length is checked as it arrives.
  std::optional<meteredBody> metered;
  if (size < 0) {
    metered.emplace(body, [&](int64_t bytes) { return kit::CheckWriteQuota(ctx, quota_.get(), bytes, stored); });
  }
  base::Reader& source = metered ? static_cast<base::Reader&>(*metered) : body;
  std::string name = base::PathBase(rel);
  if (name.empty() || name == "." || name == "/") return base::Fail(deniedErr("bad filename", kErrBadRequest));
  storage::DriverPtr drv = TRY(resolver_(st.ID));
  auto* writer = storage::As<storage::Writer>(drv);
  if (writer == nullptr) return base::Fail(storage::ErrUnsupported);
  TRY(storage::EnsureFileTarget(ctx, drv.get(), rel));

  e2eRoots roots(*this);
  auto finish = [&](AIEntry e) {
    roots.apply(ctx, st, e);
    return e;
  };
  if (staged_ && staged_->ShouldStage(size)) {
    const model::User* u = auth::UserFrom(ctx);
    auto node = staged_->IngestStream(ctx, st.ID, rel, source, size, u ? u->ID : 0, "");
    if (node) {
      AIEntry e = entryOf(st, rel, false);
      e.size = size;
      e.mime = node->Mime;
      e.last_modified = aiMillis(base::Now());
      return finish(std::move(e));
    }
    if (!base::Is(node.error(), stagedupload::ErrIngestUnavailable)) return base::Fail(node.error());
  }

  std::string head(512, '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto n = source.Read(head.data() + got, head.size() - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  head.resize(got);
  std::string mime = head.empty() ? std::string() : fm::SniffUploadMime(head, name);
  base::Reader* content = &source;
  std::optional<base::HeadThenRest> joined;
  auto* seeker = metered ? nullptr : dynamic_cast<base::Seeker*>(&body);
  if (head.empty() || seeker == nullptr || !seeker->Seek(0, base::Whence::kStart)) {
    joined.emplace(head, source);
    content = &*joined;
  }
  auto kept = fm::GuardOverwrite(ctx, st.ID, rel);
  if (!kept) {
    return base::Fail(base::Wrap(kept.error(), kErrNothingPreserved.message()).WithSentinel(kErrNothingPreserved));
  }
  TRY(writer->Write(ctx, rel, *content, size));
  if (metered) size = metered->total();
  cacheUpsertFile(ctx, st, rel, size, mime);
  kept->Release();
  AIEntry e = entryOf(st, rel, false);
  e.size = size;
  e.mime = mime;
  e.last_modified = aiMillis(base::Now());
  return finish(std::move(e));
}

base::Result<AIEntry> AIOps::Mkdir(const base::Context& ctx, std::string_view path) const {
  auto [st, rel] = TRY(resolveStorage(ctx, path));
  if (rel.empty()) return base::Fail(deniedErr("path required", kErrBadRequest));
  if (st.ReadOnly) return base::Fail(storage::ErrReadOnly);
  TRY(gate(ctx, &st, {aiPlainWrite(rel)}));
  TRY(can(ctx, st, rel, "files.create"));
  TRY(can(ctx, st, AIParent(rel), "files.create"));
  TRY(leafname::Check(base::PathBase(rel)));
  storage::DriverPtr drv = TRY(resolver_(st.ID));
  auto* mk = storage::As<storage::Mkdirer>(drv);
  if (mk == nullptr) return base::Fail(storage::ErrUnsupported);
  TRY(storage::EnsureDirTarget(ctx, drv.get(), rel));
  TRY(mk->Mkdir(ctx, rel));
  cacheUpsertDir(ctx, st, rel);
  AIEntry e = entryOf(st, rel, true);
  e2eRoots roots(*this);
  roots.apply(ctx, st, e);
  return e;
}

base::Status AIOps::Delete(const base::Context& ctx, std::string_view path) const {
  auto [st, rel] = TRY(resolveStorage(ctx, path));
  if (rel.empty()) return base::Fail(deniedErr("path required", kErrBadRequest));
  if (st.ReadOnly) return base::Fail(storage::ErrReadOnly);
  TRY(gate(ctx, &st, {aiPlainWrite(rel)}));
  TRY(can(ctx, st, rel, "files.delete"));
  storage::DriverPtr drv = TRY(resolver_(st.ID));
  // The file layer's one removal: into the trash, or for good where the
  // storage keeps none and the caller may purge.
  callerfs::Removal removal;
  removal.MayPurge = static_cast<bool>(can(ctx, st, rel, "files.purge"));
  auto box = syncer();
  auto out = callerfs::Discard(ctx, box->sync, st, *drv, rel, removal);
  if (!out) {
    if (base::Is(out.error(), callerfs::ErrNoTrash)) {
      return base::Fail(deniedErr(
          "access denied: this storage keeps no trash, and deleting for good needs the files.purge permission",
          kErrAccessDenied));
    }
    return base::Fail(out.error());
  }
  return base::Ok();
}

}  // namespace tavmo::handlers::scopedops
