// Document keys: the name of an editing session, derived from the file's
// version and sealed to its node with the document server's secret.
#include <fmt/format.h>

#include "base/strings.h"
#include "catalogue/model/files.h"
#include "content/onlyoffice/service.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/hmac.h"

namespace tavmo::onlyoffice {
namespace {

// Names this use of the secret; every instance sharing a document server
// and a catalogue must use the same text (20 characters).
constexpr std::string_view kKeySealLabel = "tavmo:docserver-key1";
static_assert(kKeySealLabel.size() == 20);

}  // namespace

std::string md5Hex(std::string_view text) { return crypto::Md5Hex(text); }

int64_t mtimeNs(base::Time t) { return base::IsZero(t) ? 0 : base::UnixNanos(t); }

std::string keySeal(int64_t node, std::string_view base_key, std::string_view secret) {
  std::string text = fmt::format("{}|{}|{}", kKeySealLabel, node, base_key);
  return base::HexEncode(crypto::HmacSha256(secret, text)).substr(0, 32);
}

std::string Service::sealKey(int64_t node, std::string_view base_key) const {
  std::string secret = settings(base::Background()).Secret;
  if (secret.empty()) return std::string(base_key);
  return std::string(base_key) + "-" + keySeal(node, base_key, secret);
}

std::string Service::keyFor(const model::Node& node) const {
  int64_t mtime = node.BackendMtime && !base::IsZero(*node.BackendMtime) ? base::UnixSeconds(*node.BackendMtime) : 0;
  std::string version = fmt::format("{}|{}|{}|{}", node.ID, node.PathHash, mtime, node.Size);
  if (int64_t n = refusals(node.ID); n > 0) version += fmt::format("|refused-{}", n);
  return sealKey(node.ID, md5Hex(version));
}

void Service::newSessionKey(int64_t node) {
  std::lock_guard lock(refusedMu_);
  ++refused_[node];
}

int64_t Service::refusals(int64_t node) const {
  std::lock_guard lock(refusedMu_);
  auto it = refused_.find(node);
  return it == refused_.end() ? 0 : it->second;
}

}  // namespace tavmo::onlyoffice
