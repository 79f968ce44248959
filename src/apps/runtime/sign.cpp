// Document signing: each tenant's signing authority (made on first use, or
// an administrator's own imported), signer certificates with fresh keys,
// each app's platform seal, signatures of SHA-256 digests, and the keys'
// destruction. Private keys are kept as the secret box's sealed text of
// their PKCS#8 form in Base64, and opened only to sign.
#include "apps/runtime/sign.h"

#include <algorithm>
#include <ctime>
#include <utility>

#include <nlohmann/json.hpp>

#include "apps/runtime/hostfn_impl.h"
#include "apps/runtime/outfn.h"
#include "apps/runtime/registry.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "catalogue/db/store.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"

namespace tavmo::runtime {

namespace {

constexpr std::string_view kCAName = "tavmo signing CA";
constexpr std::string_view kSealName = "tavmo document seal";
constexpr std::string_view kOrg = "tavmo";
const std::vector<std::string> kSignerEKUs = {"1.3.6.1.5.5.7.3.36", "1.2.840.113583.1.1.5"};
const std::vector<std::string> kDocumentPurposes = {"1.3.6.1.5.5.7.3.36", "1.2.840.113583.1.1.5",
                                                    "1.3.6.1.4.1.311.10.3.12"};
constexpr std::string_view kNotLimited =
    "This authority is not limited to document signing: its certificate has no extendedKeyUsage, or names other "
    "purposes too. Whatever trusts it for email, websites or code now trusts a key this tavmo holds, and tavmo issues "
    "document signing certificates under it in any name an app with the sign permission asks for. Prefer an "
    "intermediate authority made for tavmo alone: extendedKeyUsage 1.3.6.1.5.5.7.3.36 (document signing) and "
    "1.2.840.113583.1.1.5 (Adobe), with name constraints for your own domains.";

std::string signTenantText(int64_t tenant) { return "tenant-" + std::to_string(tenant); }

// t moved by whole calendar years and days (UTC).
base::Time signCalendar(base::Time t, int years, int days) {
  time_t s = static_cast<time_t>(base::UnixSeconds(t));
  struct tm tm {};
  gmtime_r(&s, &tm);
  tm.tm_year += years;
  tm.tm_mday += days;
  return base::FromUnixSeconds(static_cast<int64_t>(timegm(&tm)));
}

std::string signDate(base::Time t) { return base::FormatRFC3339(t).substr(0, 10); }

std::string signTrimNewlines(std::string_view pem) {
  while (!pem.empty() && pem.back() == '\n') pem.remove_suffix(1);
  return std::string(pem) + "\n";
}

base::Result<std::string> signNewID() {
  auto b = crypto::RandomBytes(16);
  if (!b) return base::Fail(b.error());
  return base::HexEncode(*b);
}

// The first PEM block of the text, whatever its type, as a certificate.
base::Result<crypto::Certificate> firstCertOf(std::string_view text) {
  auto blocks = crypto::PEMBlocks(text);
  if (blocks.empty()) return base::Fail(base::Error("certificate unreadable"));
  return crypto::ParseCertificate(blocks.front().Bytes);
}

// Every "CERTIFICATE" block, written again without headers, in order.
std::string normalisePEM(std::string_view text) {
  std::string out;
  for (const crypto::PEMBlock& b : crypto::PEMBlocks(text)) {
    if (b.Type == "CERTIFICATE") out += crypto::EncodePEM("CERTIFICATE", b.Bytes);
  }
  return out;
}

base::Result<crypto::PrivateKey> parsePrivateKey(std::string_view text) {
  for (const crypto::PEMBlock& b : crypto::PEMBlocks(text)) {
    bool dek = std::any_of(b.Headers.begin(), b.Headers.end(),
                           [](const auto& h) { return h.first == "DEK-Info" && !h.second.empty(); });
    if (b.Type.find("ENCRYPTED") != std::string::npos || dek) {
      return base::Fail(base::Error("this key is encrypted; decrypt it first (openssl pkcs12 -in ca.p12 -nodes -out ca.pem)"));
    }
    if (b.Type == "PRIVATE KEY") return crypto::PrivateKey::FromPKCS8(b.Bytes);
    if (b.Type == "EC PRIVATE KEY") return crypto::PrivateKey::FromSEC1(b.Bytes);
    if (b.Type == "RSA PRIVATE KEY") return crypto::PrivateKey::FromPKCS1(b.Bytes);
  }
  return base::Fail(base::Error("no private key found (is it PEM, and not encrypted?)"));
}

bool hasSignerEKUs(const crypto::Certificate& c) { return c.HasEKU && c.EKU == kSignerEKUs; }

std::vector<CANote> caNotes(const crypto::Certificate& c) {
  bool limited = c.HasEKU && !c.EKU.empty() && std::all_of(c.EKU.begin(), c.EKU.end(), [](const std::string& e) {
                   return std::find(kDocumentPurposes.begin(), kDocumentPurposes.end(), e) != kDocumentPurposes.end();
                 });
  if (limited) return {};
  return {CANote{"ca_not_limited_to_document_signing", std::string(kNotLimited)}};
}

std::string signFingerprint(const crypto::Certificate& c) { return crypto::Sha256Hex(c.DER); }

// The sealed text of a PKCS#8 key: its Base64 sealed by the box, the
// Base64 wiped.
base::Result<std::string> signSeal(const secretbox::Box& box, const crypto::Secret& pkcs8) {
  std::string b64 = base::Base64Encode(pkcs8.view());
  auto sealed = box.Seal(b64);
  crypto::Cleanse(b64);
  return sealed;
}

}  // namespace

nlohmann::ordered_json ToJSON(const CAList& c) {
  nlohmann::ordered_json j;
  j["id"] = c.ID;
  j["subject"] = c.Subject;
  j["issuer"] = c.Issuer;
  j["fingerprint"] = c.Fingerprint;
  j["imported"] = c.Imported;
  j["not_before"] = base::FormatRFC3339(c.NotBefore);
  j["not_after"] = base::FormatRFC3339(c.NotAfter);
  j["created_at"] = base::FormatRFC3339(c.CreatedAt);
  if (c.RetiredAt) j["retired_at"] = base::FormatRFC3339(*c.RetiredAt);
  j["live"] = c.Live;
  return j;
}

base::Result<model::AppPluginSigningKey> Registry::storeKey(const base::Context& ctx, int64_t tenant, int64_t plugin,
                                                            std::string_view purpose, std::string_view subject,
                                                            std::string_view cert_der, const crypto::PrivateKey& key,
                                                            base::Time not_after) const {
  crypto::Secret der = TRY(key.PKCS8());
  auto sealed = signSeal(box_, der);
  if (!sealed) return base::Fail(sealed.error());
  model::AppPluginSigningKey row;
  row.ID = TRY(signNewID());
  row.TenantID = tenant;
  row.PluginID = plugin;
  row.Purpose = std::string(purpose);
  row.Subject = std::string(subject);
  row.CertPEM = crypto::EncodePEM("CERTIFICATE", cert_der);
  row.KeySealed = std::move(*sealed);
  row.CreatedAt = base::Now();
  row.ExpiresAt = not_after;
  TRY(opts_.Store->CreateAppPluginSigningKey(ctx, row));
  return row;
}

base::Result<std::pair<crypto::PrivateKey, crypto::Certificate>> Registry::unsealKey(
    const model::AppPluginSigningKey& row) const {
  if (row.DestroyedAt || row.KeySealed.empty()) return base::Fail(base::Error("key was destroyed"));
  if (!box_.Enabled()) return base::Fail(kErrSigningNeedsKey);
  // Text that is not sealed is never taken as a key in the clear.
  if (!secretbox::IsSealed(row.KeySealed)) {
    return base::Fail(base::Error("key cannot be opened with this instance's secret key"));
  }
  auto opened = box_.Open(row.KeySealed);
  if (!opened) return base::Fail(base::Error("key cannot be opened with this instance's secret key"));
  auto der = base::Base64Decode(opened->view());
  if (!der) return base::Fail(der.error());
  crypto::Secret pkcs8 = crypto::Secret::Take(std::move(*der));
  crypto::PrivateKey key = TRY(crypto::PrivateKey::FromPKCS8(pkcs8.view()));
  crypto::Certificate cert = TRY(firstCertOf(row.CertPEM));
  return std::make_pair(std::move(key), std::move(cert));
}

base::Result<std::pair<crypto::PrivateKey, crypto::Certificate>> Registry::openKey(
    const model::AppPluginSigningKey& row) const {
  auto k = TRY(unsealKey(row));
  if (!k.first.IsEC()) return base::Fail(base::Error("unexpected key type"));
  return k;
}

base::Result<model::AppPluginSigningKey> Registry::newCA(const base::Context& ctx, int64_t tenant) const {
  crypto::P256Key made = TRY(crypto::P256Key::Generate());
  crypto::PrivateKey key = crypto::PrivateKey::Of(made);
  const base::Time now = base::Now();
  crypto::CertTemplate t;
  t.CommonName = std::string(kCAName);
  t.Organization = std::string(kOrg);
  t.SerialNumber = signTenantText(tenant);
  t.NotBefore = now - base::minutes(5);
  t.NotAfter = signCalendar(now, 20, 0);
  t.CA = true;
  t.KeyUsage = {"digitalSignature", "keyCertSign", "cRLSign"};
  std::string der = TRY(crypto::IssueCertificate(t, key.PublicKeyDER(), key, ""));
  auto row = TRY(storeKey(ctx, tenant, 0, "ca", kCAName, der, key, t.NotAfter));
  log_.Info("app-plugins: signing CA created", {{"tenant", tenant}, {"id", row.ID}});
  return row;
}

base::Result<Registry::signingCA> Registry::caFor(const base::Context& ctx, int64_t tenant) const {
  if (!box_.Enabled()) return base::Fail(kErrSigningNeedsKey);
  std::lock_guard lock(signMu_);
  auto live = TRY(opts_.Store->GetAppPluginSigningCA(ctx, tenant));
  model::AppPluginSigningKey row = live ? std::move(*live) : TRY(newCA(ctx, tenant));
  auto [key, cert] = TRY(unsealKey(row));
  if (!key.CanSign()) return base::Fail(base::Error("this key cannot sign"));
  return signingCA{std::move(row), std::move(key), std::move(cert)};
}

base::Result<std::string> Registry::CACertPEM(const base::Context& ctx, int64_t tenant) const {
  return TRY(caFor(ctx, tenant)).Row.CertPEM;
}

base::Result<std::string> Registry::CACertsPEM(const base::Context& ctx, int64_t tenant) const {
  TRY(caFor(ctx, tenant));
  auto rows = TRY(opts_.Store->ListAppPluginSigningCAs(ctx, tenant));
  std::string current;
  for (const auto& r : rows) {
    if (!r.RetiredAt) {
      current = r.CertPEM;
      break;
    }
  }
  std::string out = signTrimNewlines(current);
  for (const auto& r : rows) {
    if (!r.RetiredAt && r.CertPEM == current) continue;
    out += signTrimNewlines(r.CertPEM);
  }
  return out;
}

base::Result<std::vector<CAList>> Registry::CAs(const base::Context& ctx, int64_t tenant) const {
  if (!box_.Enabled()) return base::Fail(kErrSigningNeedsKey);
  auto rows = TRY(opts_.Store->ListAppPluginSigningCAs(ctx, tenant));
  std::vector<CAList> out;
  for (const auto& r : rows) {
    CAList c;
    c.ID = r.ID;
    c.Subject = r.Subject;
    c.CreatedAt = r.CreatedAt;
    c.RetiredAt = r.RetiredAt;
    c.Live = !r.RetiredAt;
    if (auto cert = firstCertOf(r.CertPEM)) {
      c.Subject = cert->Subject;
      c.Issuer = cert->Issuer;
      c.Fingerprint = signFingerprint(*cert);
      c.NotBefore = cert->NotBefore;
      c.NotAfter = cert->NotAfter;
      c.Imported = cert->Subject != cert->Issuer || cert->SubjectCN.find(kCAName) == std::string::npos;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<CANote> Registry::ImportNotes(std::string_view cert_pem) const {
  auto cert = firstCertOf(cert_pem);
  if (!cert) return {};
  return caNotes(*cert);
}

base::Result<model::AppPluginSigningKey> Registry::ImportCA(const base::Context& ctx, int64_t tenant,
                                                            std::string_view cert_pem, crypto::Secret key_pem) const {
  if (!box_.Enabled()) return base::Fail(kErrSigningNeedsKey);
  auto cert = firstCertOf(cert_pem);
  if (!cert) return base::Fail(base::Error("certificate: " + cert.error().message()));
  if (!cert->CA) {
    return base::Fail(
        base::Error("this certificate is not a certificate authority (basicConstraints CA:TRUE is missing)"));
  }
  if (cert->HasKeyUsage && !cert->KeyCertSign) {
    return base::Fail(base::Error("this certificate may not sign other certificates (keyUsage has no keyCertSign)"));
  }
  const base::Time now = base::Now();
  if (now > cert->NotAfter) return base::Fail(base::Error("this certificate expired on " + signDate(cert->NotAfter)));
  if (now < cert->NotBefore) {
    return base::Fail(base::Error("this certificate is not valid until " + signDate(cert->NotBefore)));
  }
  auto key = parsePrivateKey(key_pem.view());
  key_pem = crypto::Secret();
  if (!key) return base::Fail(base::Error("private key: " + key.error().message()));
  if (!key->CanSign()) return base::Fail(base::Error("private key: this key cannot sign"));
  if (key->PublicKeyDER() != cert->PublicKeyDER) {
    return base::Fail(base::Error("the private key does not belong to this certificate"));
  }
  auto der = key->PKCS8();
  if (!der) return base::Fail(base::Error("private key: " + der.error().message()));
  auto sealed = signSeal(box_, *der);
  if (!sealed) return base::Fail(sealed.error());

  std::lock_guard lock(signMu_);
  TRY(opts_.Store->RetireAppPluginSigningCA(ctx, tenant));
  model::AppPluginSigningKey row;
  row.ID = TRY(signNewID());
  row.TenantID = tenant;
  row.Purpose = "ca";
  row.Subject = cert->SubjectCN;
  row.CertPEM = normalisePEM(cert_pem);
  row.KeySealed = std::move(*sealed);
  row.CreatedAt = now;
  row.ExpiresAt = cert->NotAfter;
  TRY(opts_.Store->CreateAppPluginSigningKey(ctx, row));
  const std::string fingerprint = signFingerprint(*cert);
  log_.Info("app-plugins: signing CA imported",
            {{"tenant", tenant}, {"id", row.ID}, {"subject", cert->Subject}, {"fingerprint", fingerprint}});
  for (const CANote& n : caNotes(*cert)) {
    log_.Warn("app-plugins: imported signing CA: " + n.Message, {{"tenant", tenant}, {"code", n.Code}});
  }
  return row;
}

base::Status Registry::RotateCA(const base::Context& ctx, int64_t tenant) const {
  if (!box_.Enabled()) return base::Fail(kErrSigningNeedsKey);
  std::lock_guard lock(signMu_);
  TRY(opts_.Store->RetireAppPluginSigningCA(ctx, tenant));
  log_.Info("app-plugins: signing CA retired", {{"tenant", tenant}});
  return {};
}

base::Result<std::pair<model::AppPluginSigningKey, crypto::Certificate>> Registry::sealFor(const base::Context& ctx,
                                                                                          int64_t tenant,
                                                                                          const Installed& app) const {
  signingCA ca = TRY(caFor(ctx, tenant));
  std::lock_guard lock(signMu_);
  const base::Time now = base::Now();
  auto live = TRY(opts_.Store->GetAppPluginSealKey(ctx, tenant, app.Row.ID));
  if (live) {
    auto cert = firstCertOf(live->CertPEM);
    if (cert && crypto::SignedBy(cert->DER, ca.Cert.DER) && now < cert->NotAfter && hasSignerEKUs(*cert)) {
      return std::make_pair(std::move(*live), std::move(ca.Cert));
    }
    TRY(opts_.Store->DestroyAppPluginSigningKey(ctx, live->ID));
    app.Log("info", "the platform seal was renewed (the signing authority changed or the seal expired)");
  }
  crypto::P256Key made = TRY(crypto::P256Key::Generate());
  crypto::PrivateKey key = crypto::PrivateKey::Of(made);
  crypto::CertTemplate t;
  t.CommonName = std::string(kSealName);
  t.Organization = std::string(kOrg);
  t.OrganizationalUnit = app.Row.Name;
  t.SerialNumber = signTenantText(tenant);
  t.NotBefore = now - base::minutes(5);
  t.NotAfter = std::min(signCalendar(now, 10, 0), ca.Cert.NotAfter);
  t.KeyUsage = {"digitalSignature", "nonRepudiation"};
  t.EKU = kSignerEKUs;
  std::string der = TRY(crypto::IssueCertificate(t, key.PublicKeyDER(), ca.Key, ca.Cert.DER));
  auto row = TRY(storeKey(ctx, tenant, app.Row.ID, "platform", kSealName, der, key, t.NotAfter));
  app.Log("info", "platform seal issued (" + row.ID.substr(0, 8) + "…)");
  return std::make_pair(std::move(row), std::move(ca.Cert));
}

// ---- the host functions -------------------------------------------------------

namespace {

int64_t signTenantOf(const Scope& scope) {
  const auto& actor = scope.Actor();
  return actor ? actor->ProviderID.value_or(0) : 0;
}

appclock::Value signText(std::string s) { return appclock::Value{nlohmann::json(std::move(s))}; }

// The app's record (for its log and rate window).
base::Result<InstalledPtr> signApp(const Registry* reg, const Scope& scope) {
  auto app = reg->ByID(scope.App().ID);
  if (!app) return base::Fail(HostErr(kUnavailable, "the app is not installed"));
  return *app;
}

base::Status signTake(const Installed& app) {
  if (!app.SignRate().Take(kSignaturesPerMinute, base::Now())) return base::Fail(HostErr("busy", "signing rate limit"));
  return {};
}

std::string signCutEmail(std::string_view email) {
  std::string e(base::TrimSpace(email));
  if (e.empty() || e.size() > 199) return "";
  // An e-mail name is ASCII text (IA5String).
  for (unsigned char c : e) {
    if (c < 0x21 || c > 0x7e) return "";
  }
  return e;
}

}  // namespace

JSONHandler HostSignInfo(const Registry* reg) {
  return [reg](const base::Context& ctx, Scope& scope, std::string_view) -> base::Result<appclock::Value> {
    appclock::Table out;
    if (!reg->Box().Enabled()) {
      out["available"] = appclock::Value{nlohmann::json(false)};
      out["reason"] = signText("TAVMO_SECRET_KEY is not set");
      return appclock::Value{std::move(out)};
    }
    const int64_t tenant = signTenantOf(scope);
    auto ca = reg->caFor(ctx, tenant);
    if (!ca) {
      out["available"] = appclock::Value{nlohmann::json(false)};
      out["reason"] = signText(ca.error().message());
      return appclock::Value{std::move(out)};
    }
    auto bundle = reg->CACertsPEM(ctx, tenant);
    out["available"] = appclock::Value{nlohmann::json(true)};
    out["ca_cert_pem"] = signText(ca->Row.CertPEM);
    out["ca_certs_pem"] = signText(bundle ? *bundle : ca->Row.CertPEM);
    out["algorithm"] = signText(std::string(kSignAlgorithm));
    return appclock::Value{std::move(out)};
  };
}

JSONHandler CertIssue(const Registry* reg) {
  return [reg](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    std::string commonName = TRY(TextField(in, "common_name"));
    std::string email = TRY(TextField(in, "email"));
    int64_t days = TRY(IntField(in, "days"));
    std::string purpose = TRY(TextField(in, "purpose"));
    if (!scope.Writable()) return base::Fail(HostErr(kPermissionDenied, "certificates are issued from action jobs only"));
    InstalledPtr app = TRY(signApp(reg, scope));
    const int64_t tenant = signTenantOf(scope);
    appclock::Table out;
    if (purpose == "platform") {
      TRY(signTake(*app));
      auto seal = reg->sealFor(ctx, tenant, *app);
      if (!seal) return base::Fail(HostErr(kUnavailable, seal.error().message()));
      out["key_ref"] = signText(seal->first.ID);
      out["cert_pem"] = signText(seal->first.CertPEM);
      out["chain_pem"] = signText(crypto::EncodePEM("CERTIFICATE", seal->second.DER));
      out["not_after"] = appclock::Value{seal->first.ExpiresAt.value_or(base::kZeroTime)};
      return appclock::Value{std::move(out)};
    }
    if (!purpose.empty() && purpose != "signer") {
      return base::Fail(HostErr(kInvalid, "purpose must be \"signer\" or \"platform\""));
    }
    // Text the certificate can hold: valid UTF-8, cut at a character.
    for (size_t i = 0; i < commonName.size();) {
      base::DecodedRune r = base::DecodeRune(commonName, i);
      if (base::InvalidRune(r)) return base::Fail(HostErr(kInvalid, "common_name is not UTF-8 text"));
      i += r.width;
    }
    const std::string cn = CutText(commonName, 120);
    if (cn.empty()) return base::Fail(HostErr(kInvalid, "common_name is required"));
    TRY(signTake(*app));
    auto ca = reg->caFor(ctx, tenant);
    if (!ca) return base::Fail(HostErr(kUnavailable, ca.error().message()));
    auto made = crypto::P256Key::Generate();
    if (!made) return base::Fail(HostErr(kInternal, "keygen"));
    crypto::PrivateKey key = crypto::PrivateKey::Of(*made);
    const base::Time now = base::Now();
    crypto::CertTemplate t;
    t.CommonName = cn;
    t.Organization = std::string(kOrg);
    t.OrganizationalUnit = app->Row.Name;
    t.Email = signCutEmail(email);
    t.NotBefore = now - base::minutes(5);
    t.NotAfter = signCalendar(now, 0, static_cast<int>(days <= 0 || days > 3650 ? 3650 : days));
    t.KeyUsage = {"digitalSignature", "nonRepudiation"};
    t.EKU = kSignerEKUs;
    auto der = crypto::IssueCertificate(t, key.PublicKeyDER(), ca->Key, ca->Cert.DER);
    if (!der) return base::Fail(HostErr(kInternal, "issue: " + der.error().message()));
    auto row = reg->storeKey(ctx, tenant, app->Row.ID, "leaf", cn, *der, key, t.NotAfter);
    if (!row) return base::Fail(HostErr(kInternal, "store: " + row.error().message()));
    app->Log("info", "certificate issued for " + cn + " (" + row->ID.substr(0, 8) + "…)");
    out["key_ref"] = signText(row->ID);
    out["cert_pem"] = signText(row->CertPEM);
    out["chain_pem"] = signText(crypto::EncodePEM("CERTIFICATE", ca->Cert.DER));
    out["not_after"] = appclock::Value{t.NotAfter};
    return appclock::Value{std::move(out)};
  };
}

JSONHandler HostSign(const Registry* reg) {
  return [reg](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    std::string ref = TRY(TextField(in, "key_ref"));
    std::string hash = TRY(TextField(in, "hash"));
    std::string digestB64 = TRY(TextField(in, "digest_b64"));
    InstalledPtr app = TRY(signApp(reg, scope));
    TRY(signTake(*app));
    auto row = reg->Options().Store->GetAppPluginSigningKey(ctx, ref);
    if (!row || row->PluginID != scope.App().ID || (row->Purpose != "leaf" && row->Purpose != "platform")) {
      return base::Fail(HostErr(kNotFound, "no such key"));
    }
    if (row->TenantID != signTenantOf(scope)) {
      return base::Fail(HostErr(kPermissionDenied, "key belongs to another tenant"));
    }
    if (row->Purpose == "platform" && !scope.Writable()) {
      return base::Fail(HostErr(kPermissionDenied, "the platform seal signs from action jobs only"));
    }
    auto digest = base::Base64Decode(digestB64);
    if (!digest) return base::Fail(HostErr(kInvalid, "digest_b64 is not base64"));
    if (!hash.empty() && hash != "sha256") return base::Fail(HostErr(kInvalid, "only sha256 digests are signed"));
    if (digest->size() != 32) return base::Fail(HostErr(kInvalid, "digest must be 32 bytes (sha256)"));
    auto key = reg->openKey(*row);
    if (!key) return base::Fail(HostErr(kUnavailable, key.error().message()));
    auto sig = key->first.SignDigestSHA256(*digest);
    if (!sig) return base::Fail(HostErr(kInternal, "sign"));
    appclock::Table out;
    out["signature_b64"] = signText(base::Base64Encode(*sig));
    out["algorithm"] = signText(std::string(kSignAlgorithm));
    return appclock::Value{std::move(out)};
  };
}

JSONHandler KeyDestroy(const Registry* reg) {
  return [reg](const base::Context& ctx, Scope& scope, std::string_view input) -> base::Result<appclock::Value> {
    auto in = TRY(DecodeInput(input));
    std::string ref = TRY(TextField(in, "key_ref"));
    auto row = reg->Options().Store->GetAppPluginSigningKey(ctx, ref);
    if (!row || row->PluginID != scope.App().ID) return base::Fail(HostErr(kNotFound, "no such key"));
    if (row->TenantID != signTenantOf(scope)) {
      return base::Fail(HostErr(kPermissionDenied, "key belongs to another tenant"));
    }
    if (row->Purpose == "platform") {
      return base::Fail(
          HostErr(kInvalid, "the platform seal key is kept by the host; only a signer's key is destroyed"));
    }
    if (row->Purpose != "leaf") return base::Fail(HostErr(kNotFound, "no such key"));
    if (auto st = reg->Options().Store->DestroyAppPluginSigningKey(ctx, row->ID); !st) {
      return base::Fail(HostErr(kInternal, st.error().message()));
    }
    appclock::Table out;
    out["ok"] = appclock::Value{nlohmann::json(true)};
    return appclock::Value{std::move(out)};
  };
}

}  // namespace tavmo::runtime
