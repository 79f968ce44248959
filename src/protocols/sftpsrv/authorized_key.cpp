#include "protocols/sftpsrv/authorized_key.h"

#include <cstdint>
#include <optional>

#include "base/strings.h"
#include "lib/crypto/ec.h"
#include "lib/crypto/hash.h"

namespace tavmo::sftpsrv {
namespace {

// Reads the SSH wire types (RFC 4251) of a key blob.
class wireReader {
 public:
  explicit wireReader(std::string_view b) : b_(b) {}
  std::optional<std::string_view> String() {
    if (b_.size() < 4) return std::nullopt;
    uint32_t n = (uint32_t(uint8_t(b_[0])) << 24) | (uint32_t(uint8_t(b_[1])) << 16) |
                 (uint32_t(uint8_t(b_[2])) << 8) | uint32_t(uint8_t(b_[3]));
    if (n > b_.size() - 4) return std::nullopt;
    std::string_view out = b_.substr(4, n);
    b_.remove_prefix(4 + n);
    return out;
  }
  // A positive multiple-precision integer in its shortest two's-complement form.
  bool PositiveMPInt() {
    auto v = String();
    if (!v || v->empty() || (uint8_t((*v)[0]) & 0x80) != 0) return false;
    return !(v->size() > 1 && (*v)[0] == 0 && (uint8_t((*v)[1]) & 0x80) == 0);
  }
  bool Done() const { return b_.empty(); }

 private:
  std::string_view b_;
};

struct ecCurve {
  std::string_view name;  // as the key names it
  std::string_view nist;
};

std::optional<ecCurve> curveOf(std::string_view type) {
  if (type == "ecdsa-sha2-nistp256" || type == "sk-ecdsa-sha2-nistp256@openssh.com") return ecCurve{"nistp256", "P-256"};
  if (type == "ecdsa-sha2-nistp384") return ecCurve{"nistp384", "P-384"};
  if (type == "ecdsa-sha2-nistp521") return ecCurve{"nistp521", "P-521"};
  return std::nullopt;
}

// Why the blob is not a key of its own type, or empty.
std::string checkWire(std::string_view type, std::string_view blob) {
  wireReader r(blob);
  auto named = r.String();
  if (!named) return "short key data";
  if (*named != type) return "the key data is of type " + base::Quote(*named) + ", not " + base::Quote(type);
  bool security = type.starts_with("sk-");
  if (type == "ssh-ed25519" || type == "sk-ssh-ed25519@openssh.com") {
    auto k = r.String();
    if (!k || k->size() != 32) return "bad ed25519 key";
  } else if (type == "ssh-rsa") {
    if (!r.PositiveMPInt() || !r.PositiveMPInt()) return "bad RSA key";
  } else if (type == "ssh-dss") {
    for (int i = 0; i < 4; i++)
      if (!r.PositiveMPInt()) return "bad DSA key";
  } else if (auto curve = curveOf(type)) {
    auto c = r.String();
    auto q = r.String();
    if (!c || *c != curve->name || !q || !crypto::ValidECPoint(curve->nist, *q)) return "bad ECDSA key";
  } else {
    return "unknown key type " + base::Quote(type);
  }
  if (security) {
    auto app = r.String();
    if (!app) return "missing security-key application";
  }
  if (!r.Done()) return "trailing data after the key";
  return "";
}

base::Error invalid(std::string_view why) { return base::Errorf("not a valid public key: {}", why); }

}  // namespace

std::string Fingerprint(std::string_view wire) { return base::Base64RawStdEncode(crypto::Sha256(wire)); }

base::Result<AuthorizedKey> ParseAuthorizedKey(std::string_view line) {
  std::string_view t = base::TrimSpace(line);
  if (t.empty()) return base::Fail("empty key");
  auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
  size_t typeEnd = 0;
  while (typeEnd < t.size() && !isBlank(t[typeEnd])) typeEnd++;
  std::string_view type = t.substr(0, typeEnd);
  std::string_view rest = base::TrimSpace(t.substr(typeEnd));
  if (rest.empty() || !(type.starts_with("ssh-") || type.starts_with("ecdsa-") || type.starts_with("sk-"))) {
    return base::Fail("the line must start with the key type, with no authorized_keys options in front of it");
  }
  size_t dataEnd = 0;
  while (dataEnd < rest.size() && !isBlank(rest[dataEnd])) dataEnd++;
  std::string_view data = rest.substr(0, dataEnd);
  std::string comment(base::TrimSpace(rest.substr(dataEnd)));
  auto blob = base::Base64Decode(data);
  if (!blob) blob = base::Base64RawStdDecode(data);
  if (!blob || blob->empty()) return base::Fail(invalid("the key data is not Base64"));
  if (std::string why = checkWire(type, *blob); !why.empty()) return base::Fail(invalid(why));
  return AuthorizedKey{Fingerprint(*blob), std::string(type) + " " + base::Base64Encode(*blob), std::move(comment)};
}

}  // namespace tavmo::sftpsrv
