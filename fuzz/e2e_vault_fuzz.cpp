// Fuzz target for vault index bodies, which other clients write: the body
// decoder, and the sealed index file around it. Built and run by
// scripts/fuzz-e2e-vault.sh, which CI runs through scripts/fuzz-all.sh.
//
// Besides crashes, sanitizer reports and allocations the body could not
// hold, it checks that a body that decodes (without newer data) encodes
// again to bytes that decode to the same encoding, that its tree keeps the
// reader's limits, that a body sealed and opened again gives the decoder's
// acceptance, and that a sealed file with one byte changed never opens.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "content/e2ecrypt/errors.h"
#include "content/e2ecrypt/vaultindex.h"
#include "content/e2ecrypt/vaultkeys.h"
#include "content/e2ecrypt/vaulttree.h"
#include "fuzz_check.h"
#include "fuzz_mutate.h"

using namespace tavmo;
using namespace tavmo::e2ecrypt;

namespace {

const VaultKeys& Keys() {
  static const VaultKeys k = NewVaultKeys(std::string(32, 'k'), std::string(16, 'v')).value();
  return k;
}

void run(std::string_view in) {
  fuzzcheck::input = in;
  auto idx = DecodeVaultBody(in, 16, 5, "v/idx/0000000000000005.tvi");
  if (idx) {
    Check(idx->Tree.Len() <= kVaultReaderEntries);
    Check(idx->BodyLen <= in.size());
    (void)idx->Tree.Walk([](VaultNode& n, int level) -> base::Status {
      Check(level <= kVaultMaxDepth);
      Check(VaultNameProblem(n.Name).empty());
      return base::Ok();
    });
    if (idx->ReadOnly.empty()) {
      auto again = EncodeVaultBody(idx->Tree, idx->Grave);
      Check(again.has_value());
      auto back = DecodeVaultBody(again->Body, 16, 5, "x");
      Check(back.has_value());
      auto third = EncodeVaultBody(back->Tree, back->Grave);
      Check(third.has_value() && third->Body == again->Body);
      Check(again->Packs == idx->Packs);
    }
  } else {
    Check(base::Is(idx.error(), kErrVaultDamaged) || base::As<UnsupportedError>(idx.error()) != nullptr);
  }
  if (in.size() <= 60000) {
    std::string file = SealVaultIndex(Keys(), 5, in, std::string(16, 's')).value();
    auto opened = OpenVaultIndex(Keys(), 16, 5, file);
    // Sealing pads with zeros, which may complete a cut body; a body that
    // decodes opens the same once sealed.
    if (idx) Check(opened.has_value() && opened->Tree.Len() == idx->Tree.Len() && opened->BodyLen == idx->BodyLen);
    if (!file.empty()) {
      std::string changed = file;
      changed[in.size() % file.size()] ^= 0x20;
      Check(!OpenVaultIndex(Keys(), 16, 5, changed).has_value());
    }
  }
  (void)OpenVaultIndex(Keys(), 16, 5, in);
}

std::string SeedBody(int files, bool graves) {
  VaultTree t;
  (void)t.Mkdir("docs", 7);
  std::vector<std::string> packs = {std::string(16, '\x01'), std::string(16, '\x02')};
  for (int i = 0; i < files; i++) {
    auto c = std::make_shared<VaultContent>();
    c->ID = std::string(16, static_cast<char>('a' + i));
    c->ChunkLog2 = 10;
    c->Extents = {{packs[i % 2], 32 + 100 * static_cast<uint64_t>(i), 11}, {packs[(i + 1) % 2], 5000, 10}};
    (void)t.PutFile((i % 2 ? "docs/f" : "f") + std::to_string(i), 1000 + i, 5, c);
  }
  (void)t.PutFile("docs/empty", 1, 0, nullptr);
  std::vector<VaultGrave> g;
  if (graves) g = {{std::string(16, '\x03'), 2}, {std::string(16, '\x04'), 5}};
  return EncodeVaultBody(t, g).value().Body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  run(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

int main(int argc, char** argv) {
  if (fuzzcheck::Replaying(argc, argv)) return fuzzcheck::Replay(argc, argv, [](const std::string& in) { run(in); });
  double secs = argc > 1 ? std::atof(argv[1]) : 60;
  unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
  std::mt19937_64 rng(seed);
  std::vector<std::string> seeds = {SeedBody(0, false), SeedBody(3, true), SeedBody(6, false),
                                    std::string("\x01\x00\x00\x00\x00\x00", 6) + std::string(8, '\0')};
  std::vector<std::string> tokens = {std::string(1, '\0'), "\x01", "\x02", "\x80", "\xff", std::string(16, '\x01'),
                                     "\x80\x80\x80\x80\x80\x80\x80\x01", "\x0a", "\x20", "\xc3\xa9", "/", ".."};
  unsigned long long runs = fuzzcheck::MutateFor(secs, rng, seeds, tokens, {20, ""}, {8192, 64},
                                                 [&](const std::string& in) { run(in); });
  std::printf("e2e vault fuzz: %llu runs in %.0f s, seed %llu, clean\n", runs, secs, seed);
  return 0;
}
