// Two-factor enrolment (POST /api/auth/totp/enroll, verify, disable), the
// one-time password check and the QR code of the provisioning address.
#include <qrencode.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "httpapi/handlers/authapi/auth_common.h"
#include "httpapi/handlers/kit/answers.h"
#include "lib/crypto/bcrypt.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/random.h"

namespace tavmo::handlers::authapi {

const model::User* signedIn(http::ResponseWriter& w, const http::Request& r);

namespace {

constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kRecoveryAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// Upper or lower case, padding and blanks ignored; nullopt for other bytes.
std::optional<std::string> base32Decode(std::string_view text) {
  std::string out;
  uint32_t buf = 0;
  int bits = 0;
  for (char ch : text) {
    if (ch == '=' || ch == ' ') continue;
    char c = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 32) : ch;
    auto pos = kBase32.find(c);
    if (pos == std::string_view::npos) return std::nullopt;
    buf = (buf << 5) | static_cast<uint32_t>(pos);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buf >> (bits - 8)) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}

std::string hotp(std::string_view key, uint64_t counter) {
  char msg[8];
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<char>(counter & 0xFF);
    counter >>= 8;
  }
  std::string mac = crypto::HmacSha1(key, std::string_view(msg, 8));
  int off = mac[19] & 0x0F;
  uint32_t bin = (static_cast<uint32_t>(mac[off] & 0x7F) << 24) | (static_cast<uint32_t>(mac[off + 1] & 0xFF) << 16) |
                 (static_cast<uint32_t>(mac[off + 2] & 0xFF) << 8) | static_cast<uint32_t>(mac[off + 3] & 0xFF);
  return fmt::format("{:06d}", bin % 1000000);
}

int64_t totpStep(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count() / 30;
}

std::string totpAssociated(int64_t user_id) { return "users.totp:" + std::to_string(user_id); }

std::string otpauthURL(std::string_view email, std::string_view secret) {
  return fmt::format("otpauth://totp/tavmo:{}?secret={}&issuer=tavmo&algorithm=SHA1&digits=6&period=30", email,
                     secret);
}

}  // namespace

std::string totpCode(std::string_view secret, base::Time at) {
  auto key = base32Decode(secret);
  if (!key) return "";
  return hotp(*key, static_cast<uint64_t>(totpStep(at)));
}

bool verifyTOTP(std::string_view secret, std::string_view code, base::Time now) {
  std::string_view c = base::TrimSpace(code);
  if (secret.empty() || c.empty()) return false;
  auto key = base32Decode(secret);
  if (!key || key->empty()) return false;
  int64_t step = totpStep(now);
  bool ok = false;
  for (int64_t d = -1; d <= 1; ++d) {
    if (crypto::ConstantTimeEqual(hotp(*key, static_cast<uint64_t>(step + d)), c)) ok = true;
  }
  return ok;
}

base::Result<std::string> generateTotpSecret() {
  auto raw = TRY(crypto::RandomBytes(20));
  return base::Base32RawEncode(raw);
}

std::vector<std::string> generateRecoveryCodes(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    auto raw = crypto::RandomBytes(10);
    if (!raw) std::abort();  // the system's random source failing is not recoverable
    std::string code;
    for (size_t j = 0; j < raw->size(); ++j) {
      if (j == 5) code += '-';
      code += kRecoveryAlphabet[static_cast<unsigned char>((*raw)[j]) & 31];
    }
    out.push_back(std::move(code));
  }
  return out;
}

std::string recoveryDigest(std::string_view code) {
  return crypto::Sha256Hex(base::ToUpper(base::TrimSpace(code)));
}

std::string renderQRSVG(std::string_view text) {
  std::string input(text);
  QRcode* qr = QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (qr == nullptr) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"180\" height=\"180\" viewBox=\"0 0 180 180\">"
           "<rect width=\"180\" height=\"180\" fill=\"#fff\"/>"
           "<text x=\"90\" y=\"92\" text-anchor=\"middle\" font-family=\"monospace\" font-size=\"9\" "
           "fill=\"#900\">QR encode error</text></svg>";
  }
  const int quiet = 4;
  int n = qr->width + 2 * quiet;
  std::string path;
  for (int y = 0; y < qr->width; ++y) {
    for (int x = 0; x < qr->width; ++x) {
      if (qr->data[y * qr->width + x] & 1) path += fmt::format("M{} {}h1v1h-1z", x + quiet, y + quiet);
    }
  }
  QRcode_free(qr);
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"200\" shape-rendering=\"crispEdges\" "
      "viewBox=\"0 0 {0} {0}\"><rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path fill=\"#000\" d=\"{1}\"/>"
      "</svg>",
      n, path);
}

