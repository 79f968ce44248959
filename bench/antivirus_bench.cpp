// bench-deps: tavmo_antivirus tavmo_lib_crypto
//
// 200 files totalling 1000 MiB streamed to one private clamd (Unix socket,
// a database of one hash signature) by our scanner's INSTREAM exchange, one
// file after another, beside `clamdscan --stream` over the same files
// against the same daemon. Best of three alternating rounds; prints both
// wall times and ours as a multiple (goal: at most 1.2x). Removes its files
// at the end.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/support/clamav.h"
#include "base/context.h"
#include "base/io.h"
#include "base/testdir.h"
#include "best_time.h"
#include "content/antivirus/antivirus.h"
#include "lib/proc/proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

constexpr int kFiles = 200;
constexpr size_t kSize = size_t(5) << 20;

// A file read in the reads the scanner asks for.
class fileReader final : public base::Reader {
 public:
  explicit fileReader(const fs::path& p) : in_(p, std::ios::binary) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    in_.read(buf, static_cast<std::streamsize>(n));
    return static_cast<size_t>(in_.gcount());
  }

 private:
  std::ifstream in_;
};

}  // namespace

int main() {
  std::string why;
  if (!testproc::ClamAV::Installed(why) || !fs::exists("/usr/bin/clamdscan")) {
    std::printf("antivirus  skipped: %s\n", why.empty() ? "clamdscan is not installed" : why.c_str());
    return 0;
  }
  fs::path dir = base::MakeTestDir("antivirus-bench");
  {
    testproc::ClamAV clam(dir / "clam");
    clam.AddSignature("a body no file of the bench has\n", "Bench.Sig");
    if (!clam.StartDaemon(why, "StreamMaxLength 64M\nMaxFileSize 64M\nMaxScanSize 64M\n")) {
      std::printf("antivirus  skipped: %s\n", why.c_str());
      fs::remove_all(dir);
      return 0;
    }
    std::vector<fs::path> files;
    std::string body(kSize, '\0');
    uint32_t seed = 12345;
    for (int i = 0; i < kFiles; ++i) {
      for (auto& c : body) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
      }
      files.push_back(dir / ("f" + std::to_string(i) + ".bin"));
      std::ofstream(files.back(), std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
    }
    antivirus::Resolution r;
    r.Enabled = true;
    r.Mode = "daemon";
    r.Network = "unix";
    r.Address = clam.Socket();
    antivirus::Scanner scanner(r, std::chrono::seconds(120));
    auto ctx = base::Background();
    int clean = 0, failed = 0;
    auto ours = [&] {
      clean = failed = 0;
      for (const auto& f : files) {
        fileReader in(f);
        auto v = scanner.Scan(ctx, in);
        if (v && !v->Infected) ++clean;
        else ++failed;
      }
    };
    proc::Command cmd;
    cmd.Argv = {"/usr/bin/clamdscan", "--stream", "--no-summary", "-c", (dir / "clam" / "clamd.conf").string()};
    for (const auto& f : files) cmd.Argv.push_back(f.string());
    cmd.Env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    int refExit = 0;
    auto ref = [&] { refExit = proc::Run(ctx, cmd).ExitCode; };
    auto [a, b] = bench::BestAlternating(3, ours, ref);
    std::printf("antivirus  %d files, %zu MiB in all, one after another to one clamd\n", kFiles,
                kFiles * kSize >> 20);
    std::printf("  our INSTREAM scanner:     %.3f s   (%d clean, %d failed)\n", a, clean, failed);
    std::printf("  clamdscan --stream:       %.3f s   (exit %d)\n", b, refExit);
    std::printf("  ours / reference: %.2fx (goal <= 1.20x)\n", a / b);
  }
  fs::remove_all(dir);
  return 0;
}
