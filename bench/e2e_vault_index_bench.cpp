// Opening a vault index of 250,000 entries (1,000 folders of 249 files,
// each file one extent in one of 4,000 packs): the time OpenVaultIndex
// takes (decrypting and decoding) beside AES-256-GCM alone over the same
// index file, and the resident memory the opened index holds beside the
// file's size.
//
// bench-deps: tavmo_e2ecrypt tavmo_lib_crypto

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "best_time.h"
#include "content/e2ecrypt/vaultindex.h"
#include "content/e2ecrypt/vaultkeys.h"
#include "lib/crypto/aead.h"

using namespace tavmo;
using namespace tavmo::e2ecrypt;

namespace {

long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

std::string ID(uint32_t n, char tag) {
  std::string id(16, tag);
  for (int i = 0; i < 4; i++) id[i] = static_cast<char>(n >> (8 * i));
  return id;
}

}  // namespace

int main() {
  auto keys = NewVaultKeys(std::string(32, 'k'), std::string(16, 'v')).value();
  std::string file;
  {
    VaultTree t;
    int64_t entries = 0;
    for (int d = 0; d < 1000; d++) {
      std::string dir = "Folder " + std::to_string(d);
      if (!t.Mkdir(dir, 1767225600000)) std::abort();
      entries++;
      for (int f = 0; f < 249; f++) {
        auto c = std::make_shared<VaultContent>();
        c->ID = ID(static_cast<uint32_t>(entries), 'c');
        c->ChunkLog2 = 20;
        c->Extents = {{ID(static_cast<uint32_t>(entries % 4000), 'p'), 32 + static_cast<uint64_t>(f) * 2000, 1016}};
        if (!t.PutFile(dir + "/IMG_" + std::to_string(100000 + f) + ".jpg", 1767225600000 + f, 1000, c)) std::abort();
        entries++;
      }
    }
    auto body = EncodeVaultBody(t, {}).value();
    file = SealVaultIndex(keys, 7, body.Body, std::string(16, 's')).value();
    std::printf("index of %lld entries: body %zu bytes, file %zu bytes\n", static_cast<long long>(t.Len()),
                body.Body.size(), file.size());
  }
  malloc_trim(0);
  double open = bench::BestSeconds(3, [&] {
    auto idx = OpenVaultIndex(keys, 24, 7, file);
    if (!idx) {
      std::fprintf(stderr, "%s\n", idx.error().message().c_str());
      std::abort();
    }
  });
  auto gcmKey = keys.IndexKey(std::string(16, 's')).value();
  auto gcm = crypto::AesGcm::New(gcmKey.view()).value();
  double aead = bench::BestSeconds(3, [&] {
    if (!gcm.OpenWithNonce(std::string(12, '\0'), std::string_view(file).substr(40), std::string_view(file).substr(0, 40))) {
      std::abort();
    }
  });
  malloc_trim(0);
  long before = ResidentKiB();
  auto held = std::make_unique<VaultIndex>(OpenVaultIndex(keys, 24, 7, file).value());
  malloc_trim(0);
  long after = ResidentKiB();
  std::printf("open 250,000 entries      ours %7.0f ms   AES-256-GCM over the file alone %5.0f ms   ratio %.1f "
              "(goal <= 1,500 ms)\n",
              open * 1e3, aead * 1e3, open / aead);
  std::printf("resident memory of the opened index %.1f MiB, the file %.1f MiB, ratio %.2f (goal <= 3)\n",
              (after - before) / 1024.0, file.size() / 1048576.0, (after - before) * 1024.0 / file.size());
  return held->Tree.Len() > 0 ? 0 : 1;
}
