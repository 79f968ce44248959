#include "protocols/s3/chunked.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/secret.h"

namespace tavmo::s3 {

namespace {

constexpr size_t kReadAhead = 65536;
constexpr size_t kMaxChunkLine = 4096;
constexpr int kMaxTrailerLines = 8;

base::Error malformedChunk() { return base::Error(ErrMalformedChunked); }

}  // namespace

ChunkedReader::ChunkedReader(base::Reader& body, const Request& parsed, std::string_view secret, bool verify)
    : body_(body), verify_(verify), prevSig_(parsed.Signature) {
  if (verify_) {
    key_ = SigningKey(secret, parsed.Date, parsed.Region, parsed.Service);
    dateStamp_ = AmzDate(parsed.Timestamp);
    scope_ = parsed.Scope();
  }
}

ChunkedReader::~ChunkedReader() { crypto::Cleanse(key_); }

base::Result<size_t> ChunkedReader::fill() {
  if (bodyEOF_) return size_t{0};
  if (inPos_ > 0) {
    in_.erase(0, inPos_);
    inPos_ = 0;
  }
  size_t have = in_.size();
  in_.resize(kReadAhead);
  auto n = body_.Read(in_.data() + have, kReadAhead - have);
  if (!n) {
    in_.resize(have);
    return base::Fail(n.error());
  }
  in_.resize(have + *n);
  if (*n == 0) bodyEOF_ = true;
  return *n;
}

base::Result<size_t> ChunkedReader::readRaw(char* buf, size_t n) {
  if (inPos_ < in_.size()) {
    size_t k = std::min(n, in_.size() - inPos_);
    std::memcpy(buf, in_.data() + inPos_, k);
    inPos_ += k;
    return k;
  }
  if (bodyEOF_) return size_t{0};
  // Large reads go straight to the body; small ones through the buffer.
  if (n >= kReadAhead) {
    size_t k = TRY(body_.Read(buf, n));
    if (k == 0) bodyEOF_ = true;
    return k;
  }
  size_t got = TRY(fill());
  if (got == 0) return size_t{0};
  return readRaw(buf, n);
}

base::Result<std::string> ChunkedReader::readLine() {
  for (;;) {
    std::string_view avail(in_.data() + inPos_, in_.size() - inPos_);
    size_t nl = avail.find('\n');
    if (nl != std::string_view::npos) {
      if (nl + 1 > kMaxChunkLine) return base::Fail(malformedChunk());
      std::string line(avail.substr(0, nl + 1));
      inPos_ += nl + 1;
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      return line;
    }
    if (avail.size() >= kMaxChunkLine) return base::Fail(malformedChunk());
    auto got = fill();
    if (!got || *got == 0) return base::Fail(malformedChunk());
  }
}

base::Status ChunkedReader::checkChunk(std::string_view sig, std::string_view data) {
  std::string toSign = fmt::format("AWS4-HMAC-SHA256-PAYLOAD\n{}\n{}\n{}\n{}\n{}", dateStamp_, scope_, prevSig_,
                                   kEmptySHA256, crypto::Sha256Hex(data));
  std::string want = base::HexEncode(crypto::HmacSha256(key_, toSign));
  if (!crypto::ConstantTimeEqual(want, sig)) return base::Fail(ErrChunkSignature);
  prevSig_ = std::move(want);
  return base::Ok();
}

void ChunkedReader::readTrailers() {
  std::map<std::string, std::string> out;
  for (int i = 0; i < kMaxTrailerLines; i++) {
    auto line = readLine();
    if (!line) break;
    if (base::TrimSpace(*line).empty()) {
      if (!out.empty()) break;
      continue;
    }
    size_t colon = line->find(':');
    if (colon == std::string::npos) break;
    out[base::ToLower(base::TrimSpace(std::string_view(*line).substr(0, colon)))] =
        std::string(base::TrimSpace(std::string_view(*line).substr(colon + 1)));
  }
  trailers_ = std::move(out);
}

base::Status ChunkedReader::nextChunk() {
  std::string line = TRY(readLine());
  std::string_view sizeText = line, ext;
  if (size_t semi = line.find(';'); semi != std::string::npos) {
    sizeText = std::string_view(line).substr(0, semi);
    ext = std::string_view(line).substr(semi + 1);
  }
  sizeText = base::TrimSpace(sizeText);
  int64_t size = 0;
  auto [end, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
  if (sizeText.empty() || ec != std::errc() || end != sizeText.data() + sizeText.size() || size < 0 ||
      size > kMaxChunk) {
    return base::Fail(malformedChunk());
  }
  std::string sig;
  if (!base::TrimSpace(ext).empty()) {
    size_t eq = ext.find('=');
    if (eq == std::string_view::npos || base::TrimSpace(ext.substr(0, eq)) != "chunk-signature") {
      return base::Fail(malformedChunk());
    }
    sig = base::TrimSpace(ext.substr(eq + 1));
  }
  if (verify_ && sig.empty()) return base::Fail(malformedChunk());
  if (size == 0) {
    if (verify_) TRY(checkChunk(sig, ""));
    done_ = true;
    readTrailers();
    return base::Ok();
  }
  if (!verify_) {
    streamLeft_ = size;
    return base::Ok();
  }
  // The chunk's memory grows with the bytes that arrive, so a client that
  // announces 16 MiB and sends little holds little.
  auto want = static_cast<size_t>(size);
  buf_.clear();
  // Reserved whole (large buffers are mapped, and their pages are only
  // touched as bytes arrive), so the memory goes back when the chunk does.
  buf_.reserve(want);
  bufPos_ = 0;
  while (buf_.size() < want) {
    size_t got = buf_.size();
    buf_.resize(got + std::min(kReadAhead, want - got));
    size_t k = TRY(readRaw(buf_.data() + got, buf_.size() - got));
    buf_.resize(got + k);
    if (k == 0) return base::Fail(malformedChunk());
  }
  TRY(checkChunk(sig, buf_));
  char crlf[2];
  for (size_t i = 0; i < 2; i++) {
    size_t k = TRY(readRaw(crlf + i, 1));
    if (k == 0) return base::Fail(malformedChunk());
  }
  if (crlf[0] != '\r' || crlf[1] != '\n') return base::Fail(malformedChunk());
  return base::Ok();
}

base::Result<size_t> ChunkedReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  for (;;) {
    if (bufPos_ < buf_.size()) {
      size_t k = std::min(n, buf_.size() - bufPos_);
      std::memcpy(buf, buf_.data() + bufPos_, k);
      bufPos_ += k;
      if (bufPos_ == buf_.size()) {
        buf_.clear();
        bufPos_ = 0;
      }
      return k;
    }
    if (err_) return base::Fail(*err_);
    if (streamLeft_ > 0) {
      auto k = readRaw(buf, static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), streamLeft_)));
      if (!k || *k == 0) {
        err_ = k ? malformedChunk() : k.error();
        return base::Fail(*err_);
      }
      streamLeft_ -= static_cast<int64_t>(*k);
      if (streamLeft_ == 0) {
        char crlf[2];
        bool ok = true;
        for (size_t i = 0; i < 2 && ok; i++) {
          auto c = readRaw(crlf + i, 1);
          ok = c && *c == 1;
        }
        if (!ok || crlf[0] != '\r' || crlf[1] != '\n') {
          // The bytes of this read are good; the next read fails.
          err_ = malformedChunk();
        }
      }
      return *k;
    }
    if (done_) return size_t{0};
    if (auto st = nextChunk(); !st) {
      // Nothing of a chunk that failed is ever handed out.
      buf_.clear();
      bufPos_ = 0;
      err_ = st.error();
      return base::Fail(*err_);
    }
  }
}

