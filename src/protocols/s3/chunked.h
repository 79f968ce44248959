// The aws-chunked body encoding: a body sent as hexadecimal-sized chunks,
// each optionally carrying a signature chained to the previous one, then
// a final empty chunk and optional trailers (checksums sent after the
// data). ChunkedReader decodes it, ExactBody holds it to the length the
// client declared. Both are used by the one request thread that reads the
// body.
//
// A signed chunk is read whole (at most 16 MiB) and handed on only after
// its signature matched; an unsigned one streams through. Header lines
// are capped at 4096 bytes, trailers at 8 lines.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "protocols/s3/sigv4.h"

namespace tavmo::s3 {

inline const base::Sentinel ErrMalformedChunked{"s3api: malformed aws-chunked body"};
inline const base::Sentinel ErrChunkSignature{"s3api: chunk signature does not match"};
inline const base::Sentinel ErrDecodedLength{"s3api: the decoded body does not match x-amz-decoded-content-length"};

inline constexpr int64_t kMaxChunk = 16 << 20;

class ChunkedReader final : public base::Reader {
 public:
  // secret is needed only when verify is set; the chain starts at the
  // request's own signature.
  ChunkedReader(base::Reader& body, const Request& parsed, std::string_view secret, bool verify);
  ~ChunkedReader() override;
  ChunkedReader(const ChunkedReader&) = delete;
  ChunkedReader& operator=(const ChunkedReader&) = delete;

  base::Result<size_t> Read(char* buf, size_t n) override;
  // The trailers (lower-case names), once the final chunk was read.
  const std::optional<std::map<std::string, std::string>>& Trailers() const { return trailers_; }

 private:
  base::Status nextChunk();
  base::Result<std::string> readLine();
  base::Result<size_t> fill();
  base::Result<size_t> readRaw(char* buf, size_t n);
  base::Status checkChunk(std::string_view sig, std::string_view data);
  void readTrailers();

  base::Reader& body_;
  std::string in_;  // read-ahead from the body
  size_t inPos_ = 0;
  bool bodyEOF_ = false;
  bool verify_;
  std::string key_, prevSig_, dateStamp_, scope_;
  std::string buf_;  // bytes of a signed chunk not yet handed out
  size_t bufPos_ = 0;
  int64_t streamLeft_ = 0;  // bytes of an unsigned chunk still to pass through
  bool done_ = false;
  std::optional<base::Error> err_;
  std::optional<std::map<std::string, std::string>> trailers_;
};

// Reads a chunked body that must decode to exactly length bytes.
class ExactBody final : public base::Reader {
 public:
  ExactBody(ChunkedReader& cr, int64_t length) : cr_(cr), remain_(length) {}
  base::Result<size_t> Read(char* buf, size_t n) override;
  // None only when the stream ended exactly at the declared length.
  base::Status Finish();
  bool Bad() const { return bad_; }

 private:
  base::Status probe();
  ChunkedReader& cr_;
  int64_t remain_;
  bool bad_ = false;
};

// The X-Amz-Decoded-Content-Length value.
base::Result<int64_t> DecodedLength(std::string_view header);

}  // namespace tavmo::s3
