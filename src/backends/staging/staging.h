// The upload staging area: uploads that arrive in numbered parts wait on
// the server's local disk until complete, then read back as one seekable
// stream.
//
// Each upload is a folder under the root holding manifest.json and its
// bytes: for parts of a fixed size one data file of the whole size, each
// part written at its offset (so a complete upload is already one file);
// for variable-part uploads one file per part, written to a temporary and
// renamed into place. Part bodies stream to disk and are hashed in one
// pass; a part is recorded in the manifest only once its bytes are synced,
// and a part sent again is forgotten before it is rewritten, so the
// manifest never names bytes that are not there. Writers of one part take
// turns; parts of one upload may arrive in parallel, and only the manifest
// update is serialised per upload. The manifest is written to a temporary
// and renamed into place, so a reader sees the old or the new one. Uploads
// reserve the bytes they declared while the free space is checked, so that
// uploads begun at the same time cannot together promise more disk than
// there is. An Area is safe for concurrent use; a Reader serves one
// consumer.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "kit/keylock/keylock.h"
#include "base/time.h"
#include "kit/tempfile/tempfile.h"

namespace tavmo::staging {

inline const base::Sentinel ErrUploadNotFound{"staging: upload not found"};
inline const base::Sentinel ErrInvalidUploadID{"staging: invalid upload id"};
inline const base::Sentinel ErrInvalidPart{"staging: invalid part"};
inline const base::Sentinel ErrShortPartBody{"staging: short part body"};
inline const base::Sentinel ErrUploadIncomplete{"staging: upload incomplete"};
inline const base::Sentinel ErrNotEnoughSpace{"staging: not enough free disk space"};
inline const base::Sentinel ErrTooManyParts{"staging: too many parts"};

inline const base::Sentinel ErrPartMissing{"staging: part not staged"};

inline constexpr int kMaxParts = 10000;

// "^[A-Za-z0-9][A-Za-z0-9_-]{7,63}$".
bool ValidID(std::string_view id);

struct Part {
  int N = 0;
  int64_t Size = 0;
  std::string MD5;  // 32 lower-case hex digits
};

struct Manifest {
  int Version = 1;
  std::string ID;
  int64_t TotalSize = 0;
  int64_t ChunkSize = 0;
  std::string Hash;
  bool Variable = false;
  std::vector<staging::Part> Parts;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  int64_t PartCount() const;
  int64_t ExpectedPartSize(int64_t n) const;
  std::optional<staging::Part> Part(int n) const;
  // Bytes readable from the start without a gap.
  int64_t Offset() const;
  int64_t Received() const;
  bool Complete() const;
  // MD5 of the parts' raw MD5s in order, "-", the part count; "" with no
  // parts or an undecodable digest.
  std::string CompositeETag() const;
};

// The manifest.json text and back.
std::string EncodeManifest(const Manifest& m);
base::Result<Manifest> DecodeManifest(std::string_view text);

// A seekable stream over a complete upload's parts.
class Reader final : public base::ReadSeekCloser {
 public:
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Result<int64_t> Seek(int64_t offset, base::Whence whence) override;
  base::Status Close() override;
  int64_t Size() const { return total_; }

 private:
  friend class Area;
  struct segment {
    std::filesystem::path path;
    int64_t start = 0;
    int64_t size = 0;
  };
  base::Status openSeg(size_t idx);

  std::vector<segment> segs_;
  int64_t total_ = 0;
  int64_t pos_ = 0;
  std::unique_ptr<base::File> cur_;
  size_t curIdx_ = 0;
};

class Area {
 public:
  // An empty root disables staging.
  explicit Area(std::filesystem::path root);

  bool Enabled() const { return !root_.empty(); }
  const std::filesystem::path& Root() const { return root_; }
  // The upload folder, or "" for an invalid id.
  std::filesystem::path Dir(std::string_view id) const;
  // Refuses when the root's file system has under 1.2 x size bytes free
  // beyond what reserved uploads are still to receive.
  base::Status EnsureFree(int64_t size);
  // EnsureFree, and on success holds size bytes for id (replacing what id
  // held) until Release or Remove; the hold shrinks as parts arrive. The
  // first call also reserves what uploads already on disk still miss.
  base::Status Reserve(std::string_view id, int64_t size);
  void Release(std::string_view id);
  // Bytes the reserved uploads are still to receive.
  int64_t Reserved();

  base::Result<staging::Manifest> Create(std::string_view id, int64_t total_size, int64_t chunk_size,
                                std::string_view hash);
  base::Result<staging::Manifest> CreateVariable(std::string_view id);
  base::Result<staging::Manifest> WritePart(std::string_view id, int n, base::Reader& body, int64_t size);
  base::Result<staging::Manifest> WriteVariablePart(std::string_view id, int n, base::Reader& body, int64_t max);
  base::Result<staging::Manifest> Manifest(std::string_view id) const;
  base::Result<std::unique_ptr<Reader>> Open(std::string_view id) const;
  // The one local file that holds a complete upload's bytes in order, for
  // an upload whose parts are kept that way (not variable-part uploads).
  std::optional<std::filesystem::path> DataFile(std::string_view id) const;
  // A stream over the named parts of an upload in the order given, each of
  // which must be staged (ErrPartMissing names the first that is not).
  base::Result<std::unique_ptr<Reader>> OpenParts(std::string_view id, const std::vector<int>& numbers) const;
  base::Status Remove(std::string_view id);
  base::Result<std::vector<std::string>> List() const;
  struct UsageFigures {
    int64_t Uploads = 0;
    int64_t Bytes = 0;
  };
  UsageFigures Usage() const;
  base::Result<base::Duration> Idle(std::string_view id, base::Time now) const;
  using KeepFunc = std::function<bool(const std::string& id)>;
  base::Result<std::vector<std::string>> Sweep(base::Duration max_idle, base::Time now, const KeepFunc& keep);

  // Free bytes for unprivileged users where path lies.
  std::function<base::Result<uint64_t>(const std::string& path)> FreeBytes;

 private:
  base::Status valid(std::string_view id) const;
  std::shared_ptr<std::mutex> lockFor(const std::string& id);
  void dropLock(const std::string& id);
  base::Status writeManifest(staging::Manifest& m) const;
  base::Result<staging::Manifest> create(staging::Manifest m);
  struct received {
    std::unique_ptr<base::File> file;
    std::filesystem::path temp;
    int64_t size = 0;
    std::string md5;
  };
  base::Result<received> receive(std::string_view id, int n, base::Reader& body, int64_t limit);
  base::Result<staging::Manifest> place(std::string_view id, int n, const received& got, bool variable);
  // A part written at its offset of the upload's data file.
  base::Result<staging::Manifest> writeRegion(std::string_view id, int n, base::Reader& body, int64_t offset,
                                              int64_t size);
  // Under resMu_.
  base::Status checkFree(int64_t size);
  void loadReservations();
  void noteReceived(const std::string& id, int64_t received);

  std::filesystem::path root_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;
  keylock::Map partLocks_;
  struct reservation {
    int64_t total = 0;
    int64_t received = 0;
  };
  std::mutex resMu_;
  bool resLoaded_ = false;
  std::map<std::string, reservation, std::less<>> reserved_;
};

}  // namespace tavmo::staging