base::Status ExactBody::probe() {
  char one;
  size_t k = TRY(cr_.Read(&one, 1));
  if (k == 0) return base::Ok();
  bad_ = true;
  return base::Fail(ErrDecodedLength);
}

base::Result<size_t> ExactBody::Read(char* buf, size_t n) {
  if (bad_) return base::Fail(ErrDecodedLength);
  if (remain_ == 0) {
    TRY(probe());
    return size_t{0};
  }
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), remain_));
  size_t k = TRY(cr_.Read(buf, want));
  if (k == 0) {
    bad_ = true;
    return base::Fail(ErrDecodedLength);
  }
  remain_ -= static_cast<int64_t>(k);
  return k;
}

base::Status ExactBody::Finish() {
  if (bad_ || remain_ > 0) {
    bad_ = true;
    return base::Fail(ErrDecodedLength);
  }
  return probe();
}

base::Result<int64_t> DecodedLength(std::string_view header) {
  std::string_view v = base::TrimSpace(header);
  if (v.empty()) {
    return base::Fail(base::Errorf("{}: x-amz-decoded-content-length is required for a chunked body",
                                   ErrMalformedChunked.message())
                          .WithSentinel(ErrMalformedChunked));
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size() || n < 0) return base::Fail(malformedChunk());
  return n;
}

}  // namespace tavmo::s3
