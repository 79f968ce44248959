#include "signin/captcha/local.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/random.h"

namespace tavmo::captcha {

namespace {

bool decimalNumber(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size()) return false;
  if (t[i] == '0') return i + 1 == t.size();
  if (t[i] < '1' || t[i] > '9') return false;
  for (++i; i < t.size(); ++i)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

LocalResult refused(std::string reason) { return {false, std::move(reason), "", 0}; }

class catalogueMarks final : public Marks {
 public:
  explicit catalogueMarks(std::shared_ptr<db::Store> s) : s_(std::move(s)) {}
  base::Result<bool> AddCaptchaMark(const base::Context& ctx, std::string_view key, int64_t expires,
                                    int64_t now) override {
    return s_->AddCaptchaMark(ctx, key, expires, now);
  }
  base::Result<std::optional<int64_t>> CaptchaMarkUntil(const base::Context& ctx, std::string_view key) override {
    return s_->CaptchaMarkUntil(ctx, key);
  }
  base::Result<int64_t> PruneCaptchaMarks(const base::Context& ctx, int64_t now) override {
    return s_->PruneCaptchaMarks(ctx, now);
  }
  base::Status PutCaptchaMark(const base::Context& ctx, std::string_view key, int64_t expires) override {
    return s_->PutCaptchaMark(ctx, key, expires);
  }

 private:
  std::shared_ptr<db::Store> s_;
};

}  // namespace

void to_json(nlohmann::ordered_json& j, const Challenge& c) {
  j = nlohmann::ordered_json{{"algorithm", c.Algorithm},
                             {"salt", c.Salt},
                             {"hash", c.Hash},
                             {"signature", c.Signature},
                             {"maxnumber", c.MaxNumber}};
}

std::string HashFor(std::string_view salt, int64_t number) {
  return crypto::Sha256Hex(std::string(salt) + std::to_string(number));
}

std::string SignatureFor(std::string_view key, std::string_view hash) {
  return base::HexEncode(crypto::HmacSha256(key, base::ToLower(hash)));
}

std::optional<int64_t> ExpiresOf(std::string_view salt) {
  if (salt.size() > 256) return std::nullopt;
  auto q = salt.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::optional<std::string> value;
  for (const auto& piece : base::Split(salt.substr(q + 1), "&")) {
    auto eq = piece.find('=');
    std::string_view name = std::string_view(piece).substr(0, eq);
    std::string_view raw = eq == std::string::npos ? std::string_view() : std::string_view(piece).substr(eq + 1);
    auto n = base::QueryUnescape(name);
    auto v = base::QueryUnescape(raw);
    if (!n || !v) continue;
    if (*n == "expires") value = *v;
  }
  if (!value || value->empty() || value->size() > 12) return std::nullopt;
  for (char c : *value)
    if (c < '0' || c > '9') return std::nullopt;
  return std::stoll(*value);
}

base::Result<Challenge> Local::Issue() const {
  if (Key.empty()) return base::Fail(base::Error("captcha: no key to sign challenges with"));
  auto r = TRY(crypto::RandomBytes(16));
  auto span = TRY(crypto::RandomBytes(8));
  uint64_t x = 0;
  for (unsigned char c : span) x = x << 8 | c;
  // Uniform in [0, Max()]: reject the top sliver that would bias the modulus.
  uint64_t bound = static_cast<uint64_t>(Max()) + 1;
  uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  while (x >= limit) {
    auto more = TRY(crypto::RandomBytes(8));
    x = 0;
    for (unsigned char c : more) x = x << 8 | c;
  }
  return IssueWith(base::HexEncode(r), static_cast<int64_t>(x % bound), now());
}

Challenge Local::IssueWith(std::string_view random, int64_t number, base::Time at) const {
  base::Duration ttl = TTL > base::Duration::zero() ? TTL : std::chrono::minutes(10);
  int64_t expires = base::UnixSeconds(at + ttl);
  Challenge c;
  c.Salt = std::string(random) + "?expires=" + std::to_string(expires);
  c.Hash = HashFor(c.Salt, number);
  c.Signature = SignatureFor(Key, c.Hash);
  c.MaxNumber = Max();
  return c;
}

LocalResult Local::Verify(std::string_view payload,
                          const std::function<bool(const std::string&, base::Duration)>& consume) const {
  if (payload.size() > 2048) return refused("bad_payload");
  auto raw = base::Base64Decode(payload);
  if (!raw) raw = base::Base64RawStdDecode(payload);
  if (!raw) return refused("bad_payload");
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (!j.is_object()) return refused("bad_payload");
  for (const char* k : {"algorithm", "salt", "hash", "signature"})
    if (!j.contains(k) || !j[k].is_string()) return refused("bad_payload");
  if (!j.contains("number") || !j["number"].is_number_integer()) return refused("bad_payload");
  // The parser refuses leading zeros; fractions and exponents are not integers.
  auto rawNumber = [&]() -> std::optional<std::string> {
    std::string text = j["number"].dump();
    return decimalNumber(text) ? std::optional(text) : std::nullopt;
  }();
  if (!rawNumber) return refused("bad_payload");
  int64_t number = 0;
  {
    const std::string& t = *rawNumber;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), number);
    if (ec != std::errc()) return refused("bad_payload");
  }
  std::string algorithm = j["algorithm"].get<std::string>();
  std::string salt = j["salt"].get<std::string>();
  std::string hash = base::ToLower(j["hash"].get<std::string>());
  std::string signature = base::ToLower(j["signature"].get<std::string>());
  if (algorithm != "SHA-256") return refused("bad_algorithm");
  auto expires = ExpiresOf(salt);
  if (!expires) return refused("bad_salt");
  int64_t t = base::UnixSeconds(now());
  if (t >= *expires) return refused("expired");
  // A verifier without a key signs nothing.
  if (Key.empty()) return refused("bad_signature");
  if (number < 0 || number > Max()) return refused("bad_number");
  if (!crypto::ConstantTimeEqual(SignatureFor(Key, hash), signature)) return refused("bad_signature");
  if (!crypto::ConstantTimeEqual(HashFor(salt, number), hash)) return refused("bad_hash");
  if (consume) {
    int64_t left = std::max<int64_t>(1, *expires - t);
    if (!consume(signature, base::seconds(left))) return refused("replayed");
  }
  return {true, "ok", signature, *expires};
}

