#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "kit/tempfile/tempfile.h"
#include "protocols/sftpsrv/escaping.h"
#include "protocols/sftpsrv/internal.h"

namespace tavmo::sftpsrv {

namespace {

class reader final : public sftp::Handle {
 public:
  reader(fs& f, filebody::Source src, int64_t size, std::string path, std::string rel)
      : fs_(f), src_(std::move(src)), size_(size), path_(std::move(path)), rel_(std::move(rel)) {}

  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
    if (off >= size_) return size_t{0};
    if (!src_.CanRange()) return readViaSpill(buf, n, off);
    size_t got = 0;
    while (got < n && off + static_cast<int64_t>(got) < size_) {
      int64_t at = off + static_cast<int64_t>(got);
      auto b = block(at / kBlockSize);
      if (!b) {
        if (got == 0) return base::Fail(b.error());
        break;
      }
      size_t within = static_cast<size_t>(at % kBlockSize);
      // A block the storage delivered short ends the data here.
      if (within >= (*b)->size()) break;
      size_t k = std::min(n - got, (*b)->size() - within);
      std::memcpy(buf + got, (*b)->data() + within, k);
      got += k;
      if (within + k == (*b)->size() && static_cast<int64_t>((*b)->size()) < blockLength(at / kBlockSize)) break;
    }
    return got;
  }
  base::Status WriteAt(std::string_view, int64_t) override {
    return base::Fail(sftp::StatusError(sftp::kFailure, "the file is open for reading"));
  }
  base::Result<sftp::FileInfo> Stat() override { return fs_.Stat(path_); }
  base::Status Setstat(const sftp::Attrs& a) override { return fs_.Setstat(path_, a); }
  void TransferError(const base::Error&) override {}
  base::Status Close() override {
    std::lock_guard lock(mu_);
    blocks_.clear();
    order_.clear();
    if (seq_) {
      auto st = seq_->Close();
      seq_.reset();
      return st;
    }
    return base::Ok();
  }

 private:
  using blockPtr = std::shared_ptr<const std::string>;

  int64_t blockLength(int64_t index) const { return std::min(kBlockSize, size_ - index * kBlockSize); }

  base::Result<blockPtr> block(int64_t index) {
    {
      std::lock_guard lock(mu_);
      if (auto it = blocks_.find(index); it != blocks_.end()) return it->second;
    }
    int64_t len = blockLength(index);
    if (len < 1) return base::Fail(sftp::StatusError(sftp::kEOF));
    auto range = src_.ReadRange(fs_.ctx(), index * kBlockSize, len);
    if (!range) return base::Fail(mapStorageErr(range.error()));
    auto data = std::make_shared<std::string>(static_cast<size_t>(len), '\0');
    size_t filled = 0;
    base::Status failed = base::Ok();
    while (filled < data->size()) {
      auto n = (*range)->Read(data->data() + filled, data->size() - filled);
      if (!n) {
        failed = base::Fail(mapStorageErr(n.error()));
        break;
      }
      if (*n == 0) break;
      filled += *n;
    }
    (void)(*range)->Close();
    if (!failed) return base::Fail(failed.error());
    // Short data stays short: the missing tail is never made up.
    data->resize(filled);
    std::lock_guard lock(mu_);
    if (auto it = blocks_.find(index); it != blocks_.end()) return it->second;
    blocks_.emplace(index, data);
    order_.push_back(index);
    while (order_.size() > kBlocksHeld) {
      blocks_.erase(order_.front());
      order_.pop_front();
    }
    return blockPtr(data);
  }

  base::Result<size_t> readViaSpill(char* buf, size_t n, int64_t off) {
    std::lock_guard lock(mu_);
    if (!seq_) {
      auto& srv = *fs_.srv();
      if (size_ > srv.cfg.MaxSpool) {
        return base::Fail(sftp::StatusError(
            sftp::kFailure, fmt::format("sftp: {} is too large to serve from a backend without ranged reads", rel_)));
      }
      auto spill = TRY(tempfile::Unnamed(srv.cfg.SpoolDir, "tavmo-sftp-read-"));
      auto body = src_.Open(fs_.ctx());
      if (!body) return base::Fail(mapStorageErr(body.error()));
      auto copied = base::Copy(fs_.ctx(), *spill, **body);
      (void)(*body)->Close();
      if (!copied) return base::Fail(copied.error());
      seq_ = std::move(spill);
    }
    return seq_->ReadAt(buf, n, off);
  }

