// A session's sealed blobs: files under BlobDir/<sid>/, streamed through a
// ".put-*" temporary, and a row once the file is complete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/coedit/coedit.h"
#include "lib/crypto/hash.h"

namespace tavmo::coedit {
namespace {

constexpr std::string_view kBaseBlob = "base";
constexpr size_t kBlobChunk = 64 * 1024;

std::string blobFileName(std::string_view name, std::string_view sha_hex) {
  return base::HexEncode(name) + "-" + std::string(sha_hex);
}

// Makes dir and any missing parent with mode 0700.
base::Status makePrivateDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return base::Ok();
  if (dir.has_parent_path() && dir.parent_path() != dir) TRY(makePrivateDirs(dir.parent_path()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(base::ErrnoError("mkdir", dir.string(), errno));
  return base::Ok();
}

// The temporary file of one upload: removed on every way out unless kept.
struct blobTemp {
  std::string path;
  bool keep = false;
  ~blobTemp() {
    if (!keep && !path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

std::string Relay::SessionDir(std::string_view sid) const {
  if (opt_.BlobDir.empty() || !ValidSID(sid)) return {};
  return (std::filesystem::path(opt_.BlobDir) / std::string(sid)).string();
}

void Relay::dropBlobs(std::string_view sid) {
  std::string dir = SessionDir(sid);
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

base::Result<int64_t> Relay::PutBlob(const base::Context& ctx, std::string_view sid, std::string_view client,
                                     std::string_view name, base::Reader& body) {
  if (!ValidBlobName(name)) return base::Fail(kErrBlobName);
  const std::string dir = SessionDir(sid);
  if (dir.empty()) return base::Fail(kErrNoBlob);
  model::CoEditMember m = TRY(GetMember(ctx, sid, client));
  model::CoEditSession s = TRY(Session(ctx, sid));
  const bool is_base = name == kBaseBlob;
  if (is_base && s.HasBase) return base::Fail(kErrBlobExists);
  if (!is_base && !m.CanEdit) return base::Fail(kErrReadOnly);
  const int64_t room = opt_.MaxBlobBytes - s.BlobBytes;
  if (room < 1) return base::Fail(kErrTooLarge);

  TRY(makePrivateDirs(dir));
  blobTemp temp;
  temp.path = dir + "/.put-XXXXXX";
  int fd = ::mkstemp(temp.path.data());
  if (fd < 0) {
    int err = errno;
    temp.path.clear();
    return base::Fail(base::ErrnoError("create", dir, err));
  }
  auto file = base::File::FromFD(fd, temp.path);
  crypto::Hasher sum = crypto::Hasher::Sha256();
  int64_t size = 0;
  std::string buf(kBlobChunk, '\0');
  base::Status copied = base::Ok();
  while (size <= room) {
    if (auto st = ctx.Err(); !st) {
      copied = st;
      break;
    }
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), room + 1 - size));
    auto n = body.Read(buf.data(), want);
    if (!n) {
      copied = base::Fail(n.error());
      break;
    }
    if (*n == 0) break;
    std::string_view piece(buf.data(), *n);
    if (auto st = file->Write(piece); !st) {
      copied = st;
      break;
    }
    (void)sum.Write(piece);
    size += static_cast<int64_t>(*n);
  }
  auto closed = file->Close();
  if (!copied) return base::Fail(copied.error());
  if (!closed) return base::Fail(closed.error());
  if (size > room) return base::Fail(kErrTooLarge);
  if (size == 0) return base::Fail(kErrPayload);

  const std::string digest = base::HexEncode(sum.Sum());
  const std::string final_path = dir + "/" + blobFileName(name, digest);
  if (::rename(temp.path.c_str(), final_path.c_str()) != 0) {
    return base::Fail(base::ErrnoError("rename", final_path, errno));
  }
  temp.keep = true;

  auto recorded = change(ctx, sid, [&](const base::Context& tx, model::CoEditSession& cur, Then&) -> base::Result<bool> {
    if (cur.BlobBytes + size > opt_.MaxBlobBytes) return base::Fail(kErrTooLarge);
    model::CoEditBlob row;
    row.SID = cur.SID;
    row.Name = std::string(name);
    row.Size = size;
    row.SHA256 = digest;
    row.CreatedMs = nowMs();
    bool inserted = TRY(store_->InsertCoEditBlob(tx, row));
    if (!inserted) return base::Fail(kErrBlobExists);
    cur.BlobBytes += size;
    if (is_base) cur.HasBase = true;
    cur.ActiveMs = row.CreatedMs;
    return true;
  });
  if (!recorded) {
    // A file whose digest matches a stored row of this name is that row's
    // file and stays; any other goes.
    auto row = store_->GetCoEditBlob(ctx, sid, name);
    if (!row || !*row || (*row)->SHA256 != digest) ::unlink(final_path.c_str());
    return base::Fail(recorded.error());
  }
  return size;
}

base::Result<Relay::OpenBlob> Relay::Blob(const base::Context& ctx, std::string_view sid, std::string_view client,
                                          std::string_view name) {
  if (!ValidBlobName(name)) return base::Fail(kErrBlobName);
  const std::string dir = SessionDir(sid);
  if (dir.empty()) return base::Fail(kErrNoBlob);
  TRY(GetMember(ctx, sid, client));
  auto row = TRY(store_->GetCoEditBlob(ctx, sid, name));
  if (!row) return base::Fail(kErrNoBlob);
  const std::string path = dir + "/" + blobFileName(name, row->SHA256);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return base::Fail(kErrNoBlob);
    return base::Fail(base::ErrnoError("open", path, errno));
  }
  OpenBlob out;
  out.File = base::File::FromFD(fd, path);
  out.Size = row->Size;
  return out;
}

}  // namespace tavmo::coedit