base::Result<bool> MemoryMarks::AddCaptchaMark(const base::Context&, std::string_view key, int64_t expires,
                                               int64_t now) {
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it != m_.end() && it->second > now) return false;
  m_.insert_or_assign(std::string(key), expires);
  return true;
}

base::Result<std::optional<int64_t>> MemoryMarks::CaptchaMarkUntil(const base::Context&, std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = m_.find(key);
  if (it == m_.end()) return std::optional<int64_t>();
  return std::optional<int64_t>(it->second);
}

base::Result<int64_t> MemoryMarks::PruneCaptchaMarks(const base::Context&, int64_t now) {
  std::lock_guard lock(mu_);
  return static_cast<int64_t>(std::erase_if(m_, [now](const auto& kv) { return kv.second <= now; }));
}

base::Status MemoryMarks::PutCaptchaMark(const base::Context&, std::string_view key, int64_t expires) {
  std::lock_guard lock(mu_);
  m_.insert_or_assign(std::string(key), expires);
  return base::Ok();
}

size_t MemoryMarks::Len() {
  std::lock_guard lock(mu_);
  return m_.size();
}

std::shared_ptr<Marks> CatalogueMarks(std::shared_ptr<db::Store> s) {
  if (!s) return nullptr;
  return std::make_shared<catalogueMarks>(std::move(s));
}

}  // namespace tavmo::captcha
