// What every S3 object operation shares about integrity and identity:
// the checksums a client may ask for on an upload (Content-MD5, the
// x-amz-checksum headers and trailers, a signed payload digest), the ETag
// of an object with a bounded in-memory cache of the ETags this server
// computed, and the modification time a client may give an object.
//
// A ChecksumSet and a CheckedBody belong to one request; the ETagCache is
// shared by every request and locks for one lookup or insertion only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "lib/http/headers.h"

namespace tavmo::s3 {

inline const base::Sentinel ErrChecksum{"s3api: the object did not match the checksum the client sent"};
inline const base::Sentinel ErrTrailerMissing{"s3api: an announced checksum trailer was not sent"};

inline constexpr std::string_view kEmptyETag = "\"d41d8cd98f00b204e9800998ecf8427e\"";

// A failed check; the error carrying it reads "the <Header> you specified
// did not match what we received (<Got>)" and is also ErrChecksum.
struct ChecksumError {
  std::string Header;
  std::string Want;
  std::string Got;
  base::Error AsError() const;
};

// A running digest of one requested check.
class Digest {
 public:
  virtual ~Digest() = default;
  virtual void Add(std::string_view data) = 0;
  virtual std::string Sum() const = 0;  // raw bytes
};

// The checks one upload asked for, fed by Add with every byte of the body.
class ChecksumSet {
 public:
  // From the request's header fields.
  static ChecksumSet FromHeaders(const http::Headers& h);
  ChecksumSet() = default;
  ChecksumSet(ChecksumSet&&) = default;
  ChecksumSet& operator=(ChecksumSet&&) = default;

  void Add(std::string_view data);
  // After the whole body: the first failing check as a ChecksumError, or
  // ErrTrailerMissing for an announced trailer that did not come (no
  // trailers at all for a plain body).
  base::Status Verify(const std::optional<std::map<std::string, std::string>>& trailers) const;
  bool empty() const { return checks_.empty(); }
  size_t size() const { return checks_.size(); }
  // The running MD5 of the Content-MD5 check; null when none was asked.
  const Digest* ContentMD5() const;

 private:
  struct check {
    std::string Name;
    std::string Want;
    bool hex = false;  // compared as lower-case hex, not Base64
    std::unique_ptr<Digest> h;
  };
  std::vector<check> checks_;
};

// The answer to a failed check: "BadDigest" for Content-MD5, the signed
// payload digest and anything that is no ChecksumError, else
// "XAmzContentChecksumMismatch"; a missing trailer "MalformedTrailerError".
std::string_view ChecksumCode(const base::Error& err);

// A body of known length read through the upload's MD5 and checksums (a
// Content-MD5 check's digest is the MD5: the body is hashed once). The
// read that delivers the last byte first runs atEnd (the chunked
// decoder's end check) and the checksums; a failure there is what that
// read answers, so the writer under it never sees a complete body that
// did not verify. Fewer bytes than the length is kErrUnexpectedEOF.
class CheckedBody final : public base::Reader {
 public:
  using EndCheck = std::function<base::Status()>;
  using TrailerSource = std::function<const std::optional<std::map<std::string, std::string>>&()>;
  CheckedBody(base::Reader& inner, int64_t length, ChecksumSet checks, EndCheck at_end, TrailerSource trailers);
  ~CheckedBody() override;

  base::Result<size_t> Read(char* buf, size_t n) override;
  // The hex MD5 of the body once it was read whole.
  std::string MD5Hex() const;
  // The error that ended reading, if any.
  const std::optional<base::Error>& Failure() const { return failed_; }

 private:
  base::Status finish();
  base::Reader& inner_;
  int64_t remain_;
  ChecksumSet checks_;
  EndCheck atEnd_;
  TrailerSource trailers_;
  std::unique_ptr<Digest> md5_;
  std::optional<base::Error> failed_;
};

// ETags this server computed, by storage, key, size and modification
// time; dropped whole past 8192 entries.
class ETagCache {
 public:
  static constexpr size_t kMaxEntries = 8192;
  static std::string Key(int64_t storage_id, std::string_view key, int64_t size, base::Time mtime);
  std::optional<std::string> Get(const std::string& key) const;
  void Put(const std::string& key, std::string etag);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string> m_;
};

// The X-Amz-Meta-Mtime time when it is a finite number of seconds above 0
// and at most 4102444800 (2100-01-01); none otherwise.
std::optional<base::Time> ParseAmzMtime(const http::Headers& h);
// X-Amz-Metadata-Directive is REPLACE (any letter case).
bool ReplaceRequested(const http::Headers& h);

}  // namespace tavmo::s3
