// bench-deps: tavmo_webpush
//
// 10 000 payloads of 1 KB encrypted for one browser subscription (a fresh
// ephemeral key and salt each, ECDH, HKDF, AES-128-GCM), ours against the
// same steps in python3's cryptography package. The python side times its
// own loop. Prints both times and the ratio (goal: 0.33x or less).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/strings.h"
#include "best_time.h"
#include "content/webpush/webpush.h"
#include "lib/crypto/p256.h"
#include "lib/crypto/random.h"

namespace {

constexpr int kMessages = 10000;

}  // namespace

int main() {
  auto ua = tavmo::crypto::P256Key::Generate().value();
  std::string p256dh = tavmo::base::Base64RawURLEncode(ua.PublicPoint());
  std::string auth = tavmo::base::Base64RawURLEncode(tavmo::crypto::RandomBytes(16).value());
  std::string payload(1024, 'p');
  size_t bytes = 0;
  double ours = tavmo::bench::BestSeconds(3, [&] {
    bytes = 0;
    for (int i = 0; i < kMessages; ++i) bytes += tavmo::webpush::Encrypt(payload, p256dh, auth).value().size();
  });

  auto dir = std::filesystem::temp_directory_path() / ("webpush-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "encrypt.py")
      << "import base64, os, sys, time\n"
         "from cryptography.hazmat.primitives import hashes, serialization\n"
         "from cryptography.hazmat.primitives.asymmetric import ec\n"
         "from cryptography.hazmat.primitives.ciphers.aead import AESGCM\n"
         "from cryptography.hazmat.primitives.kdf.hkdf import HKDF\n"
         "def unb64(s): return base64.urlsafe_b64decode(s + '=' * (-len(s) % 4))\n"
         "n, ua_raw, auth = int(sys.argv[1]), unb64(sys.argv[2]), unb64(sys.argv[3])\n"
         "payload = b'p' * 1024\n"
         "def encrypt():\n"
         "    ua = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), ua_raw)\n"
         "    eph = ec.generate_private_key(ec.SECP256R1())\n"
         "    eph_raw = eph.public_key().public_bytes(serialization.Encoding.X962,\n"
         "                                            serialization.PublicFormat.UncompressedPoint)\n"
         "    salt = os.urandom(16)\n"
         "    shared = eph.exchange(ec.ECDH(), ua)\n"
         "    ikm = HKDF(hashes.SHA256(), 32, auth, b'WebPush: info\\0' + ua_raw + eph_raw).derive(shared)\n"
         "    cek = HKDF(hashes.SHA256(), 16, salt, b'Content-Encoding: aes128gcm\\0').derive(ikm)\n"
         "    nonce = HKDF(hashes.SHA256(), 12, salt, b'Content-Encoding: nonce\\0').derive(ikm)\n"
         "    body = AESGCM(cek).encrypt(nonce, payload + b'\\2', None)\n"
         "    return salt + (4096).to_bytes(4, 'big') + bytes([65]) + eph_raw + body\n"
         "best = 1e9\n"
         "for _ in range(3):\n"
         "    t = time.perf_counter()\n"
         "    for _ in range(n): encrypt()\n"
         "    best = min(best, time.perf_counter() - t)\n"
         "print(best)\n";
  double ref = tavmo::bench::ReportedSeconds("/usr/bin/python3 " + (dir / "encrypt.py").string() + " " + std::to_string(kMessages) + " " +
                          p256dh + " " + auth);
  std::filesystem::remove_all(dir);
  std::printf("webpush: %d payloads of 1 KB (%zu bytes of bodies)\n", kMessages, bytes);
  std::printf("  encrypt: ours %.3f s, python3 cryptography %.3f s, ratio %.3fx\n", ours, ref,
              ref > 0 ? ours / ref : 0.0);
  return ref > 0 ? 0 : 1;
}