  fs& fs_;
  filebody::Source src_;
  int64_t size_;
  std::string path_;
  std::string rel_;
  std::mutex mu_;
  std::map<int64_t, blockPtr> blocks_;
  std::deque<int64_t> order_;
  std::unique_ptr<base::File> seq_;
};

class writer final : public sftp::Handle {
 public:
  writer(fs& f, callerfs::UploadPtr up, bool append) : fs_(f), up_(std::move(up)), append_(append) {}

  base::Result<size_t> ReadAt(char*, size_t, int64_t) override {
    return base::Fail(sftp::StatusError(sftp::kFailure, "the file is open for writing only"));
  }

  base::Status WriteAt(std::string_view data, int64_t off) override {
    auto st = append_ ? up_->Append(data) : up_->WriteAt(data, off);
    if (!st) return base::Fail(mapStorageErr(st.error()));
    return base::Ok();
  }

  base::Result<sftp::FileInfo> Stat() override {
    callerfs::Entry e = up_->Describe();
    sftp::FileInfo fi;
    fi.Name = e.Name;
    fi.Size = e.Size;
    fi.Mode = sftp::kModeRegular | 0600;
    fi.ModTime = e.Mtime;
    return fi;
  }

  base::Status Setstat(const sftp::Attrs& a) override {
    if (a.Has(sftp::kAttrSize)) {
      auto size = static_cast<int64_t>(std::min<uint64_t>(a.Size, static_cast<uint64_t>(INT64_MAX)));
      if (auto st = up_->Resize(size); !st) return base::Fail(mapStorageErr(st.error()));
    }
    // Applied once the file is stored, which would otherwise set it anew.
    if (a.Has(sftp::kAttrACModTime)) up_->SetMtime(base::FromUnixSeconds(a.MTime));
    return base::Ok();
  }

  void TransferError(const base::Error& err) override { up_.Broke(err); }

  base::Status Close() override {
    auto st = up_.Close();
    if (!st) {
      fs_.srv()->log.Info("sftp: upload not stored", {{"path", up_->Rel()}, {"err", st.error()}});
      return base::Fail(mapStorageErr(st.error()));
    }
    return base::Ok();
  }

 private:
  fs& fs_;
  callerfs::UploadHandle up_;
  bool append_;
};

}  // namespace

base::Result<std::unique_ptr<sftp::Handle>> fs::fileRead(const std::string& path) {
  auto r = files_.OpenRead(rawPath(path));
  if (!r) {
    if (callerfs::FaultOf(r.error()) == callerfs::Fault::kIsDir) return base::Fail(invalidArgument());
    return base::Fail(mapStorageErr(r.error()));
  }
  int64_t size = r->Object.Size;
  std::string rel = r->At.Rel;
  return std::unique_ptr<sftp::Handle>(std::make_unique<reader>(*this, std::move(r->Source), size, path, rel));
}

base::Result<std::unique_ptr<sftp::Handle>> fs::fileWrite(const std::string& path, uint32_t flags) {
  // The open flags mean what they say: no CREATE needs the file, CREATE
  // with EXCLUSIVE refuses it, no TRUNCATE keeps what it holds.
  callerfs::WriteMode m;
  m.Create = (flags & sftp::kOpenCreate) != 0;
  m.Exclusive = m.Create && (flags & sftp::kOpenExclusive) != 0;
  m.Keep = (flags & sftp::kOpenTruncate) ? 0 : callerfs::WriteMode::kKeepAll;
  auto up = files_.OpenWrite(rawPath(path), m);
  if (!up) {
    if (callerfs::FaultOf(up.error()) == callerfs::Fault::kIsDir) return base::Fail(invalidArgument());
    return base::Fail(mapStorageErr(up.error()));
  }
  return std::unique_ptr<sftp::Handle>(
      std::make_unique<writer>(*this, std::move(*up), (flags & sftp::kOpenAppend) != 0));
}

}  // namespace tavmo::sftpsrv
