#include "protocols/s3/checksum.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/strings.h"
#include "lib/crypto/crc.h"
#include "lib/crypto/hash.h"

namespace tavmo::s3 {

namespace {

constexpr double kLatestMtime = 4102444800.0;  // 2100-01-01T00:00:00Z

class hashDigest final : public Digest {
 public:
  explicit hashDigest(crypto::Hasher::Algorithm a) : h_(a) {}
  void Add(std::string_view data) override { (void)h_.Write(data); }
  std::string Sum() const override { return h_.Sum(); }

 private:
  crypto::Hasher h_;
};

class crcDigest final : public Digest {
 public:
  explicit crcDigest(bool castagnoli) : castagnoli_(castagnoli) {}
  void Add(std::string_view data) override { c_ = castagnoli_ ? crypto::Crc32c(data, c_) : crypto::Crc32(data, c_); }
  std::string Sum() const override { return crypto::CrcBytes(c_); }

 private:
  bool castagnoli_;
  uint32_t c_ = 0;
};

// The checksum algorithms by lower-case name.
std::unique_ptr<Digest> newDigest(std::string_view algorithm) {
  if (algorithm == "crc32") return std::make_unique<crcDigest>(false);
  if (algorithm == "crc32c") return std::make_unique<crcDigest>(true);
  if (algorithm == "sha1") return std::make_unique<hashDigest>(crypto::Hasher::Algorithm::kSha1);
  if (algorithm == "sha256") return std::make_unique<hashDigest>(crypto::Hasher::Algorithm::kSha256);
  return nullptr;
}
constexpr std::string_view kAlgorithms[] = {"crc32", "crc32c", "sha1", "sha256"};

// A header's value without outer white space.
std::string trimmedField(const http::Headers& h, std::string_view name) {
  return std::string(base::TrimSpace(h.Get(name)));
}

bool isHexDigest(std::string_view v) {
  if (v.size() != 64) return false;
  for (char c : v) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

base::Error ChecksumError::AsError() const {
  return base::Errorf("the {} you specified did not match what we received ({})", Header, Got)
      .WithSentinel(ErrChecksum)
      .WithPayload(*this);
}

ChecksumSet ChecksumSet::FromHeaders(const http::Headers& h) {
  ChecksumSet s;
  if (std::string md5 = trimmedField(h, "Content-MD5"); !md5.empty()) {
    s.checks_.push_back({"Content-MD5", md5, false,
                         std::make_unique<hashDigest>(crypto::Hasher::Algorithm::kMd5)});
  }
  for (std::string_view algo : kAlgorithms) {
    std::string header = "X-Amz-Checksum-" + std::string(algo);
    if (std::string v = trimmedField(h, header); !v.empty()) {
      s.checks_.push_back({"x-amz-checksum-" + std::string(algo), std::string(v), false, newDigest(algo)});
    }
  }
  if (std::string sha = trimmedField(h, "X-Amz-Content-Sha256"); isHexDigest(sha)) {
    s.checks_.push_back({"X-Amz-Content-Sha256", sha, true,
                         std::make_unique<hashDigest>(crypto::Hasher::Algorithm::kSha256)});
  }
  for (const std::string& value : h.Values("X-Amz-Trailer")) {
    for (const std::string& raw : base::Split(value, ",")) {
      std::string name = base::ToLower(base::TrimSpace(raw));
      if (!name.starts_with("x-amz-checksum-")) continue;
      if (auto d = newDigest(std::string_view(name).substr(15))) s.checks_.push_back({name, "", false, std::move(d)});
    }
  }
  return s;
}

const Digest* ChecksumSet::ContentMD5() const {
  for (const auto& c : checks_)
    if (c.Name == "Content-MD5") return c.h.get();
  return nullptr;
}

void ChecksumSet::Add(std::string_view data) {
  for (auto& c : checks_) c.h->Add(data);
}

base::Status ChecksumSet::Verify(const std::optional<std::map<std::string, std::string>>& trailers) const {
  for (const auto& c : checks_) {
    std::string want = c.Want;
    if (want.empty()) {
      // An announced trailer must arrive: a check that never happens
      // would pass an upload nobody verified.
      if (!trailers) return base::Fail(base::Errorf("{}: {}", ErrTrailerMissing.message(), c.Name).WithSentinel(ErrTrailerMissing));
      auto it = trailers->find(c.Name);
      if (it == trailers->end() || base::TrimSpace(it->second).empty()) {
        return base::Fail(base::Errorf("{}: {}", ErrTrailerMissing.message(), c.Name).WithSentinel(ErrTrailerMissing));
      }
      want = base::TrimSpace(it->second);
    }
    std::string sum = c.h->Sum();
    if (c.hex) {
      std::string got = base::HexEncode(sum);
      if (!base::EqualFold(got, want)) return base::Fail(ChecksumError{c.Name, want, got}.AsError());
      continue;
    }
    // Base64 is compared exactly: letter case is part of its value.
    std::string got = base::Base64Encode(sum);
    if (got != want) return base::Fail(ChecksumError{c.Name, want, got}.AsError());
  }
  return base::Ok();
}

std::string_view ChecksumCode(const base::Error& err) {
  if (base::Is(err, ErrTrailerMissing)) return "MalformedTrailerError";
  const ChecksumError* c = base::As<ChecksumError>(err);
  if (c == nullptr || c->Header == "Content-MD5" || c->Header == "X-Amz-Content-Sha256") return "BadDigest";
  return "XAmzContentChecksumMismatch";
}

// ---- the checked body --------------------------------------------------------------

CheckedBody::CheckedBody(base::Reader& inner, int64_t length, ChecksumSet checks, EndCheck at_end,
                         TrailerSource trailers)
    : inner_(inner),
      remain_(length),
      checks_(std::move(checks)),
      atEnd_(std::move(at_end)),
      trailers_(std::move(trailers)) {
  if (checks_.ContentMD5() == nullptr) md5_ = std::make_unique<hashDigest>(crypto::Hasher::Algorithm::kMd5);
}

CheckedBody::~CheckedBody() = default;

base::Status CheckedBody::finish() {
  if (atEnd_) TRY(atEnd_());
  static const std::optional<std::map<std::string, std::string>> kNone;
  return checks_.Verify(trailers_ ? trailers_() : kNone);
}

base::Result<size_t> CheckedBody::Read(char* buf, size_t n) {
  if (failed_) return base::Fail(*failed_);
  if (remain_ == 0) return size_t{0};
  if (n == 0) return size_t{0};
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), remain_));
  auto k = inner_.Read(buf, want);
  if (!k) {
    failed_ = k.error();
    return base::Fail(*failed_);
  }
  if (*k == 0) {
    failed_ = base::Error(base::kErrUnexpectedEOF);
    return base::Fail(*failed_);
  }
  std::string_view got(buf, *k);
  if (md5_) md5_->Add(got);
  checks_.Add(got);
  remain_ -= static_cast<int64_t>(*k);
  if (remain_ == 0) {
    if (auto st = finish(); !st) {
      failed_ = st.error();
      return base::Fail(*failed_);
    }
  }
  return *k;
}

