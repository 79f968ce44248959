// The HTTP/1.1 request parser: the header block and chunked bodies.
//
// Strict on framing (RFC 9112): a bare LF, a folded header line, a
// malformed, duplicated-and-different or overflowing Content-Length, a
// transfer coding other than one "chunked", both framings at once, a
// missing or malformed Host, userinfo in an absolute target and "%00" in a
// target are refused. Every buffer fed by the client has a cap. Pure code
// (no I/O, no Boost): the server and the fuzz harness drive it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/http/headers.h"

namespace tavmo::http {

struct RequestHead {
  std::string method;
  std::string target;
  int major = 1, minor = 1;
  Headers header;
  bool chunked = false;
  int64_t content_length = -1;  // -1: no Content-Length
  // Tokens of every Connection field.
  bool conn_close = false;
  bool conn_keep_alive = false;
};

enum class ParseStatus { kNeedMore, kDone, kBad };

// Parses one header block. Feed gets every byte received for the request
// so far (the same prefix each time, growing); it resumes where it left
// off, so a block arriving a byte at a time costs linear time.
class HeadParser {
 public:
  HeadParser(size_t max_block, size_t max_field) : max_block_(max_block), max_field_(max_field) {}

  ParseStatus Feed(std::string_view data);
  // After kDone: the header block's length (bytes to consume).
  size_t used() const { return pos_; }
  RequestHead& head() { return head_; }
  // After kBad: the status to answer (400, 414 or 431) and why.
  int status() const { return status_; }
  std::string_view reason() const { return reason_; }

 private:
  ParseStatus Fail(int status, std::string_view why);
  ParseStatus Line(std::string_view line);
  ParseStatus Finish();

  size_t max_block_, max_field_;
  size_t pos_ = 0;   // start of the next line
  size_t scan_ = 0;  // bytes already searched for a line end
  bool have_request_line_ = false;
  RequestHead head_;
  int status_ = 0;
  std::string reason_;
};

// Decodes a chunked body. Chunk-size lines with their extensions and the
// trailer section are capped; trailer fields are checked and dropped.
class ChunkDecoder {
 public:
  static constexpr size_t kMaxLine = 4096;  // a chunk-size line with its extensions

  explicit ChunkDecoder(size_t max_trailer = 64 * 1024) : max_trailer_(max_trailer) {}

  // Consumes from in, writing body bytes to out (at most out_n). Returns
  // the input bytes consumed; *produced gets the body bytes written.
  size_t Feed(std::string_view in, char* out, size_t out_n, size_t* produced);
  bool done() const { return state_ == kDone; }
  bool bad() const { return state_ == kBad; }
  std::string_view reason() const { return reason_; }

 private:
  enum State { kSize, kSizeWS, kExt, kSizeLF, kData, kDataCR, kDataLF, kTrailerStart, kTrailer, kTrailerLF, kEndLF, kDone, kBad };
  void Fail(std::string_view why);
  void TrailerLine();

  size_t max_trailer_;
  State state_ = kSize;
  int digits_ = 0;
  uint64_t size_ = 0;
  uint64_t left_ = 0;
  size_t line_bytes_ = 0;
  size_t trailer_bytes_ = 0;
  std::string line_;
  std::string reason_;
};

// Parses a Content-Length value: digits only, at most 2^63-1; -1 if not.
int64_t ParseContentLength(std::string_view v);
// True when v is a valid Host value (uri-host [":" port], may be empty).
bool ValidHost(std::string_view v);
// True when a comma-separated list field holds token (ignoring case).
bool HasToken(std::string_view list, std::string_view token);

}  // namespace tavmo::http
