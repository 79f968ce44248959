// The local storage driver beside its plain references: reading a 1 GiB
// file through the driver against `cat file > /dev/null`, and listing a
// folder of 100,000 files (with media-type sniffing) against a plain
// readdir + fstatat loop. Prints both times and our speed as a share of the
// reference's. The temporary folder is removed on every way out.
//
// bench-deps: tavmo_storage_drivers_local

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "best_time.h"
#include "big_file.h"
#include "backends/storage/drivers/local/local.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kRounds = 5;
constexpr int64_t kBigSize = int64_t{1} << 30;
constexpr int kFiles = 100000;

void catToNull(const fs::path& p) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string file = p.string();
  char* argv[] = {const_cast<char*>("cat"), file.data(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "cat", &fa, nullptr, argv, environ) == 0) {
    int status;
    ::waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

struct Entry {
  std::string name;
  int64_t size;
  int64_t mtime;
};

// The reference listing: readdir + fstatat, nothing else.
size_t plainList(const fs::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  std::vector<Entry> out;
  int dfd = ::dirfd(d);
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back({e->d_name, st.st_size, st.st_mtim.tv_sec});
  }
  ::closedir(d);
  benchmark::DoNotOptimize(out.data());
  return out.size();
}

}  // namespace

int main() {
  tavmo::bench::TempDir tmp("local");
  if (tmp.path.empty()) {
    std::fprintf(stderr, "bench: no temporary folder\n");
    return 1;
  }
  tavmo::base::Context ctx;
  tavmo::storage::local::Driver drv;
  if (!drv.Init(ctx, tavmo::storage::Config{{"path", tmp.path.string()}})) return 1;

  // 1 GiB read.
  fs::path big = tmp.path / "big.bin";
  if (!tavmo::bench::WriteBig(big, kBigSize)) {
    std::fprintf(stderr, "bench: cannot write %s\n", big.c_str());
    return 1;
  }
  catToNull(big);  // warm the page cache for both
  std::vector<char> buf(256 * 1024);
  int64_t got = 0;
  double ours = 1e100, ref = 1e100;
  for (int r = 0; r < kRounds; ++r) {  // alternate, so noise hits both
    ours = std::min(ours, tavmo::bench::BestSeconds(1, [&] {
      auto rd = drv.Read(ctx, "big.bin");
      if (!rd) return;
      got = 0;
      for (;;) {
        auto n = (*rd)->Read(buf.data(), buf.size());
        if (!n || *n == 0) break;
        got += static_cast<int64_t>(*n);
      }
      (void)(*rd)->Close();
    }));
    ref = std::min(ref, tavmo::bench::BestSeconds(1, [&] { catToNull(big); }));
  }
  if (got != kBigSize) std::fprintf(stderr, "bench: read %lld bytes\n", static_cast<long long>(got));
  tavmo::bench::Report("read 1 GiB (driver vs cat > /dev/null)", ours, ref);
  fs::remove(big);

  // 100,000 files in one folder: empty ones (nothing to sniff), then ones
  // with content (each is opened and its first bytes sniffed).
  for (bool withContent : {false, true}) {
    fs::path many = tmp.path / (withContent ? "full" : "empty");
    fs::create_directories(many);
    for (int i = 0; i < kFiles; ++i) {
      std::string name = (many / ("file-" + std::to_string(i) + ".txt")).string();
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return 1;
      std::string body = "line " + std::to_string(i) + "\n";
      if (withContent) (void)!::write(fd, body.data(), body.size());
      ::close(fd);
    }
    size_t listed = 0, plain = 0;
    ours = ref = 1e100;
    for (int r = 0; r < kRounds; ++r) {
      ours = std::min(ours, tavmo::bench::BestSeconds(1, [&] {
        auto l = drv.List(ctx, many.filename().string());
        listed = l ? l->size() : 0;
      }));
      ref = std::min(ref, tavmo::bench::BestSeconds(1, [&] { plain = plainList(many); }));
    }
    if (listed != static_cast<size_t>(kFiles) || plain != static_cast<size_t>(kFiles))
      std::fprintf(stderr, "bench: listed %zu and %zu entries\n", listed, plain);
    tavmo::bench::Report(withContent ? "list 100,000 files of 8-13 bytes (sniffed)" : "list 100,000 empty files", ours, ref);
    fs::remove_all(many);
  }
  return 0;
}
