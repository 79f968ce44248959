// The archive service and the in-process zip beside the programs users
// would run on the same tree in the same run: 5,000 files, 1 GiB in all
// (TAVMO_BENCH_MIB sets another total) of text that compresses about as
// well as ordinary documents.
//   7z creation: Service::Create (format 7z, level 5) beside `7zz a -mx=5`;
//   7z extraction: Service::Extract beside `7zz x` (goal for both: 1.15x);
//   zip creation: createBuiltinZip beside `zip -r -6 -q`;
//   zip extraction: the zip reader writing every member to files beside
//   `unzip -q` (goal for both: 1.2x).
// Rounds alternate the order (TAVMO_BENCH_ROUNDS, default 2); the best of
// each side and the ratios are printed. Needs 7zz, zip and unzip.
// bench-deps: tavmo_archivecli tavmo_handlers_archive tavmo_zipstream

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "bench_net.h"
#include "best_time.h"
#include "big_file.h"
#include "content/archivecli/archivecli.h"
#include "content/zipstream/zipread.h"
#include "httpapi/handlers/archive/archive.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

void fresh(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
  fs::create_directories(p);
}

void must(const base::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "bench: %s: %s\n", what, st.error().message().c_str());
    std::exit(1);
  }
}

// Every member of the zip written below out, as the extraction lands them.
void unzipOurs(const fs::path& zip, const fs::path& out) {
  auto a = zipstream::Archive::Open(zip.string());
  must(a ? base::Status() : base::Status(base::Fail(a.error())), "open zip");
  std::vector<char> buf(256 << 10);
  for (size_t i = 0; i < (*a)->Entries().size(); ++i) {
    const auto& e = (*a)->Entries()[i];
    if (e.IsDir()) continue;
    fs::path target = out / e.Name;
    fs::create_directories(target.parent_path());
    auto r = (*a)->Open(i);
    must(r ? base::Status() : base::Status(base::Fail(r.error())), "open member");
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (;;) {
      auto n = (*r)->Read(buf.data(), buf.size());
      must(n ? base::Status() : base::Status(base::Fail(n.error())), "read member");
      if (*n == 0) break;
      if (::write(fd, buf.data(), *n) != static_cast<ssize_t>(*n)) std::exit(1);
    }
    ::close(fd);
  }
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (const char* prog : {"7zz", "zip", "unzip"}) {
    if (!benchnet::Have(prog)) {
      std::fprintf(stderr, "bench: %s is not installed\n", prog);
      return 1;
    }
  }
  int rounds = 2;
  if (const char* v = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(v));
  int64_t mib = 1024;
  if (const char* v = std::getenv("TAVMO_BENCH_MIB")) mib = std::max<int64_t>(1, std::atoll(v));
  bench::TempDir tmp("archives");
  if (tmp.path.empty()) return 1;
  fs::path tree = tmp.path / "tree";
  constexpr int kFiles = 5000;
  std::mt19937 rng(68);
  for (int i = 0; i < kFiles; ++i) {
    fs::path dir = tree / ("d" + std::to_string(i / 250));
    fs::create_directories(dir);
    tavmo::bench::WriteWordText(dir / ("f" + std::to_string(i) + ".txt"), static_cast<size_t>((mib << 20) / kFiles), rng);
  }
  archivecli::Service svc(nullptr, archivecli::Config{"", (tmp.path / "work").string()});
  base::Context ctx = base::Background();
  std::printf("archives: tree ready\n");
  std::printf("archives: %d files, %lld MiB, %d rounds\n", kFiles, static_cast<long long>(mib), rounds);

  fs::path ours7z = tmp.path / "ours.7z", ref7z = tmp.path / "ref.7z";
  auto [c7o, c7r] = bench::BestAlternating(
      rounds,
      [&] {
        fs::remove(ours7z);
        archivecli::CreateOptions o;
        o.Format = "7z";
        o.Compression = 5;
        must(svc.Create(ctx, tree.string(), ours7z.string(), o), "create 7z");
      },
      [&] {
        fs::remove(ref7z);
        benchnet::Run("cd " + q(tree) + " && 7zz a -bd -y -mx=5 " + q(ref7z) + " . > /dev/null");
      });
  std::printf("7z create:  ours %.2f s, 7zz a -mx=5 %.2f s, ratio %.2fx (goal 1.15x)\n", c7o, c7r, c7o / c7r);

  fs::path outOurs = tmp.path / "out-ours", outRef = tmp.path / "out-ref";
  auto [x7o, x7r] = bench::BestAlternating(
      rounds,
      [&] {
        fresh(outOurs);
        must(svc.Extract(ctx, ours7z.string(), outOurs.string(), "", {}), "extract 7z");
      },
      [&] {
        fresh(outRef);
        benchnet::Run("7zz x -bd -y -o" + q(outRef) + " " + q(ref7z) + " > /dev/null");
      });
  std::printf("7z extract: ours %.2f s, 7zz x %.2f s, ratio %.2fx (goal 1.15x)\n", x7o, x7r, x7o / x7r);

  fs::path oursZip = tmp.path / "ours.zip", refZip = tmp.path / "ref.zip";
  auto [czo, czr] = bench::BestAlternating(
      rounds,
      [&] {
        fs::remove(oursZip);
        must(handlers::archive::CreateBuiltinZip(ctx, tree.string(), oursZip.string(), nullptr), "create zip");
      },
      [&] {
        fs::remove(refZip);
        benchnet::Run("cd " + q(tree) + " && zip -r -6 -q " + q(refZip) + " .");
      });
  std::printf("zip create:  ours %.2f s, zip -r -6 %.2f s, ratio %.2fx (goal 1.2x)\n", czo, czr, czo / czr);

  auto [xzo, xzr] = bench::BestAlternating(
      rounds,
      [&] {
        fresh(outOurs);
        unzipOurs(oursZip, outOurs);
      },
      [&] {
        fresh(outRef);
        benchnet::Run("unzip -q " + q(refZip) + " -d " + q(outRef));
      });
  std::printf("zip extract: ours %.2f s, unzip -q %.2f s, ratio %.2fx (goal 1.2x)\n", xzo, xzr, xzo / xzr);
  return 0;
}