std::string CheckedBody::MD5Hex() const {
  const Digest* md5 = md5_ ? md5_.get() : checks_.ContentMD5();
  return base::HexEncode(md5->Sum());
}

// ---- ETags ---------------------------------------------------------------------------

std::string ETagCache::Key(int64_t storage_id, std::string_view key, int64_t size, base::Time mtime) {
  std::string out = std::to_string(storage_id);
  out += '\0';
  out += key;
  out += '\0';
  out += std::to_string(size);
  out += '\0';
  out += std::to_string(base::UnixNanos(mtime));
  return out;
}

std::optional<std::string> ETagCache::Get(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return std::nullopt;
  return it->second;
}

void ETagCache::Put(const std::string& key, std::string etag) {
  std::lock_guard lock(mu_);
  if (m_.size() > kMaxEntries) m_.clear();
  m_[key] = std::move(etag);
}

size_t ETagCache::Size() const {
  std::lock_guard lock(mu_);
  return m_.size();
}

// ---- modification times --------------------------------------------------------------

std::optional<base::Time> ParseAmzMtime(const http::Headers& h) {
  std::string text = trimmedField(h, "X-Amz-Meta-Mtime");
  std::string_view v = text;
  if (v.empty()) return std::nullopt;
  if (v.front() == '+') v.remove_prefix(1);
  double f = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), f);
  if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(f) || f <= 0 || f > kLatestMtime) {
    return std::nullopt;
  }
  double whole = std::floor(f);
  auto nanos = static_cast<int64_t>((f - whole) * 1e9);
  return base::FromUnixNanos(static_cast<int64_t>(whole) * 1000000000 + nanos);
}

bool ReplaceRequested(const http::Headers& h) {
  return base::EqualFold(base::TrimSpace(h.Get("X-Amz-Metadata-Directive")), "REPLACE");
}

}  // namespace tavmo::s3
