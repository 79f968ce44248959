#include "content/e2ecrypt/content.h"

#include <string.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "content/e2ecrypt/errors.h"
#include "kit/e2eformat/e2eformat.h"
#include "lib/crypto/aead.h"

namespace tavmo::e2ecrypt {
namespace {

constexpr size_t kReadBuffer = 64 * 1024;
constexpr size_t kTag = crypto::kGcmTagSize;
constexpr size_t kWrappedKeySize = 48;

// The source read through one 64 KiB buffer; a read of a whole buffer or
// more goes straight into the caller's memory when nothing is buffered.
class ChunkSource {
 public:
  explicit ChunkSource(base::Reader& src) : src_(src), buf_(kReadBuffer) {}

  // Up to n bytes; fewer only at the end.
  base::Result<size_t> Fill(char* out, size_t n) {
    size_t got = 0;
    while (got < n) {
      if (pos_ == end_) {
        if (eof_) break;
        if (n - got >= buf_.size()) {
          size_t k = TRY(src_.Read(out + got, n - got));
          if (k == 0) eof_ = true;
          got += k;
          continue;
        }
        size_t k = TRY(src_.Read(buf_.data(), buf_.size()));
        pos_ = 0;
        end_ = k;
        if (k == 0) eof_ = true;
        continue;
      }
      size_t k = std::min(n - got, end_ - pos_);
      std::memcpy(out + got, buf_.data() + pos_, k);
      pos_ += k;
      got += k;
    }
    return got;
  }

  // Whether the source has no byte left (reads one ahead).
  base::Result<bool> AtEnd() {
    while (pos_ == end_ && !eof_) {
      size_t k = TRY(src_.Read(buf_.data(), buf_.size()));
      pos_ = 0;
      end_ = k;
      if (k == 0) eof_ = true;
    }
    return pos_ == end_;
  }

  ~ChunkSource() { explicit_bzero(buf_.data(), buf_.size()); }

