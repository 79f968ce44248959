// A server for the engine's tests: a storage "Srv" kept in a folder, so
// that it outlives a process killed in the middle of a pass. It answers as
// the real server does where the engine relies on it: a listing of a
// missing folder wraps ErrRemoteFolderNotFound, an upload whose expected
// signature no longer matches is refused with ErrChangedOnServer and
// changes nothing, a deletion moves the item to a trash folder.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/io.h"
#include "cmd/filesync/errors.h"
#include "cmd/filesync/remote.h"

namespace tavmo::filesync::testfiles {

class DirRemote : public RemoteFS {
 public:
  // root holds the storage's files; trash() the removed ones.
  explicit DirRemote(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_ / "files");
    std::filesystem::create_directories(trash());
  }
  std::filesystem::path files() const { return root_ / "files"; }
  std::filesystem::path trash() const { return root_ / "trash"; }

  // Knobs for tests.
  std::chrono::milliseconds chunkDelay{0};  // between 256 KiB pieces of a download
  int64_t stallAfter = 0;                    // a download past this many bytes waits for its end (0: never)
  std::function<void(const std::string&)> onUpload;
  std::atomic<int> downloadsInFlight{0}, mostDownloads{0};

  // The folders listed since the last call, in order.
  std::vector<std::string> takeListed() {
    std::lock_guard lock(mu_);
    return std::exchange(listed_, {});
  }

  base::Result<Listing> List(const base::Context& ctx, const std::string& remote) override {
    {
      std::lock_guard lock(mu_);
      listed_.push_back(remote);
    }
    std::filesystem::path p = pathOf(remote);
    std::error_code ec;
    if (!std::filesystem::is_directory(p, ec)) {
      return base::Fail(base::Errorf("{}: HTTP 404: no such folder {}", ErrRemoteFolderNotFound.message(), remote)
                            .WithSentinel(ErrRemoteFolderNotFound));
    }
    Listing out;
    for (const auto& e : std::filesystem::directory_iterator(p, ec)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) != 0) continue;
      ListedFile f;
      f.Basename = e.path().filename().string();
      f.IsDir = S_ISDIR(st.st_mode);
      f.Size = f.IsDir ? 0 : static_cast<int64_t>(st.st_size);
      f.LastModified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      out.Files.push_back(f);
    }
    return out;
  }

  base::Result<int64_t> Download(const base::Context& ctx, const std::string& remote, int64_t size,
                                 base::Writer& w) override {
    int now = ++downloadsInFlight;
    for (int m = mostDownloads.load(); now > m && !mostDownloads.compare_exchange_weak(m, now);) {
    }
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{downloadsInFlight};
    auto f = base::File::Open(pathOf(remote));
    if (!f) return base::Fail(base::Errorf("HTTP 404: {}", f.error().message()));
    std::string buf(256 * 1024, '\0');
    int64_t total = 0;
    for (;;) {
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      size_t n = TRY((*f)->Read(buf.data(), buf.size()));
      if (n == 0) break;
      TRY(w.Write(std::string_view(buf.data(), n)));
      total += static_cast<int64_t>(n);
      if (chunkDelay.count() > 0) std::this_thread::sleep_for(chunkDelay);
      while (stallAfter > 0 && total >= stallAfter && !ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return total;
  }

  base::Status Mkdir(const base::Context& ctx, const std::string& remote) override {
    std::filesystem::path p = pathOf(remote);
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(base::ErrnoError("mkdir", p.string(), errno));
    return base::Ok();
  }

  base::Status Remove(const base::Context& ctx, const std::string& remote) override {
    std::filesystem::path p = pathOf(remote);
    std::lock_guard lock(mu_);
    std::filesystem::path to = trash() / fmt::format("{}-{}-{}", ::getpid(), ++trashed_, p.filename().string());
    if (::rename(p.c_str(), to.c_str()) != 0) return base::Fail(base::ErrnoError("remove", remote, errno));
    return base::Ok();
  }

  base::Result<std::optional<ListedFile>> Upload(const base::Context& ctx, const std::string& local,
                                                 const std::string& remote, const std::string& expected) override {
    if (onUpload) onUpload(remote);
    std::filesystem::path p = pathOf(remote);
    std::lock_guard lock(mu_);
    struct stat st {};
    bool there = ::lstat(p.c_str(), &st) == 0;
    std::string now = there ? fmt::format("{}:{}", st.st_size,
                                          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000)
                            : "none";
    if (now != expected) {
      return base::Fail(base::Errorf("{} (HTTP 412: the file changed on the server since it was listed)",
                                     ErrChangedOnServer.message())
                            .WithSentinel(ErrChangedOnServer));
    }
    auto data = TRY(base::ReadFile(local));
    if (there) {
      std::filesystem::path version = trash() / fmt::format("{}-{}-version-{}", ::getpid(), ++trashed_, p.filename().string());
      std::error_code ec;
      std::filesystem::copy_file(p, version, ec);
    }
    TRY(base::WriteFileAtomic(p, data));
    ::lstat(p.c_str(), &st);
    return std::optional<ListedFile>(ListedFile{p.filename().string(), false, static_cast<int64_t>(st.st_size),
                                                static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000});
  }

  std::filesystem::path pathOf(const std::string& remote) const {
    std::string rel = remote.substr(remote.find("://") + 3);
    while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
    return rel.empty() ? files() : files() / rel;
  }

 private:
  std::filesystem::path root_;
  std::mutex mu_;
  int trashed_ = 0;
  std::vector<std::string> listed_;
};

}  // namespace tavmo::filesync::testfiles
