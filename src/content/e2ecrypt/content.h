// Encrypted file contents. Every file of an encrypted folder has its own
// random 32-byte file key, sealed in its header under the folder key; the
// body is either one AES-256-GCM ciphertext (a content blob, version 1, up
// to the one-shot limit) or a stream of authenticated chunks (version 2).
//
//   0  8  "tavmoe2e"             0  8  "tavmoe2e"
//   8  1  version 1              8  1  version 2
//   9 12  nonce of the file key  9 12  nonce of the file key
//  21 48  sealed file key       21 48  sealed file key
//  69 12  content nonce         69  7  nonce prefix
//  81 16  zero                  76  1  n (chunks of 2^n bytes)
//  97     sealed content        77 20  zero
//                               97     chunks: ciphertext and tag each
//
// Chunk i's nonce is the prefix, i (4 bytes big-endian) and 1 on the last
// chunk, 0 on the others: reordering, cutting or extending the body fails.
// Streams run in one chunk buffer sealed and opened in place and a 64 KiB
// read buffer, whatever the length. Every failure of content to
// authenticate wraps kErrDamaged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "content/e2ecrypt/random.h"
#include "lib/crypto/secret.h"

namespace tavmo::e2ecrypt {

inline constexpr int64_t kOneShotLimit = 209715200;  // 200 MiB
inline constexpr size_t kContentHeaderSize = 97;
inline constexpr int kStreamChunkLog2 = 20;
inline constexpr int kMinChunkLog2 = 10;
inline constexpr int kMaxChunkLog2 = 24;
inline constexpr uint64_t kMaxStreamChunks = uint64_t{1} << 32;
inline constexpr size_t kNoncePrefixSize = 7;

struct StreamStart {
  std::string Header;  // the 97 bytes
  crypto::Secret DEK;  // the new file key
  std::string Prefix;  // the nonce prefix
};

// One content blob of the whole content.
base::Result<std::string> EncryptContent(std::string_view fmk, std::string_view content, RandomSource* rnd = nullptr);
// A version 2 header with a new file key and nonce prefix.
base::Result<StreamStart> StreamFileHeader(std::string_view fmk, int chunkLog2, RandomSource* rnd = nullptr);
// The chunks of exactly length bytes of src; the bytes written.
base::Result<int64_t> EncryptStream(base::Writer& dst, base::Reader& src, std::string_view dek, std::string_view prefix,
                                    int chunkLog2, int64_t length);
// length bytes of src as a blob (up to the one-shot limit) or a stream of
// 1 MiB chunks.
base::Status EncryptFile(base::Writer& dst, base::Reader& src, int64_t length, std::string_view fmk,
                         RandomSource* rnd = nullptr);

base::Result<std::string> DecryptContent(std::string_view fmk, std::string_view content);
// Either version from a reader; prev (empty: none) is the folder key
// before a re-key, tried when the current one does not open the file key.
base::Status DecryptFileStream(base::Writer& dst, base::Reader& src, std::string_view fmk, std::string_view prev = {});
// The chunks from src (at the first chunk); expected < 0: not known. The
// plaintext bytes written.
base::Result<int64_t> DecryptStream(base::Writer& dst, base::Reader& src, std::string_view dek,
                                    std::string_view prefix, int chunkLog2, int64_t expected);

// Bytes 9 to 68 of a header (either version) for the new folder key, or
// nothing when the file key already opens under it. The body never
// changes. Fails with kErrDamaged when neither key opens it.
base::Result<std::optional<std::string>> RewrapFileKey(std::string_view header, std::string_view fmk,
                                                       std::string_view prev, RandomSource* rnd = nullptr);

// The body length of a plaintext of length bytes in chunks of 2^n.
int64_t StreamBodySize(int64_t length, int chunkLog2);
// The chunk nonce: prefix, index, last flag.
std::string ChunkNonce(std::string_view prefix, uint32_t index, bool last);

}  // namespace tavmo::e2ecrypt