 private:
  base::Reader& src_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

// A buffer wiped when it goes (it holds plaintext).
struct WipedBuffer {
  std::vector<char> bytes;
  explicit WipedBuffer(size_t n) : bytes(n) {}
  ~WipedBuffer() { explicit_bzero(bytes.data(), bytes.size()); }
};

struct WrappedKey {
  crypto::Secret DEK;
  std::string IV, Sealed;  // 12 and 48 bytes
};

base::Result<WrappedKey> WrapDEK(std::string_view fmk, RandomSource* rnd) {
  if (fmk.size() != 32) return base::Fail("e2e: a folder key is 32 bytes");
  WrappedKey w;
  w.DEK = crypto::Secret::Take(TRY(RandomBytes(rnd, 32)));
  w.IV = TRY(RandomBytes(rnd, crypto::kGcmNonceSize));
  auto gcm = TRY(crypto::AesGcm::New(fmk));
  w.Sealed = TRY(gcm.SealWithNonce(w.IV, w.DEK.view()));
  return w;
}

// The file key under fmk, else under prev; nothing when neither opens it.
std::optional<crypto::Secret> UnwrapDEK(std::string_view iv, std::string_view sealed, std::string_view fmk,
                                        std::string_view prev) {
  for (std::string_view key : {fmk, prev}) {
    if (key.size() != 32) continue;
    auto gcm = crypto::AesGcm::New(key);
    if (!gcm) continue;
    auto dek = gcm->OpenWithNonce(iv, sealed);
    if (dek && dek->size() == 32) return crypto::Secret::Take(std::move(*dek));
    if (dek) crypto::Cleanse(*dek);
  }
  return std::nullopt;
}

struct StreamHeaderFields {
  std::string wrapIV, wrappedDEK, prefix;
  int log2 = 0;
};

base::Result<StreamHeaderFields> ParseStreamHeader(std::string_view h) {
  StreamHeaderFields s;
  s.wrapIV = std::string(h.substr(9, 12));
  s.wrappedDEK = std::string(h.substr(21, kWrappedKeySize));
  s.prefix = std::string(h.substr(69, kNoncePrefixSize));
  s.log2 = static_cast<unsigned char>(h[76]);
  if (s.log2 < kMinChunkLog2 || s.log2 > kMaxChunkLog2) {
    return base::Fail(Damaged(fmt::format("unsupported chunk size 2^{}", s.log2)));
  }
  return s;
}

base::Error NotComplete() { return Damaged("not a complete encrypted file"); }

// A version 1 blob under fmk only.
base::Result<std::string> OpenBlob(std::string_view fmk, std::string_view blob) {
  auto dek = UnwrapDEK(blob.substr(9, 12), blob.substr(21, kWrappedKeySize), fmk, {});
  if (!dek) return base::Fail(Damaged("the file key does not unwrap"));
  auto gcm = TRY(crypto::AesGcm::New(dek->view()));
  auto plain = gcm.OpenWithNonce(blob.substr(69, 12), blob.substr(kContentHeaderSize));
  if (!plain) return base::Fail(kErrDamaged);
  return plain;
}

}  // namespace

int64_t StreamBodySize(int64_t length, int chunkLog2) {
  int64_t chunk = int64_t{1} << chunkLog2;
  int64_t chunks = std::max<int64_t>(1, (length + chunk - 1) / chunk);
  return length + 16 * chunks;
}

std::string ChunkNonce(std::string_view prefix, uint32_t index, bool last) {
  std::string n(prefix);
  for (int s = 24; s >= 0; s -= 8) n.push_back(static_cast<char>(index >> s));
  n.push_back(last ? 1 : 0);
  return n;
}

base::Result<std::string> EncryptContent(std::string_view fmk, std::string_view content, RandomSource* rnd) {
  if (static_cast<int64_t>(content.size()) > kOneShotLimit) {
    return base::Fail(base::Errorf("e2e: {} bytes is over the one-shot limit; use the streamed format", content.size()));
  }
  WrappedKey w = TRY(WrapDEK(fmk, rnd));
  std::string nonce = TRY(RandomBytes(rnd, crypto::kGcmNonceSize));
  auto gcm = TRY(crypto::AesGcm::New(w.DEK.view()));
  std::string out;
  out.reserve(kContentHeaderSize + content.size() + kTag);
  out += e2eformat::kContentMagic;
  out.push_back(1);
  out += w.IV;
  out += w.Sealed;
  out += nonce;
  out.append(16, '\0');
  out += TRY(gcm.SealWithNonce(nonce, content));
  return out;
}

base::Result<StreamStart> StreamFileHeader(std::string_view fmk, int chunkLog2, RandomSource* rnd) {
  if (chunkLog2 < kMinChunkLog2 || chunkLog2 > kMaxChunkLog2) {
    return base::Fail(base::Errorf("e2e: unsupported chunk size 2^{}", chunkLog2));
  }
  WrappedKey w = TRY(WrapDEK(fmk, rnd));
  StreamStart s;
  s.Prefix = TRY(RandomBytes(rnd, kNoncePrefixSize));
  s.Header += e2eformat::kContentMagic;
  s.Header.push_back(2);
  s.Header += w.IV;
  s.Header += w.Sealed;
  s.Header += s.Prefix;
  s.Header.push_back(static_cast<char>(chunkLog2));
  s.Header.append(20, '\0');
  s.DEK = std::move(w.DEK);
  return s;
}

base::Result<int64_t> EncryptStream(base::Writer& dst, base::Reader& src, std::string_view dek, std::string_view prefix,
                                    int chunkLog2, int64_t length) {
  if (chunkLog2 < kMinChunkLog2 || chunkLog2 > kMaxChunkLog2) {
    return base::Fail(base::Errorf("e2e: unsupported chunk size 2^{}", chunkLog2));
  }
  if (prefix.size() != kNoncePrefixSize) return base::Fail("e2e: the nonce prefix must be 7 bytes");
  if (length < 0) return base::Fail("e2e: a negative size");
  const int64_t chunk = int64_t{1} << chunkLog2;
  const uint64_t chunks = std::max<uint64_t>(1, (static_cast<uint64_t>(length) + chunk - 1) / chunk);
  if (chunks > kMaxStreamChunks) return base::Fail("e2e: too many chunks for one stream");
  auto gcm = TRY(crypto::AesGcm::New(dek));
  ChunkSource in(src);
  WipedBuffer buf(static_cast<size_t>(chunk) + kTag);
  int64_t written = 0;
  for (uint64_t i = 0; i < chunks; i++) {
    bool last = i + 1 == chunks;
    size_t plen = last ? static_cast<size_t>(length - static_cast<int64_t>(i) * chunk) : static_cast<size_t>(chunk);
    size_t got = TRY(in.Fill(buf.bytes.data(), plen));
    if (got < plen) return base::Fail(kErrSizeChanged);
    if (last && !TRY(in.AtEnd())) return base::Fail(kErrSizeChanged);
    TRY(gcm.SealInPlace(ChunkNonce(prefix, static_cast<uint32_t>(i), last), buf.bytes.data(), plen,
                        buf.bytes.data() + plen));
    auto st = dst.Write(std::string_view(buf.bytes.data(), plen + kTag));
    if (!st) return base::Fail(st.error());
    written += static_cast<int64_t>(plen + kTag);
  }
  return written;
}

base::Status EncryptFile(base::Writer& dst, base::Reader& src, int64_t length, std::string_view fmk,
                         RandomSource* rnd) {
  if (length < 0) return base::Fail("e2e: a negative size");
  if (length > kOneShotLimit) {
    StreamStart s = TRY(StreamFileHeader(fmk, kStreamChunkLog2, rnd));
    TRY(dst.Write(s.Header));
    TRY(EncryptStream(dst, src, s.DEK.view(), s.Prefix, kStreamChunkLog2, length));
    return base::Ok();
  }
  ChunkSource in(src);
  std::string plain(static_cast<size_t>(length), '\0');
  auto got = in.Fill(plain.data(), plain.size());
  if (!got || *got < plain.size()) {
    crypto::Cleanse(plain);
    return got ? base::Fail(kErrSizeChanged) : base::Fail(got.error());
  }
  auto end = in.AtEnd();
  if (!end || !*end) {
    crypto::Cleanse(plain);
    return end ? base::Fail(kErrSizeChanged) : base::Fail(end.error());
  }
  auto blob = EncryptContent(fmk, plain, rnd);
  crypto::Cleanse(plain);
  if (!blob) return base::Fail(blob.error());
  return dst.Write(*blob);
}

base::Result<std::string> DecryptContent(std::string_view fmk, std::string_view content) {
  if (content.size() <= 112 || content.substr(0, 8) != e2eformat::kContentMagic) return base::Fail(NotComplete());
  int version = static_cast<unsigned char>(content[8]);
  if (version == 2) {
    base::StringReader in{std::string(content)};
    base::StringWriter out;
    TRY(DecryptFileStream(out, in, fmk, {}));
    return out.Take();
  }
  if (version == 1) return OpenBlob(fmk, content);
  return base::Fail(base::Errorf("unsupported encrypted-file version {}", version));
}

base::Status DecryptFileStream(base::Writer& dst, base::Reader& src, std::string_view fmk, std::string_view prev) {
  std::string header(kContentHeaderSize, '\0');
  ChunkSource in(src);
  size_t got = TRY(in.Fill(header.data(), header.size()));
  if (got < header.size() || std::string_view(header).substr(0, 8) != e2eformat::kContentMagic) {
    return base::Fail(NotComplete());
  }
  int version = static_cast<unsigned char>(header[8]);
  if (version == 1) {
    // At most the one-shot limit, its tag and one byte more to tell; the
    // first MiB is read before the room for a whole blob is taken.
    constexpr size_t kCap = static_cast<size_t>(kOneShotLimit) + 17;
    std::string blob = header;
    for (size_t want : {size_t{1} << 20, kCap - (size_t{1} << 20)}) {
      size_t old = blob.size();
      blob.resize(old + want);
      size_t k = TRY(in.Fill(blob.data() + old, want));
      blob.resize(old + k);
      if (k < want) break;
    }
    if (blob.size() - kContentHeaderSize > static_cast<size_t>(kOneShotLimit) + 16) {
      return base::Fail(Damaged("a version 1 file larger than the one-shot limit"));
    }
    auto plain = OpenBlob(fmk, blob);
    if (!plain && prev.size() == 32) plain = OpenBlob(prev, blob);
    if (!plain) return base::Fail(plain.error());
    auto st = dst.Write(*plain);
    crypto::Cleanse(*plain);
    return st;
  }
  if (version != 2) return base::Fail(Unsupported({fmt::format("encrypted-file version {}", version)}));
  StreamHeaderFields h = TRY(ParseStreamHeader(header));
  auto dek = UnwrapDEK(h.wrapIV, h.wrappedDEK, fmk, prev);
  if (!dek) return base::Fail(Damaged("the file key does not unwrap"));
  // The chunks follow in the same buffered source.
  struct Rest final : base::Reader {
    ChunkSource& in;
    explicit Rest(ChunkSource& s) : in(s) {}
    base::Result<size_t> Read(char* buf, size_t n) override { return in.Fill(buf, n); }
  } rest(in);
  TRY(DecryptStream(dst, rest, dek->view(), h.prefix, h.log2, -1));
  return base::Ok();
}

base::Result<int64_t> DecryptStream(base::Writer& dst, base::Reader& src, std::string_view dek,
                                    std::string_view prefix, int chunkLog2, int64_t expected) {
  if (chunkLog2 < kMinChunkLog2 || chunkLog2 > kMaxChunkLog2) {
    return base::Fail(Damaged(fmt::format("unsupported chunk size 2^{}", chunkLog2)));
  }
  if (prefix.size() != kNoncePrefixSize) return base::Fail(Damaged("the nonce prefix is not 7 bytes"));
  auto gcm = TRY(crypto::AesGcm::New(dek));
  const size_t full = (size_t{1} << chunkLog2) + kTag;
  ChunkSource in(src);
  WipedBuffer buf(full);
  int64_t total = 0;
  for (uint64_t i = 0;; i++) {
    if (i >= kMaxStreamChunks) return base::Fail(Damaged("too many chunks"));
    size_t got = TRY(in.Fill(buf.bytes.data(), full));
    if (got == 0) return base::Fail(ErrTruncated());
    bool last = got < full || TRY(in.AtEnd());
    if (got < kTag) return base::Fail(ErrTruncated());
    if (last && got == kTag && i > 0) return base::Fail(Damaged("the body ends in an empty chunk no writer produces"));
    size_t plen = got - kTag;
    if (!gcm.OpenInPlace(ChunkNonce(prefix, static_cast<uint32_t>(i), last), buf.bytes.data(), plen,
                         buf.bytes.data() + plen)) {
      return base::Fail(Damaged(
          fmt::format("chunk {} failed authentication (damaged, reordered, truncated or extended)", i)));
    }
    total += static_cast<int64_t>(plen);
    if (expected >= 0 && total > expected) return base::Fail(ErrLengthMismatch());
    TRY(dst.Write(std::string_view(buf.bytes.data(), plen)));
    if (last) break;
  }
  if (expected >= 0 && total != expected) return base::Fail(ErrLengthMismatch());
  return total;
}

base::Result<std::optional<std::string>> RewrapFileKey(std::string_view header, std::string_view fmk,
                                                       std::string_view prev, RandomSource* rnd) {
  if (header.size() < kContentHeaderSize || header.substr(0, 8) != e2eformat::kContentMagic) {
    return base::Fail(NotComplete());
  }
  std::string_view iv = header.substr(9, 12), sealed = header.substr(21, kWrappedKeySize);
  if (UnwrapDEK(iv, sealed, fmk, {})) return std::optional<std::string>();
  auto dek = UnwrapDEK(iv, sealed, prev, {});
  if (!dek) return base::Fail(Damaged("the file key does not unwrap"));
  std::string nonce = TRY(RandomBytes(rnd, crypto::kGcmNonceSize));
  auto gcm = TRY(crypto::AesGcm::New(fmk));
  std::string out(header.substr(0, kContentHeaderSize));
  std::string resealed = TRY(gcm.SealWithNonce(nonce, dek->view()));
  out.replace(9, 12, nonce);
  out.replace(21, kWrappedKeySize, resealed);
  return std::optional<std::string>(std::move(out));
}

}  // namespace tavmo::e2ecrypt
