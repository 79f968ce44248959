// bench-deps: tavmo_runtime tavmo_appmanifest tavmo_lib_crypto
//
// An app's interface bundle of 20,000 small files (100 MiB unpacked, text
// of ordinary compressibility, zipped with `zip -X -D -r`):
// - loading it as the registry does at every start (SHA-256 of the whole
//   archive, then the index from the central directory and the local
//   headers), beside `sha256sum ui.zip && unzip -l ui.zip > /dev/null`;
// - 1,000 reads of random members through the bundle's Open, beside
//   `unzip -p ui.zip <the same 1,000 names> > /dev/null`.
// 3 rounds each, the order alternating. Goal: both at most 1.5 times the
// reference's time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "apps/runtime/uibundle.h"
#include "base/io.h"
#include "best_time.h"
#include "big_file.h"
#include "lib/crypto/hash.h"
#include "result_line.h"
#include "wasm_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ui_bundle_load: %s\n", what.c_str());
  std::exit(1);
}

void run(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) fail("failed: " + cmd);
}

}  // namespace

int main() {
  constexpr int kFiles = 20000;
  constexpr size_t kFileBytes = (size_t{100} << 20) / kFiles;
  std::printf("load average before: %s\n", bench::WasmLoadAverage().c_str());
  bench::TempDir tmp("ui-bundle");
  if (tmp.path.empty()) fail("no temporary folder");
  const fs::path src = tmp.path / "src";
  const fs::path app = tmp.path / "app";
  fs::create_directories(app);
  std::mt19937 rng(20261229);
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "d" + std::to_string(i / 200) + "/f" + std::to_string(i) + (i % 3 == 0 ? ".css" : ".js");
    fs::create_directories((src / name).parent_path());
    bench::WriteWordText(src / name, kFileBytes, rng);
    names.push_back(std::move(name));
  }
  const fs::path zip = app / "ui.zip";
  run("cd '" + src.string() + "' && zip -q -X -D -r '" + zip.string() + "' .");
  auto bytes = base::ReadFile(zip.string());
  if (!bytes) fail(bytes.error().message());
  const std::string sum = crypto::Sha256Hex(*bytes);
  std::printf("ui.zip: %d files, %.1f MiB packed\n", kFiles, static_cast<double>(bytes->size()) / (1 << 20));
  bytes->clear();
  bytes->shrink_to_fit();

  runtime::UIBundlePtr bundle;
  auto load = [&] {
    auto b = runtime::LoadUIBundle(app.string(), "bench", sum, nullptr);
    if (!b) fail(b.error().message());
    if ((*b)->Idx.Count() != static_cast<size_t>(kFiles)) fail("the index lost files");
    bundle = *b;
  };
  const std::string floor = "sha256sum '" + zip.string() + "' > /dev/null && unzip -l '" + zip.string() + "' > /dev/null";
  load();  // the page cache holds the archive for both sides
  auto [tLoad, tFloor] = bench::BestAlternating(3, load, [&] { run(floor); });
  std::printf("load of 20,000 files: ours %.1f ms, sha256sum + unzip -l %.1f ms\n", tLoad * 1e3, tFloor * 1e3);

  // 1,000 different members (unzip reads each name it is given once).
  std::vector<std::string> picked = names;
  std::shuffle(picked.begin(), picked.end(), rng);
  picked.resize(1000);
  std::string unzipReads = "unzip -p '" + zip.string() + "'";
  for (const std::string& n : picked) unzipReads += " '" + n + "'";
  unzipReads += " > /dev/null";
  size_t read = 0;
  auto reads = [&] {
    read = 0;
    for (const std::string& n : picked) {
      auto r = bundle->Open(n);
      if (!r) fail(r.error().message());
      auto data = base::ReadAll(*r->first);
      if (!data || static_cast<int64_t>(data->size()) != r->second) fail("a short read of " + n);
      read += data->size();
      if (!r->first->Close()) fail("close " + n);
    }
  };
  auto [tReads, tUnzip] = bench::BestAlternating(3, reads, [&] { run(unzipReads); });
  std::printf("1,000 random members (%.1f MiB): ours %.1f ms, unzip -p %.1f ms\n", static_cast<double>(read) / (1 << 20),
              tReads * 1e3, tUnzip * 1e3);

  bench::ResultLine("interface bundle load of 20,000 files (time / sha256sum + unzip -l)", tLoad / tFloor, "<= 1.5",
                    1.5, true);
  bench::ResultLine("interface bundle: 1,000 member reads (time / unzip -p)", tReads / tUnzip, "<= 1.5", 1.5, true);
  std::printf("load average after: %s\n", bench::WasmLoadAverage().c_str());
  return 0;
}
