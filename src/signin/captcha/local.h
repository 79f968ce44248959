// The built-in proof-of-work challenge and the once-only marks.
//
// Local issues challenges the browser solves by finding the hidden number
// whose SHA-256 with the salt gives the published hash; each challenge is
// signed with the server's key, so nothing is kept per challenge. Marks is
// the small once-only store of spent challenges, accepted provider tokens,
// the fallback flag and spent passes; the catalogue implements it, and
// MemoryMarks holds it in memory. Local is immutable and MemoryMarks is
// locked, so both are safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tavmo::db {
class Store;
}

namespace tavmo::captcha {

struct Challenge {
  std::string Algorithm = "SHA-256";
  std::string Salt;
  std::string Hash;
  std::string Signature;
  int64_t MaxNumber = 0;
};
void to_json(nlohmann::ordered_json& j, const Challenge& c);

struct LocalResult {
  bool OK = false;
  std::string Reason;
  std::string Signature;
  int64_t Expires = 0;
};

class Local {
 public:
  std::string Key;
  base::Duration TTL{};  // 0 or less: 10 minutes
  int64_t MaxNumber = 0;  // 0 or less: 200,000
  std::function<base::Time()> Now;

  int64_t Max() const { return MaxNumber > 0 ? MaxNumber : 200'000; }
  base::Result<Challenge> Issue() const;
  Challenge IssueWith(std::string_view random, int64_t number, base::Time at) const;
  // consume gets the signature and the time left, and answers whether the
  // solution was spent now (false: already spent).
  LocalResult Verify(std::string_view payload,
                     const std::function<bool(const std::string&, base::Duration)>& consume = nullptr) const;

 private:
  base::Time now() const { return Now ? Now() : base::Now(); }
};

std::string HashFor(std::string_view salt, int64_t number);
std::string SignatureFor(std::string_view key, std::string_view hash);
std::optional<int64_t> ExpiresOf(std::string_view salt);

// Once-only marks; times are Unix seconds.
class Marks {
 public:
  virtual ~Marks() = default;
  virtual base::Result<bool> AddCaptchaMark(const base::Context& ctx, std::string_view key, int64_t expires,
                                            int64_t now) = 0;
  virtual base::Result<std::optional<int64_t>> CaptchaMarkUntil(const base::Context& ctx, std::string_view key) = 0;
  virtual base::Result<int64_t> PruneCaptchaMarks(const base::Context& ctx, int64_t now) = 0;
  virtual base::Status PutCaptchaMark(const base::Context& ctx, std::string_view key, int64_t expires) = 0;
};

class MemoryMarks final : public Marks {
 public:
  base::Result<bool> AddCaptchaMark(const base::Context& ctx, std::string_view key, int64_t expires,
                                    int64_t now) override;
  base::Result<std::optional<int64_t>> CaptchaMarkUntil(const base::Context& ctx, std::string_view key) override;
  base::Result<int64_t> PruneCaptchaMarks(const base::Context& ctx, int64_t now) override;
  base::Status PutCaptchaMark(const base::Context& ctx, std::string_view key, int64_t expires) override;
  size_t Len();

 private:
  std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> m_;
};

// The catalogue's captcha marks.
std::shared_ptr<Marks> CatalogueMarks(std::shared_ptr<db::Store> s);

}  // namespace tavmo::captcha
