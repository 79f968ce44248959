// Begin, chunks, status figures and abort of chunked uploads, and the
// rows left "committing" by a commit that never reached the queue.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "files/stagedupload/stagedupload.h"
#include "lib/crypto/random.h"

namespace tavmo::stagedupload {

namespace {

base::Error badRequest(std::string text) { return base::Error(std::move(text)).WithSentinel(ErrBadRequest); }
base::Error conflict(std::string text) { return base::Error(std::move(text)).WithSentinel(ErrConflict); }

// A decimal int64, the whole (trimmed) text.
std::optional<int64_t> decimal(std::string_view s) {
  s = base::TrimSpace(s);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool hexDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

}  // namespace

base::Result<ChunkRange> ParseChunkRange(std::string_view header, const staging::Manifest& m) {
  if (header.empty()) {
    if (m.ChunkSize >= m.TotalSize) return ChunkRange{0, m.TotalSize};
    return base::Fail(badRequest("Content-Range required"));
  }
  std::string_view h = base::TrimSpace(header);
  if (!h.starts_with("bytes ")) return base::Fail(badRequest("Content-Range must use the `bytes` unit"));
  std::string_view rest = base::TrimSpace(h.substr(6));
  auto slash = rest.find('/');
  auto dash = slash == std::string_view::npos ? slash : rest.substr(0, slash).find('-');
  if (slash == std::string_view::npos || dash == std::string_view::npos) {
    return base::Fail(badRequest("Content-Range must be `bytes A-B/total`"));
  }
  auto first = decimal(rest.substr(0, dash));
  if (!first || *first < 0) return base::Fail(badRequest("bad Content-Range start"));
  auto last = decimal(rest.substr(dash + 1, slash - dash - 1));
  if (!last || *last < *first) return base::Fail(badRequest("bad Content-Range end"));
  std::string_view total = base::TrimSpace(rest.substr(slash + 1));
  if (total != "*") {
    auto t = decimal(total);
    if (!t) return base::Fail(badRequest("bad Content-Range total"));
    if (*t != m.TotalSize) {
      return base::Fail(badRequest(
          fmt::format("Content-Range total {} does not match the declared size {}", *t, m.TotalSize)));
    }
  }
  if (*last >= m.TotalSize) {
    return base::Fail(
        badRequest(fmt::format("Content-Range end {} is past the declared size {}", *last, m.TotalSize)));
  }
  return ChunkRange{*first, *last - *first + 1};
}

base::Result<DeclaredHash> ParseDeclaredHash(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  std::string algo = "sha256";
  std::string_view digest = t;
  if (auto colon = t.find(':'); colon != std::string_view::npos) {
    algo = std::string(t.substr(0, colon));
    digest = t.substr(colon + 1);
  }
  std::string d = base::ToLower(base::TrimSpace(digest));
  if (!hexDigits(d)) return base::Fail(badRequest("hash must be hex"));
  std::string lower = base::ToLower(algo);
  if (lower != "md5" && lower != "sha256") {
    return base::Fail(badRequest(fmt::format("unsupported hash algorithm {} (sha256, md5)", base::Quote(algo))));
  }
  return DeclaredHash{lower, d};
}

std::string StorageRelDir(std::string_view path) {
  std::string n = writepath::NormalizePath(path);
  auto slash = n.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  return n.substr(1, slash - 1);
}

Service::Service(Options o) : o_(std::move(o)) {
  chunk_ = o_.ChunkSize > 0 ? o_.ChunkSize : kDefaultChunkSize;
  ttl_ = o_.TTL > base::Duration::zero() ? o_.TTL : kDefaultTTL;
  rows_ = writepath::New(o_.Store, o_.Catalogue.Index, o_.Catalogue.Thumbs, "manager");
  rows_.Hooks = o_.Hooks;
  rows_.Log = o_.Log;
  rows_.Resolver = o_.Drivers;
}

bool Service::Enabled() const { return o_.Area && o_.Area->Enabled() && o_.Drivers != nullptr; }

bool Service::IngestReady() const { return Enabled() && o_.Store && o_.Ops; }

writehook::Hooks& Service::hooks() const { return o_.Hooks ? *o_.Hooks : writehook::Default(); }

Meter& Service::meter() const {
  static Meter none;
  return o_.Meter ? *o_.Meter : none;
}

int64_t Service::EffectiveChunk(int64_t requested, int64_t size) const {
  int64_t chunk = std::clamp(requested > 0 ? requested : chunk_, kMinChunkSize, kMaxChunkSize);
  // Rounded-up divisions that cannot overflow, whatever size a caller declares.
  auto parts = [](int64_t n, int64_t per) { return n / per + (n % per != 0 ? 1 : 0); };
  if (size > 0 && parts(size, chunk) > kMaxParts) chunk = parts(size, kMaxParts);
  return chunk;
}

base::Status Service::quotaFor(const base::Context& ctx, int64_t owner, int64_t size, int64_t replaced) {
  if (!o_.Quota || owner <= 0) return base::Ok();
  auto pending = o_.Store->SumOpenStagedUploadBytes(ctx, owner);
  if (!pending) return base::Fail(base::Wrap(pending.error(), "quota"));
  return o_.Quota->CheckFile(ctx, owner, size, size + *pending - replaced);
}

base::Result<int64_t> Service::PlanChunk(const BeginInput& in) const {
  if (in.Size < 0) return base::Fail(badRequest("bad size"));
  if (!in.Hash.empty()) TRY(ParseDeclaredHash(in.Hash));
  int64_t chunk = EffectiveChunk(in.Chunk, in.Size);
  // A chunk request carries at most kMaxChunkSize bytes, so an upload
  // that needs bigger chunks could never be completed.
  if (chunk > kMaxChunkSize) {
    return base::Fail(badRequest(
        fmt::format("a staged upload holds at most {} bytes ({} chunks of {} bytes); {} bytes were declared",
                    kMaxParts * kMaxChunkSize, kMaxParts, kMaxChunkSize, in.Size)));
  }
  return chunk;
}

base::Result<model::StagedUpload> Service::Begin(const base::Context& ctx, const BeginInput& in) {
  if (!Enabled() || !o_.Store) {
    return base::Fail(base::Error("staged uploads are not configured").WithSentinel(ErrUnavailable));
  }
  int64_t chunk = TRY(PlanChunk(in));
  if (o_.Quota && in.UserID > 0 && in.Size > 0) {
    auto pending = o_.Store->SumOpenStagedUploadBytes(ctx, in.UserID);
    if (!pending) return base::Fail(base::Wrap(pending.error(), "quota"));
    if (auto st = o_.Quota->CheckFile(ctx, in.UserID, in.Size, *pending + in.Size); !st) {
      if (base::Is(st.error(), quota::kErrExceeded)) {
        meter().GuardRefused("quota");
        o_.Log.Info("staged upload refused: quota", {{"user", in.UserID}, {"size", in.Size}, {"pending", *pending}});
      }
      return base::Fail(st.error());
    }
  }
  std::string id = TRY(crypto::NewUUID());
  if (auto st = o_.Area->Reserve(id, in.Size); !st) {
    if (base::Is(st.error(), staging::ErrNotEnoughSpace)) {
      meter().GuardRefused("disk");
      o_.Log.Warn("staged upload refused: staging disk",
                  {{"path", in.Path}, {"size", in.Size}, {"err", st.error()}});
    }
    return base::Fail(st.error());
  }
  if (auto m = o_.Area->Create(id, in.Size, chunk, in.Hash); !m) {
    o_.Area->Release(id);
    return base::Fail(m.error());
  }
  base::Time now = base::Now();
  model::StagedUpload row;
  row.ID = id;
  row.StorageID = in.StorageID;
  row.StorageKey = in.Path;
  row.UserID = in.UserID;
  row.TotalSize = in.Size;
  row.ChunkSize = chunk;
  row.Mime = in.Mime;
  row.Hash = in.Hash;
  row.State = std::string(kStateStaging);
  row.CreatedAt = row.UpdatedAt = now;
  row.ExpiresAt = now + ttl_;
  if (auto st = o_.Store->CreateStagedUpload(ctx, row); !st) {
    (void)o_.Area->Remove(id);
    return base::Fail(base::Wrap(st.error(), "persist staged upload"));
  }
  meter().Begun();
  meter().AddInFlight(1);
  o_.Log.Info("staged upload begin", {{"id", id},
                                      {"storage", in.StorageID},
                                      {"path", in.Path},
                                      {"size", in.Size},
                                      {"chunk", chunk}});
  return row;
}

base::Result<model::StagedUpload> Service::Owned(const base::Context& ctx, std::string_view id, int64_t user) {
  if (!staging::ValidID(id) || !o_.Store) return base::Fail(ErrNotFound);
  auto row = o_.Store->GetStagedUpload(ctx, id);
  if (!row) {
    if (db::IsNotFound(row.error())) return base::Fail(ErrNotFound);
    return base::Fail(row.error());
  }
  if (row->UserID != user || user <= 0) return base::Fail(ErrNotFound);
  if (row->State == kStateCommitting && !opLive(ctx, *row)) return failStranded(ctx, std::move(*row));
  return row;
}

base::Result<staging::Manifest> Service::Manifest(std::string_view id) const {
  if (!o_.Area) return base::Fail(staging::ErrUploadNotFound);
  return o_.Area->Manifest(id);
}

base::Result<staging::Manifest> Service::Put(const base::Context& ctx, const model::StagedUpload& row,
                                             std::string_view content_range, int64_t content_length,
                                             base::Reader& body) {
  if (row.State != kStateStaging) {
    return base::Fail(conflict("upload is " + row.State + "; no more chunks accepted"));
  }
  staging::Manifest m = TRY(o_.Area->Manifest(row.ID));
  if (m.TotalSize == 0) return m;
  ChunkRange rg = TRY(ParseChunkRange(content_range, m));
  if (rg.Length > kMaxChunkSize) return base::Fail(base::Error("chunk too large").WithSentinel(ErrChunkTooLarge));
  if (rg.Start % m.ChunkSize != 0) {
    return base::Fail(
        badRequest(fmt::format("chunk must start on a {} byte boundary, got {}", m.ChunkSize, rg.Start)));
  }
  if (content_length > rg.Length) {
    return base::Fail(badRequest(fmt::format("the body of {} bytes is longer than the Content-Range's {} bytes",
                                             content_length, rg.Length)));
  }
  int n = static_cast<int>(rg.Start / m.ChunkSize + 1);
  bool held = m.Part(n).has_value();
  staging::Manifest after = TRY(o_.Area->WritePart(row.ID, n, body, rg.Length));
  if (held) {
    meter().ChunkRetried();
  } else {
    meter().AddStagingBytes(rg.Length);
  }
  meter().BytesStaged(rg.Length);
  auto [dctx, cancel] = storage::DetachMutation(ctx);
  if (auto st = o_.Store->UpdateStagedUploadProgress(dctx, row.ID, after.Offset()); !st) {
    o_.Log.Warn("staged upload: progress write", {{"id", row.ID}, {"err", st.error()}});
  }
  cancel();
  return after;
}

base::Status Service::Abort(const base::Context& ctx, const model::StagedUpload& row) {
  if (row.State == kStateCommitting) return base::Fail(conflict("transfer in progress; cannot abort"));
  if (auto st = o_.Area->Remove(row.ID); !st) {
    o_.Log.Warn("staged upload: remove staging", {{"id", row.ID}, {"err", st.error()}});
  }
  TRY(o_.Store->DeleteStagedUpload(ctx, row.ID));
  meter().Aborted();
  meter().AddInFlight(-1);
  meter().AddStagingBytes(-row.ReceivedBytes);
  o_.Log.Info("staged upload abort", {{"id", row.ID}, {"path", row.StorageKey}});
  return base::Ok();
}

// ---- commits between "committing" and their operation ----

void Service::holdCommit(const std::string& id) {
  std::lock_guard lk(commitsMu_);
  commits_.insert(id);
}

void Service::dropCommit(const std::string& id) {
  std::lock_guard lk(commitsMu_);
  if (auto it = commits_.find(id); it != commits_.end()) commits_.erase(it);
}

bool Service::committingHere(const std::string& id) {
  std::lock_guard lk(commitsMu_);
  return commits_.contains(id);
}

bool Service::opLive(const base::Context& ctx, const model::StagedUpload& row) {
  if (committingHere(row.ID)) return true;
  if (!row.OpID || *row.OpID <= 0 || !o_.Ops) return false;
  auto op = o_.Ops->Get(ctx, *row.OpID);
  if (!op) return !db::IsNotFound(op.error());  // unsure: leave it be
  return op->Status == ops::StatusPending || op->Status == ops::StatusRunning ||
         op->Status == ops::StatusCancelling;
}

model::StagedUpload Service::failStranded(const base::Context& ctx, model::StagedUpload row) {
  std::string why =
      row.OpID && *row.OpID > 0
          ? fmt::format("the transfer of this upload ended without storing it (operation {}); commit it again",
                        *row.OpID)
          : std::string("the server stopped before this upload's transfer was queued; commit it again");
  auto [dctx, cancel] = storage::DetachMutation(ctx);
  if (auto st = o_.Store->UpdateStagedUploadState(dctx, row.ID, kStateFailed, why); !st) {
    o_.Log.Warn("staged upload: stranded row not marked failed", {{"id", row.ID}, {"err", st.error()}});
  } else {
    row.State = std::string(kStateFailed);
    row.Error = why;
    o_.Log.Warn("staged upload: left committing without a live operation; marked failed",
                {{"id", row.ID}, {"op", row.OpID.value_or(0)}, {"path", row.StorageKey}});
  }
  if (row.NodeID) {
    if (auto st = o_.Store->SetNodeTransferState(dctx, *row.NodeID, kTransferFailed); !st) {
      o_.Log.Warn("staged upload: transfer_state failed-mark", {{"node", *row.NodeID}, {"err", st.error()}});
    }
  }
  cancel();
  return row;
}

int64_t Service::SettleStranded(const base::Context& ctx) {
  if (!o_.Store) return 0;
  auto rows = o_.Store->ListStagedUploads(ctx, kStateCommitting, 1000);
  if (!rows) {
    o_.Log.Warn("staged upload: list committing", {{"err", rows.error()}});
    return 0;
  }
  int64_t n = 0;
  for (auto& row : *rows) {
    if (opLive(ctx, row)) continue;
    if (failStranded(ctx, row).State == kStateFailed) ++n;
  }
  return n;
}

}  // namespace tavmo::stagedupload
