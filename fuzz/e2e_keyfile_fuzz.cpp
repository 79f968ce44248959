// Fuzz target for what the server and the clients read from key files and
// stored names that anyone with write access may plant: the folder key file
// (ParseMarker), the vault key-file rules, the comparison of vault blocks,
// the raw JSON tree under them, and the stored-name and recovery-key
// parsers. Built and run by scripts/fuzz-e2e-keyfile.sh, which CI runs
// through scripts/fuzz-all.sh.
//
// Besides crashes and sanitizer reports it checks that an accepted key file
// keeps to the limits it was checked against, that a vault key file the
// marker reader accepts is one the vault rules accept, that a JSON object
// carries the same vault block as itself, that the canonical form reads
// back to itself, and that every encrypted stored-name class has the shape
// the server recognises.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "content/e2ecrypt/errors.h"
#include "content/e2ecrypt/marker.h"
#include "content/e2ecrypt/names.h"
#include "fuzz_check.h"
#include "fuzz_mutate.h"
#include "kit/e2eformat/e2eformat.h"
#include "kit/e2eformat/vault.h"
#include "lib/json/raw.h"

using namespace tavmo;

namespace {

void run(std::string_view in) {
  fuzzcheck::input = in;
  auto raw = json::ParseRaw(in);
  if (raw) {
    std::string canon = json::Canonical(*raw);
    auto again = json::ParseRaw(canon);
    Check(again.has_value());
    Check(json::Canonical(*again) == canon);
    std::string compact = json::Compact(in, *raw);
    Check(json::ParseRaw(compact).has_value());
  }
  bool object = raw && raw->kind == json::RawKind::kObject;
  Check(e2eformat::SameVaultBlock(in, in) == object);

  e2ecrypt::Marker partial;
  auto m = e2ecrypt::ParseMarker(in, &partial);
  if (m) {
    Check(object);
    Check(m->V >= 1 && m->V <= 3);
    Check(m->Iter >= 1 && m->Iter <= e2ecrypt::kMaxIterations);
    if (m->V < 3) Check(m->Req.empty());
    if (m->Vault) {
      auto v = e2eformat::ParseVaultKeyFile(in);
      Check(v.Vault && !v.Err);
      Check(v.Info.ID.size() == 16 && v.Info.PackLog2 >= 16 && v.Info.PackLog2 <= 24);
    }
  } else {
    Check(base::Is(m.error(), e2ecrypt::kErrNotMarker) || base::As<e2ecrypt::UnsupportedError>(m.error()) != nullptr);
  }
  auto v = e2eformat::ParseVaultKeyFile(in);
  if (!v.Vault) Check(!v.Err || !object);
  if (v.Vault && !v.Err) Check(v.Info.V == 1 && v.Info.ID.size() == 16);

  // The input as a stored name (its first line, as names hold no line feed).
  std::string_view name = in.substr(0, in.find('\n'));
  auto cls = e2ecrypt::ClassifyStoredName(name);
  if (cls.Class != e2ecrypt::StoredClass::Plain) Check(e2eformat::LooksEncryptedName(name));
  if (cls.Class == e2ecrypt::StoredClass::EncodedWithID || cls.Class == e2ecrypt::StoredClass::LongWithID) {
    Check(cls.DirID.size() == 16);
  }
  (void)e2ecrypt::NameProblem(name);
  if (auto rk = e2ecrypt::ParseRecoveryKey(name)) Check(rk->size() == 20);
  (void)e2eformat::ParseVaultPath(name);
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
  const std::string vault = "{\"v\":3,\"salt\":\"c2FsdA==\",\"iter\":600000,\"verify\":\"x\",\"fmk\":\"wrapped\","
                            "\"fmk_pw\":\"y\",\"req\":[\"vault\"],\"vault\":{\"v\":1,\"id\":\"AAECAwQFBgcICQoLDA0ODw\","
                            "\"pack\":16}}";
  std::vector<std::string> seeds = {
      "{\"v\":3,\"salt\":\"sDBa6EX76cNQCympbBEdUQ==\",\"iter\":600000,\"verify\":\"gbiE\",\"fmk\":\"wrapped\","
      "\"fmk_pw\":\"syTQ\",\"rk\":{\"salt\":\"cKWj\",\"blob\":\"zeAD\"},\"req\":[\"names\"],\"names\":{\"alg\":"
      "\"AES-SIV-512\",\"enc\":\"b64url\",\"long\":220,\"key\":\"GfZp\",\"root_id\":\"Y4W80HY4pfc4LmoKCqsNuQ\","
      "\"pending\":true}}",
      "{\"v\":2,\"salt\":\"c2FsdA==\",\"iter\":1,\"verify\":\"x\",\"fmk\":\"kek\",\"esc\":{\"kid\":\"k\",\"alg\":"
      "\"RSA-OAEP-256\",\"blob\":\"b\"}}",
      "{\"v\":3,\"salt\":\"\",\"iter\":1e2,\"verify\":\"\",\"fmk\":\"wrapped\",\"fmk_pw\":\"\",\"req\":[\"conv\","
      "\"rekey\",\"zebra\"],\"conv\":{\"pending\":true,\"started\":\"2026-03-01T09:05:07.123Z\"},\"rekey\":{\"from\":"
      "\"f\",\"pending\":true}}",
      vault,
      "lfssrPk9UJeUeFF45gUlE_8KhJu6c_jfK3g.Ny86bgcFWixi-X6015xpdA",
      "YllUWfiSGH3YTDVk-C6wQcCdMfnvSZ1-H9y5hhAw7Nw.tvl.name",
      "MTZ6-K7Z3-6R4R-Q3DY-27AD-FTYW-1SWQ-C0MN",
      "v/p/0a/0a1b2c3d4e5f60718293a4b5c6d7e8f9.tvp",
  };
  std::vector<std::string> tokens = {"{",     "}",     "[",       "]",     ",",      ":",    "\"",   "\\u00e9",
                                     "\\ud800", "null", "true",    "1e309", "-0",     "3.0",  "\"req\"", "\"vault\"",
                                     "\"names\"", "\"v\"", ".tvl", ".tvl.name", "-", "=", "\xff", "\xc3\xa9"};
  unsigned long long runs = fuzzcheck::MutateFor(secs, rng, seeds, tokens, {32, "0123456789abcdefAZ_-\" "},
                                                 {4096, 64}, [&](const std::string& in) { run(in); });
  std::printf("e2e keyfile fuzz: %llu runs in %.0f s, seed %llu, clean\n", runs, secs, seed);
  return 0;
}