base::Result<std::string> sealTotp(const std::optional<secretbox::Box>& box, int64_t user_id, std::string_view secret) {
  if (!box || !box->Enabled()) {
    return base::Fail(base::Error("two-factor secrets are stored sealed, and that needs TAVMO_SECRET_KEY"));
  }
  return box->SealFor(secret, totpAssociated(user_id));
}

base::Result<std::string> openTotp(const std::optional<secretbox::Box>& box, int64_t user_id, std::string_view stored) {
  secretbox::Box disabled;
  auto opened = TRY((box ? *box : disabled).OpenFor(stored, totpAssociated(user_id)));
  return std::string(opened.view());
}

void AuthSelf::TotpEnroll(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = signedIn(w, r);
  if (u == nullptr) return;
  // Two-factor secrets are kept sealed: no key, no enrolment.
  if (!Box || !Box->Enabled()) {
    kit::Fields extra;
    if (u->IsAdmin()) extra = {"admin_hint", "Set TAVMO_SECRET_KEY or TAVMO_SECRET_KEY_FILE on the server and restart tavmo to turn on two-factor sign-in."};
    return kit::WriteError(w, r, 503, "no_secret_key", {}, extra);
  }
  auto secret = generateTotpSecret();
  if (!secret) return writeError(w, 500, secret.error().message());
  auto codes = generateRecoveryCodes(10);
  std::vector<std::string> digests;
  for (const auto& c : codes) digests.push_back(recoveryDigest(c));
  auto sealed = sealTotp(Box, u->ID, *secret);
  if (!sealed) return writeError(w, 500, sealed.error().message());
  if (auto st = Store->SetTotpPendingSecret(r.Context(), u->ID, *sealed, digests); !st) {
    return writeError(w, 500, st.error().message());
  }
  std::string url = otpauthURL(u->Email, *secret);
  writeJSON(w, 200,
            {{"secret", *secret}, {"otpauth_url", url}, {"qr_svg", renderQRSVG(url)}, {"recovery_codes", codes}});
}

void AuthSelf::TotpVerify(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = signedIn(w, r);
  if (u == nullptr) return;
  nlohmann::json doc;
  if (!readFormOrRefuse(w, r, doc)) return;
  std::string code;
  if (!stringFields(doc, {{"code", &code}})) return writeError(w, 400, "bad json");
  auto fresh = Store->GetUser(r.Context(), u->ID);
  if (!fresh) return writeError(w, 500, fresh.error().message());
  if (fresh->TOTPPendingSecret.empty()) return writeError(w, 400, "no pending TOTP enrollment");
  auto pending = openTotp(Box, u->ID, fresh->TOTPPendingSecret);
  if (!pending || !verifyTOTP(*pending, code)) return writeError(w, 401, "invalid code");
  if (auto st = Store->ActivateTotp(r.Context(), u->ID); !st) return writeError(w, 500, st.error().message());
  writeJSON(w, 200, {{"ok", true}, {"totp_enabled", true}});
}

void AuthSelf::TotpDisable(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = signedIn(w, r);
  if (u == nullptr) return;
  nlohmann::json doc;
  if (!readFormOrRefuse(w, r, doc)) return;
  std::string password, code;
  if (!stringFields(doc, {{"password", &password}, {"code", &code}})) return writeError(w, 400, "bad json");
  auto fresh = Store->GetUser(r.Context(), u->ID);
  if (!fresh) return writeError(w, 500, fresh.error().message());
  if (fresh->PasswordHash.empty()) {
    crypto::BcryptVerifyDummy(password);
    return writeError(w, 401, "password incorrect");
  }
  if (!crypto::BcryptVerify(fresh->PasswordHash, password)) return writeError(w, 401, "password incorrect");
  if (fresh->TOTPEnabled) {
    auto active = openTotp(Box, u->ID, fresh->TOTPSecret);
    if (active && verifyTOTP(*active, code)) {
      if (auto st = Store->ClearTotp(r.Context(), u->ID); !st) return writeError(w, 500, st.error().message());
      return writeJSON(w, 200, {{"ok", true}, {"totp_enabled", false}});
    }
  }
  writeError(w, 401, "invalid code");
}

}  // namespace tavmo::handlers::authapi
