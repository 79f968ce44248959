// Signed fetch links of nodes, purpose links with their log, and offers of
// local files: the three ways the document server is let fetch a file
// without a session.
#include <fmt/format.h>

#include <vector>

#include "base/strings.h"
#include "base/url.h"
#include "content/onlyoffice/service.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/random.h"

namespace tavmo::onlyoffice {

struct Service::PurposeLog {
  struct Key {
    int64_t node;
    std::string purpose;
    bool operator<(const Key& o) const { return node != o.node ? node < o.node : purpose < o.purpose; }
  };
  static constexpr size_t kCapacity = 512;
  std::mutex mu;
  std::map<Key, PurposeOutcome> entries;
};

struct Service::OfferRegistry {
  struct Offered {
    std::string path, name;
    base::Time exp;
  };
  std::mutex mu;
  std::map<std::string, Offered, std::less<>> offers;
};

namespace {

constexpr base::Duration kPurposeLinkLife = base::minutes(10);
constexpr std::string_view kConvertPurpose = "convert";

std::string macOfText(std::string_view text, std::string_view secret) {
  return base::Base64RawURLEncode(crypto::HmacSha256(secret, text));
}

bool knownPurpose(std::string_view p) { return p == "thumb" || p == kConvertPurpose; }

int64_t nowUnix() { return base::UnixSeconds(base::Now()); }

// Constant time, lengths first; an empty secret never verifies.
bool signatureMatches(std::string_view want, std::string_view got, std::string_view secret) {
  return !secret.empty() && crypto::ConstantTimeEqual(want, got);
}

}  // namespace

std::string fetchSignatureIn(int64_t node, int64_t exp, int64_t stamp, std::string_view secret) {
  std::string text = fmt::format("n={}&exp={}", node, exp);
  if (stamp > 0) text += fmt::format("&ten={}", stamp);
  return macOfText(text, secret);
}

base::Status verifyFetchIn(int64_t node, int64_t exp, int64_t stamp, std::string_view sig,
                           std::string_view secret) {
  if (exp < nowUnix()) return base::Fail(kErrSignatureExpired);
  if (!signatureMatches(fetchSignatureIn(node, exp, stamp, secret), sig, secret)) return base::Fail(kErrBadSignature);
  return base::Ok();
}

std::string signedFetchURLBase(std::string_view base, int64_t node, int64_t exp, int64_t stamp,
                               std::string_view secret) {
  base::Values q;
  q.Set("exp", std::to_string(exp));
  q.Set("n", std::to_string(node));
  q.Set("sig", fetchSignatureIn(node, exp, stamp, secret));
  if (stamp > 0) q.Set("ten", std::to_string(stamp));
  return std::string(base) + std::string(kFetchPath) + "?" + q.Encode();
}

std::string purposeSignature(int64_t node, int64_t exp, std::string_view purpose, std::string_view secret) {
  return macOfText(fmt::format("n={}&exp={}&p={}", node, exp, purpose), secret);
}

std::string offerSignature(std::string_view id, int64_t exp, std::string_view purpose, std::string_view secret) {
  return macOfText(fmt::format("o={}&exp={}&p={}", id, exp, purpose), secret);
}

std::string Service::signedFetchURL(int64_t node, int64_t exp, std::string_view secret) const {
  return signedFetchURLBase(callbackBase(base::Background()), node, exp, 0, secret);
}

std::string Service::SignedFetchURL(int64_t node, int64_t exp) const {
  return signedFetchURL(node, exp, settings(base::Background()).Secret);
}

base::Status Service::VerifyFetchSignatureIn(const base::Context& ctx, int64_t node, int64_t exp, int64_t stamp,
                                             std::string_view sig) const {
  return verifyFetchIn(node, exp, stamp, sig, settings(ctx).Secret);
}

base::Status Service::VerifyFetchSignatureCtx(const base::Context& ctx, int64_t node, int64_t exp,
                                              std::string_view sig) const {
  return VerifyFetchSignatureIn(ctx, node, exp, 0, sig);
}

base::Status Service::VerifyFetchSignature(int64_t node, int64_t exp, std::string_view sig) const {
  return VerifyFetchSignatureCtx(base::Background(), node, exp, sig);
}

base::Result<std::string> Service::PurposeFetchURL(const base::Context& ctx, int64_t node,
                                                   std::string_view purpose) const {
  if (!knownPurpose(purpose)) return base::Fail(kErrUnknownPurpose);
  LiveSettings s = settings(ctx);
  if (s.URL.empty() || s.Secret.empty()) return base::Fail(kErrNotConfigured);
  int64_t exp = base::UnixSeconds(base::Now() + kPurposeLinkLife);
  base::Values q;
  q.Set("exp", std::to_string(exp));
  q.Set("n", std::to_string(node));
  q.Set("p", purpose);
  q.Set("sig", purposeSignature(node, exp, purpose, s.Secret));
  return callbackBase(ctx) + std::string(kFetchPath) + "?" + q.Encode();
}

base::Status Service::VerifyPurposeFetchCtx(const base::Context& ctx, int64_t node, int64_t exp,
                                            std::string_view purpose, std::string_view sig) const {
  if (!knownPurpose(purpose)) return base::Fail(kErrUnknownPurpose);
  if (exp < nowUnix()) return base::Fail(kErrSignatureExpired);
  std::string secret = settings(ctx).Secret;
  if (!signatureMatches(purposeSignature(node, exp, purpose, secret), sig, secret))
    return base::Fail(kErrBadSignature);
  return base::Ok();
}

Service::PurposeLog& Service::purposeLog() const {
  std::call_once(purposeOnce_, [this] { purposeLog_ = std::make_shared<PurposeLog>(); });
  return *purposeLog_;
}

void Service::NotePurposeFetch(int64_t node, std::string_view purpose, int status, std::string_view code) {
  if (node <= 0 || !knownPurpose(purpose)) return;
  PurposeLog& log = purposeLog();
  PurposeLog::Key key{node, std::string(purpose)};
  std::lock_guard lock(log.mu);
  if (!log.entries.contains(key) && log.entries.size() >= PurposeLog::kCapacity) {
    auto oldest = log.entries.begin();
    for (auto it = log.entries.begin(); it != log.entries.end(); ++it)
      if (it->second.At < oldest->second.At) oldest = it;
    log.entries.erase(oldest);
  }
  log.entries[key] = PurposeOutcome{base::Now(), status, std::string(code)};
}

std::optional<PurposeOutcome> Service::LastPurposeFetch(int64_t node, std::string_view purpose) const {
  PurposeLog& log = purposeLog();
  std::lock_guard lock(log.mu);
  auto it = log.entries.find(PurposeLog::Key{node, std::string(purpose)});
  if (it == log.entries.end()) return std::nullopt;
  return it->second;
}

Service::OfferRegistry& Service::offerRegistry() const {
  std::call_once(offerOnce_, [this] { offers_ = std::make_shared<OfferRegistry>(); });
  return *offers_;
}

base::Result<Offer> Service::OfferFile(const base::Context& ctx, std::string path, std::string name) {
  LiveSettings s = settings(ctx);
  if (s.URL.empty() || s.Secret.empty()) return base::Fail(kErrNotConfigured);
  std::string id = TRY(crypto::RandomToken(32));
  base::Time exp = base::Now() + kPurposeLinkLife;
  int64_t expUnix = base::UnixSeconds(exp);
  OfferRegistry& reg = offerRegistry();
  {
    std::lock_guard lock(reg.mu);
    base::Time now = base::Now();
    std::erase_if(reg.offers, [&](const auto& kv) { return kv.second.exp < now; });
    reg.offers[id] = OfferRegistry::Offered{std::move(path), std::move(name), exp};
  }
  base::Values q;
  q.Set("exp", std::to_string(expUnix));
  q.Set("o", id);
  q.Set("p", kConvertPurpose);
  q.Set("sig", offerSignature(id, expUnix, kConvertPurpose, s.Secret));
  Offer out;
  out.URL = callbackBase(ctx) + std::string(kFetchPath) + "?" + q.Encode();
  // The registry lives as long as the service; the revoke may outlive
  // neither, so it holds the registry itself.
  std::shared_ptr<OfferRegistry> held = offers_;
  out.Revoke = [held, id] {
    std::lock_guard lock(held->mu);
    held->offers.erase(id);
  };
  return out;
}

base::Result<OpenedOffer> Service::OpenOffered(const base::Context& ctx, std::string_view id, int64_t exp,
                                               std::string_view purpose, std::string_view sig) const {
  if (purpose != kConvertPurpose) return base::Fail(kErrUnknownPurpose);
  if (exp < nowUnix()) return base::Fail(kErrSignatureExpired);
  std::string secret = settings(ctx).Secret;
  if (!signatureMatches(offerSignature(id, exp, purpose, secret), sig, secret)) return base::Fail(kErrBadSignature);
  OfferRegistry::Offered found;
  {
    OfferRegistry& reg = offerRegistry();
    std::lock_guard lock(reg.mu);
    auto it = reg.offers.find(id);
    if (it == reg.offers.end() || it->second.exp < base::Now()) return base::Fail(kErrNoSuchOffer);
    found = it->second;
  }
  auto file = base::File::Open(found.path);
  if (!file) return base::Fail(kErrNoSuchOffer);
  return OpenedOffer{std::move(*file), found.name};
}

}  // namespace tavmo::onlyoffice
