// Opening an encrypted folder's key file at 600,000 PBKDF2 iterations
// beside `openssl kdf ... PBKDF2` with the same count (the process the
// reference runs, its start included, as a user would compare them) and
// beside PKCS5_PBKDF2_HMAC in this process; and sealing names with the
// folder's name key (NFC, AES-SIV, base64url, the long-name rule) beside
// bare AES-SIV over the same bytes. Prints the times and the ratios.
//
// bench-deps: tavmo_e2ecrypt tavmo_lib_crypto

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "best_time.h"
#include "content/e2ecrypt/marker.h"
#include "content/e2ecrypt/names.h"
#include "lib/crypto/kdf.h"
#include "lib/crypto/siv.h"

using namespace tavmo;

int main() {
  constexpr int kRounds = 5;
  auto created = e2ecrypt::CreateFolder(base::Background(), "correct horse battery", 600000, "", true, false);
  if (!created) {
    std::fprintf(stderr, "create: %s\n", created.error().message().c_str());
    return 1;
  }
  auto marker = e2ecrypt::ParseMarker(created->Marker).value();
  auto [ours, cmd] = bench::BestAlternating(
      kRounds,
      [&] {
        if (!marker.UnlockPassword(base::Background(), "correct horse battery")) std::abort();
      },
      [&] {
        if (std::system("openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:x -kdfopt salt:y "
                        "-kdfopt iter:600000 PBKDF2 >/dev/null") != 0) {
          std::abort();
        }
      });
  double inproc = bench::BestSeconds(kRounds, [&] {
    if (!crypto::Pbkdf2Sha256OpenSSL("x", "y", 600000, 32)) std::abort();
  });
  std::printf("unlock at 600,000 iterations     ours %7.1f ms   openssl kdf %7.1f ms   ratio %.2f (goal <= 0.40)\n",
              ours * 1e3, cmd * 1e3, ours / cmd);
  std::printf("                                 ours %7.1f ms   PKCS5_PBKDF2_HMAC %7.1f ms   ratio %.2f\n", ours * 1e3,
              inproc * 1e3, ours / inproc);

  const auto& key = *created->Keys.Names;
  std::vector<std::string> names;
  for (int i = 0; i < 200000; i++) names.push_back("Report " + std::to_string(i) + (i % 3 ? ".pdf" : " (Café).docx"));
  std::string dir(16, 'd');
  auto siv = crypto::AesSiv::New(std::string(64, 'k')).value();
  auto [seal, bare] = bench::BestAlternating(
      3,
      [&] {
        for (const auto& n : names) {
          if (!key.EncryptName(n, dir)) std::abort();
        }
      },
      [&] {
        for (const auto& n : names) {
          if (!siv.Seal({dir}, n)) std::abort();
        }
      });
  std::printf("name seals                       ours %9.0f /s   bare AES-SIV %9.0f /s   ratio %.2f (goal >= 200,000 /s)\n",
              names.size() / seal, names.size() / bare, seal / bare);
  return 0;
}
