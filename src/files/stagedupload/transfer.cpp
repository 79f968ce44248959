// The queued transfer of a committed upload: the staged bytes streamed to
// the storage, the catalogue settled from the storage's own figures, the
// write announced and the staging folder removed. Nothing staged is
// removed before the storage and the catalogue both hold the file.
#include <chrono>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "backends/storage/guards.h"
#include "backends/storage/landing.h"
#include "backends/throughput/throughput.h"
#include "base/defer.h"
#include "base/io.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "files/stagedupload/stagedupload.h"
#include "content/writehook/writehook.h"

namespace tavmo::stagedupload {

namespace {

// A window [start, start+size) of a seekable stream; every read seeks
// first, so a driver may rewind the window and send the part again.
class partSection final : public base::Reader, public base::Seeker {
 public:
  partSection(base::ReadSeekCloser& r, int64_t start, int64_t size) : r_(r), start_(start), size_(size) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pos_ >= size_ || n == 0) return size_t{0};
    TRY(r_.Seek(start_ + pos_, base::Whence::kStart));
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - pos_));
    size_t got = TRY(r_.Read(buf, want));
    if (got == 0) return base::Fail(base::kErrUnexpectedEOF);
    pos_ += static_cast<int64_t>(got);
    return got;
  }
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override {
    auto target = base::SeekTarget(offset, whence, pos_, size_);
    if (!target) return base::Fail(base::Wrap(target.error(), "partSection"));
    TRY(r_.Seek(start_ + *target, base::Whence::kStart));
    pos_ = *target;
    return *target;
  }

 private:
  base::ReadSeekCloser& r_;
  int64_t start_, size_;
  int64_t pos_ = 0;
};

base::Status streamMultipart(const base::Context& ctx, storage::PartUploader& up, std::string_view key,
                             base::ReadSeekCloser& r, int64_t size) {
  storage::PartPlan plan = storage::PlanParts(size);
  const int64_t part = plan.PartSize;
  const int count = std::max(1, plan.PartCount);
  auto init = up.InitMultipart(ctx, key, size, count);
  if (!init) return base::Fail(base::Wrap(init.error(), "init multipart"));
  std::vector<storage::PartCompletion> done;
  int64_t start = 0;
  for (int i = 1; i <= count; ++i) {
    int64_t length = std::min(size - start, part);
    partSection body(r, start, length);
    auto etag = up.UploadPart(ctx, key, init->UploadID, i, body, length);
    if (!etag) {
      (void)up.AbortMultipart(ctx, key, init->UploadID);
      return base::Fail(base::Wrapf(etag.error(), "upload part {}", i));
    }
    done.push_back({i, *etag});
    start += length;
  }
  if (auto st = up.CompleteMultipart(ctx, key, init->UploadID, done); !st) {
    (void)up.AbortMultipart(ctx, key, init->UploadID);
    return base::Fail(base::Wrap(st.error(), "complete multipart"));
  }
  return base::Ok();
}

// The whole stream under a hidden name beside key, then renamed over it,
// so that no reader ever sees half the file under its name; drivers that
// cannot rename get a direct write.
base::Status writeWhole(const base::Context& ctx, const storage::DriverPtr& d, std::string_view key,
                        std::string_view id, base::Reader& r, int64_t size) {
  if (storage::As<storage::Writer>(d) == nullptr) return base::Fail(storage::ErrUnsupported);
  storage::Landing landing(d, StorageRelDir(key));
  return landing.Put(ctx, key, r, size, id, true);
}

// Runs step, and again after 100 ms, 500 ms and 2 s while it fails.
base::Status retryBookkeeping(const base::Context& ctx, const std::function<base::Status()>& step) {
  static constexpr std::chrono::milliseconds kPauses[] = {std::chrono::milliseconds(100),
                                                          std::chrono::milliseconds(500), std::chrono::seconds(2)};
  base::Status st = step();
  for (auto pause : kPauses) {
    if (st) break;
    if (!base::Sleep(ctx, pause)) break;
    st = step();
  }
  return st;
}

}  // namespace

