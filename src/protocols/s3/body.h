// The body of an S3 upload (PutObject, UploadPart) as its request sends
// it: a plain body of known length, or an aws-chunked one decoded and held
// to its declared length, read through the upload's checksums; the answers
// to a body that failed; the type recorded for a written file. Per request.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/io.h"
#include "lib/http/request.h"
#include "protocols/s3/checksum.h"
#include "protocols/s3/chunked.h"
#include "protocols/s3/sigv4.h"

namespace tavmo::s3 {

struct UploadBody {
  base::Reader* reader = nullptr;
  int64_t size = 0;
  std::unique_ptr<ChunkedReader> chunked;
  std::unique_ptr<ExactBody> exact;
  bool signedChunks = false;  // the chunks carry signatures (and are held whole)
};

// The body of r, checked as far as its header fields allow.
base::Status RequestBody(const http::Request& r, const Authenticator& auth, UploadBody& out);
// body read through r's checksums, the chunked end check and trailers.
CheckedBody CheckedBodyOf(const http::Request& r, UploadBody& body);
// The status and code that answer a failed body; the message is BodyMessage.
std::pair<int, std::string_view> BodyAnswer(const base::Error& err);
std::string BodyMessage(const base::Error& err);
// The type recorded for a file written at key.
std::string MimeFor(const http::Request& r, std::string_view key);

// One of a bounded number of slots, given back on every way out.
class StreamSlot {
 public:
  StreamSlot(std::atomic<int>& n, int max) : n_(n) { held_ = n_.fetch_add(1) < max; }
  ~StreamSlot() { n_.fetch_sub(1); }
  StreamSlot(const StreamSlot&) = delete;
  StreamSlot& operator=(const StreamSlot&) = delete;
  bool held() const { return held_; }

 private:
  std::atomic<int>& n_;
  bool held_ = false;
};

}  // namespace tavmo::s3
