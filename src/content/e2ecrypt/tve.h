// Standalone encrypted files (".tve"): one file carrying its own password
// and recovery slots, its name and its content.
//
//   0 8 "tavmotve"   8 1 version 1   9 4 header length H (big-endian)
//   13 H the header (JSON: the slots of a key file with the file's own
//        master key, dek and name sealed under it, chunk, nonce, size)
//   13+H the chunks of streamed content under dek
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "content/e2ecrypt/marker.h"
#include "content/e2ecrypt/random.h"
#include "lib/crypto/secret.h"

namespace tavmo::e2ecrypt {

struct TveHeader {
  Marker Slots;      // version 2, "wrapped", from the slot members
  std::string DEK;   // sealed value texts
  std::string Name;
  int Chunk = 0;
  std::string Prefix;  // 7 bytes
  int64_t Size = 0;

  // By password, or by recovery key when recovery is set.
  base::Result<struct TveKeys> Unlock(const base::Context& ctx, std::string_view secret, bool recovery) const;
};

struct TveKeys {
  crypto::Secret DEK;
  std::string Name;  // NFC, checked with NameProblem
};

// Reads the 13-byte prefix and the header, leaving src at the body. A
// header listing features gives an UnsupportedError (and the header in
// *partial when given).
base::Result<TveHeader> ReadTvePrefix(base::Reader& src, TveHeader* partial = nullptr);
base::Result<TveHeader> ParseTveHeader(std::string_view header, TveHeader* partial = nullptr);

// The body from src into dst; damage is a CorruptError on the file's name.
base::Status DecryptTve(base::Writer& dst, base::Reader& src, const TveHeader& h, const TveKeys& keys);

struct TveWritten {
  std::string FileName;     // "<name>.tve", or "encrypted-<8 hex>.tve" when the name is hidden
  std::string RecoveryKey;  // its text form
};

// Writes length bytes of src as a .tve file named name: a new master key
// behind the password, a recovery key and (escrowKey not blank) the
// escrow slot, chunks of 2^chunkLog2 bytes.
base::Result<TveWritten> WriteTve(const base::Context& ctx, base::Writer& dst, base::Reader& src, int64_t length,
                                  std::string_view name, std::string_view password, std::string_view escrowKey,
                                  bool hideName, RandomSource* rnd = nullptr, int chunkLog2 = 20);

}  // namespace tavmo::e2ecrypt