void Service::settled(const base::Context& ctx, const model::Node& node) {
  rows_.IndexNode(ctx, node);
  rows_.DispatchThumb(node);
}

base::Status Service::transfer(const base::Context& ctx, const model::StagedUpload& row) {
  auto drv = o_.Drivers ? o_.Drivers(row.StorageID) : base::Result<storage::DriverPtr>(base::Fail(storage::ErrUnavailable));
  if (!drv) return base::Fail(base::Wrap(drv.error(), "storage"));
  storage::Driver& d = **drv;
  auto opened = o_.Area->Open(row.ID);
  if (!opened) return base::Fail(opened.error());
  std::unique_ptr<staging::Reader> r = std::move(*opened);
  base::Defer closer{[&r] { (void)r->Close(); }};
  const std::string key(base::Trim(row.StorageKey, "/"));
  TRY(storage::EnsureFileTarget(ctx, &d, key));
  auto before = d.Stat(ctx, key);
  const bool replaced = before && before->Kind != storage::KindDir;
  const int64_t size = r->Size();

  auto started = std::chrono::steady_clock::now();
  base::Status wrote = writeBytes(ctx, *drv, row, key, *r, size);
  if (!wrote) {
    o_.Log.Warn("upload failed", {{"storage", row.StorageID},
                                  {"path", key},
                                  {"name", base::PathBase(key)},
                                  {"size", size},
                                  {"reason", wrote.error()}});
    return wrote;
  }
  throughput::Observe(row.StorageID, throughput::kWrite, size, std::chrono::steady_clock::now() - started);
  meter().AddStagingBytes(-size);

  // The bytes are on the storage: the bookkeeping runs to its end. The
  // row, its index entry and thumbnail, the file event and the folder's
  // announcement are the write path's, as every door's are.
  auto [dctx, cancel] = storage::DetachMutation(ctx);
  base::Defer cancelLater{[&] { cancel(); }};
  auto st = o_.Store->GetStorage(dctx, row.StorageID);
  if (!st) return base::Fail(base::Wrap(st.error(), "storage"));
  auto rows = TRY(markStored(dctx, row, *st, key, replaced));
  if (rows) rows_.AfterWriteRows(writehook::WithWriteMeta(dctx, {{"staged", true}}), *st, key, *rows);
  closeSession(dctx, row);
  (void)r->Close();
  if (auto st = o_.Area->Remove(row.ID); !st) {
    o_.Log.Warn("staged upload: staging cleanup", {{"id", row.ID}, {"err", st.error()}});
  }
  o_.Log.Info("staged upload stored", {{"id", row.ID}, {"path", key}, {"size", size}});
  return base::Ok();
}

base::Status Service::writeBytes(const base::Context& ctx, const storage::DriverPtr& d,
                                 const model::StagedUpload& row, const std::string& key, staging::Reader& r,
                                 int64_t size) {
  auto* local = storage::As<storage::LocalFileWriter>(d);
  std::optional<std::filesystem::path> data = local != nullptr && size > 0 ? o_.Area->DataFile(row.ID) : std::nullopt;
  if (data) {
    // A local storage takes the staged file itself where it can (one file
    // system), else copies it; either way the name appears only once the
    // bytes are all there.
    auto f = base::File::Open(*data);
    if (!f) return base::Fail(f.error());
    storage::LocalFileWriter::Options opt;
    opt.Replace = true;
    opt.Link = true;
    auto n = local->WriteFromLocal(ctx, key, **f, opt);
    (void)(*f)->Close();
    if (!n) return base::Fail(n.error());
    if (*n != size) return base::Fail(base::Errorf("wrote {} of {} bytes", *n, size));
    return base::Ok();
  }
  if (auto* parts = storage::As<storage::PartUploader>(d); parts != nullptr && size > 0) {
    return streamMultipart(ctx, *parts, key, r, size);
  }
  return writeWhole(ctx, d, key, row.ID, r, size);
}

base::Result<std::optional<writepath::WriteRowsResult>> Service::markStored(const base::Context& dctx,
                                                                            const model::StagedUpload& row,
                                                                            const model::Storage& st,
                                                                            const std::string& key, bool replaced) {
  std::optional<writepath::WriteRowsResult> out;
  if (!row.NodeID) return out;
  std::string mime = row.Mime;
  if (auto cur = o_.Store->GetNode(dctx, *row.NodeID); cur && !cur->Mime.empty()) mime = cur->Mime;
  writepath::WriteRowsResult rows;
  auto meta = retryBookkeeping(dctx, [&]() -> base::Status {
    rows = rows_.WriteRows(dctx, st, key, row.TotalSize, mime);
    if (!rows.OK) return base::Fail("the row was not written");
    return base::Ok();
  });
  if (!meta) {
    return base::Fail(base::Wrap(meta.error(),
                                 "the bytes are on the storage, but the file's row could not be updated (the "
                                 "upload stays retryable)"));
  }
  auto stored = retryBookkeeping(dctx, [&] {
    return o_.Store->SetNodeTransferState(dctx, *row.NodeID, kTransferStored);
  });
  if (!stored) {
    return base::Fail(base::Wrap(stored.error(),
                                 "the bytes are on the storage, but the file's row could not be marked stored (the "
                                 "upload stays retryable)"));
  }
  if (rows.Node) rows.Node->TransferState = std::string(kTransferStored);
  rows.Existed = replaced;
  out = std::move(rows);
  return out;
}

void Service::closeSession(const base::Context& dctx, const model::StagedUpload& row) {
  auto st = retryBookkeeping(dctx, [&] { return o_.Store->DeleteStagedUpload(dctx, row.ID); });
  if (st) return;
  o_.Log.Warn("staged upload: row cleanup", {{"id", row.ID}, {"err", st.error()}});
  auto demoted = retryBookkeeping(dctx, [&] {
    return o_.Store->UpdateStagedUploadState(dctx, row.ID, kStateFailed,
                                             "the file was stored; only this upload session could not be closed");
  });
  if (!demoted) {
    o_.Log.Warn("staged upload: row could not be demoted either", {{"id", row.ID}, {"err", demoted.error()}});
  }
}

base::Status Service::CommitUpload(const base::Context& ctx, std::string_view id) {
  auto row = o_.Store ? o_.Store->GetStagedUpload(ctx, id) : base::Result<model::StagedUpload>(base::Fail(db::ErrNotFound));
  if (!row) {
    o_.Log.Info("staged upload: commit for unknown id", {{"id", std::string(id)}});
    return base::Ok();
  }
  auto st = transfer(ctx, *row);
  if (st) {
    meter().Committed();
    meter().AddInFlight(-1);
    return st;
  }
  meter().Failed();
  auto [dctx, cancel] = storage::DetachMutation(ctx);
  (void)o_.Store->UpdateStagedUploadState(dctx, row->ID, kStateFailed, st.error().message());
  o_.Log.Warn("staged upload: transfer failed", {{"id", row->ID}, {"path", row->StorageKey}, {"err", st.error()}});
  if (row->NodeID) {
    if (auto marked = o_.Store->SetNodeTransferState(dctx, *row->NodeID, kTransferFailed); !marked) {
      o_.Log.Warn("staged upload: transfer_state failed-mark", {{"node", *row->NodeID}, {"err", marked.error()}});
    }
  }
  hooks().OnUploadFailed(dctx, row->StorageID, row->UserID, row->StorageKey, base::PathBase(row->StorageKey),
                         "manager", st.error().message(),
                         {nlohmann::json{{"staged", true}, {"upload_id", row->ID}}});
  cancel();
  return st;
}

}  // namespace tavmo::stagedupload
