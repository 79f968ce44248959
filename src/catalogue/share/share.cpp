#include "catalogue/share/share.h"

#include <charconv>
#include <mutex>

#include "base/strings.h"
#include "base/utf8.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_records.h"
#include "lib/crypto/bcrypt.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/random.h"
#include "lib/http/content.h"

namespace tavmo::share {

namespace {

size_t shareRuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += base::DecodeRune(s, i).width;
  return n;
}

bool mintedShape(std::string_view t) {
  if (t.size() != 32) return false;
  for (char c : t)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The store's statement runs even when the visitor has gone.
base::Context shareDetached(const base::Context& ctx) { return base::WithoutCancel(ctx); }

std::string lastSegmentExt(std::string_view name) {
  auto slash = name.rfind('/');
  std::string_view seg = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = seg.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLower(seg.substr(dot + 1));
}

}  // namespace

std::string TokenHash(std::string_view token) { return crypto::Sha256Hex(base::TrimSpace(token)); }

std::string UnlockCookieName(std::string_view token) {
  return std::string(kUnlockCookiePrefix) + TokenHash(token).substr(0, 16);
}

base::Result<std::string> randomToken(size_t n) {
  std::string b = TRY(crypto::RandomBytes(n));
  return base::HexEncode(b);
}

Service::Service(std::shared_ptr<db::Store> store) : store_(std::move(store)) {}

base::Status Service::AttachSecret(std::string_view secret) {
  secret_ = std::string(base::TrimSpace(secret));
  if (auto b = secretbox::Box::New(secret_)) box_ = *b;
  if (cookieKey().empty()) {
    return base::Fail(base::Error("share: no key for the unlock cookies of PIN links: the random source failed"));
  }
  return base::Ok();
}

std::pair<std::optional<base::Time>, bool> ClampExpiry(std::optional<base::Time> expiry, int days, base::Time now) {
  if (days <= 0) return {expiry, false};
  base::Time limit = now + std::chrono::hours(24) * days;
  if (!expiry || *expiry > limit) return {limit, true};
  return {expiry, false};
}

int Service::MaxTTLDays(const base::Context& ctx) const {
  if (!store_) return kDefaultMaxTTLDays;
  auto v = store_->GetSetting(ctx, SettingMaxTTLDays);
  if (!v) return kDefaultMaxTTLDays;
  std::string_view t = base::TrimSpace(*v);
  if (t.empty()) return kDefaultMaxTTLDays;
  int days = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), days);
  if (ec != std::errc() || p != t.data() + t.size() || days < 0 || days > 3650) return kDefaultMaxTTLDays;
  return days;
}

base::Result<model::Share> Service::Create(const base::Context& ctx, CreateOpts o) const {
  if (o.NodeID == 0) return base::Fail("share: missing node_id");
  if (!o.PIN.empty()) {
    size_t n = shareRuneCount(o.PIN);
    if (n < kPinMin || n > kPinMax) return base::Fail(ErrPINLength);
  }
  o.ExpiresAt = ClampExpiry(o.ExpiresAt, MaxTTLDays(ctx), base::Now()).first;
  std::string token = base::ToLower(base::TrimSpace(o.Token));
  if (!token.empty()) {
    if (!mintedShape(token)) return base::Fail("share: token is not in the minted shape");
  } else {
    token = TRY(randomToken(16));
  }
  model::Share s;
  if (!o.PIN.empty()) {
    s.PinHash = TRY(crypto::BcryptHash(o.PIN, 10));
    if (box_.Enabled()) s.PinEnc = TRY(box_.Seal(o.PIN));
  }
  s.NodeID = o.NodeID;
  s.Token = token;
  s.ExpiresAt = o.ExpiresAt;
  s.MaxDownloads = o.MaxDownloads;
  s.CreatedBy = o.CreatedBy;
  s.CreatedVia = o.CreatedVia;
  s.Kind = o.Kind.empty() ? std::string("download") : o.Kind;
  s.MaxUploads = o.MaxUploads;
  s.DropSettings = o.DropSettings;
  s.PluginID = o.PluginID;
  s.PageID = o.PageID;
  s.Subject = o.Subject;
  s.StateJSON = o.StateJSON;
  s.FilesJSON = o.FilesJSON;
  s.PurposeJSON = o.PurposeJSON;
  s.AppRoot = o.AppRoot;
  return store_->CreateShare(ctx, s);
}

base::Result<model::Share> Service::Resolve(const base::Context& ctx, std::string_view token,
                                            std::string_view pin) const {
  auto link = store_->GetShareByToken(ctx, base::ToLower(token));
  if (!link) {
    if (db::IsNotFound(link.error())) return base::Fail(ErrNotFound);
    return base::Fail(link.error());
  }
  if (link->IsDrop()) return base::Fail(ErrNotFound);
  if (link->IsExpired(base::Now())) return base::Fail(ErrExpired);
  if (!link->PinHash.empty() && !crypto::BcryptVerify(link->PinHash, pin)) return base::Fail(ErrBadPIN);
  return *link;
}

base::Status Service::CheckPIN(const base::Context& ctx, model::Share* link, std::string_view pin) const {
  if (link == nullptr) return base::Fail("share: no link");
  if (link->PinHash.empty()) return base::Ok();
  base::Time now = base::Now();
  if (link->LockedUntil && now < *link->LockedUntil) return base::Fail(ErrTooManyPINs);
  if (crypto::BcryptVerify(link->PinHash, base::TrimSpace(pin))) {
    if (link->PinFails != 0 || link->LockedUntil) {
      link->PinFails = 0;
      link->LockedUntil.reset();
      (void)store_->UpdateSharePinLock(shareDetached(ctx), link->ID, 0, std::nullopt);
    }
    return base::Ok();
  }
  // One conditional statement counts the failure and locks at the limit,
  // so guesses sent at once each count.
  base::Time until = now + kPinLock;
  auto locked = store_->RecordSharePinFailure(shareDetached(ctx), link->ID, kPinFailLimit, until);
  if (locked && *locked) {
    link->PinFails = 0;
    link->LockedUntil = until;
    return base::Fail(ErrTooManyPINs);
  }
  link->PinFails += 1;
  link->LockedUntil.reset();
  return base::Fail(ErrBadPIN);
}

base::Result<std::string> Service::RevealPIN(const model::Share* link) const {
  if (link == nullptr || link->PinHash.empty()) return base::Fail(ErrNoPIN);
  if (!link->PinEnc.empty()) {
    if (!box_.Enabled()) return base::Fail(ErrNoSecret);
    auto pin = box_.Open(link->PinEnc);
    if (!pin) {
      if (base::Is(pin.error(), secretbox::kErrNoKey)) return base::Fail(ErrNoSecret);
      return base::Fail(ErrPINNotRecoverable);
    }
    return std::string(pin->view());
  }
  if (box_.Enabled()) return base::Fail(ErrPINNotRecoverable);
  return base::Fail(ErrNoSecret);
}

std::string Service::cookieKey() const {
  if (!secret_.empty()) return secret_;
  std::lock_guard lock(keyMu_);
  if (madeKey_.empty()) {
    if (auto b = crypto::RandomBytes(32)) madeKey_ = std::move(*b);
  }
  return madeKey_;
}

std::string Service::MintUnlock(std::string_view token) const {
  std::string key = cookieKey();
  if (key.empty()) return "";  // no key, no cookie: the PIN is asked again
  std::string exp = std::to_string(base::UnixSeconds(base::Now() + kUnlockLifetime));
  return exp + "." + base::HexEncode(crypto::HmacSha256(key, TokenHash(token) + "|" + exp));
}

bool Service::VerifyUnlock(std::string_view token, std::string_view value) const {
  auto dot = value.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view exp = value.substr(0, dot);
  int64_t at = 0;
  auto [p, ec] = std::from_chars(exp.data(), exp.data() + exp.size(), at);
  if (ec != std::errc() || p != exp.data() + exp.size() || exp.empty()) return false;
  if (at < base::UnixSeconds(base::Now())) return false;
  std::string key = cookieKey();
  if (key.empty()) return false;
  std::string want = base::HexEncode(crypto::HmacSha256(key, TokenHash(token) + "|" + std::string(exp)));
  return crypto::ConstantTimeEqual(value.substr(dot + 1), want);
}

base::Result<int64_t> Service::CountOverMaxTTL(const base::Context& ctx, base::Time now) const {
  int days = MaxTTLDays(ctx);
  if (days == 0) return int64_t{0};
  base::Time limit = now + std::chrono::hours(24) * days;
  int64_t count = 0;
  for (int64_t offset = 0; offset < 100000; offset += 500) {
    auto page = TRY(store_->ListAllShares(ctx, std::nullopt, true, 500, offset));
    for (const auto& m : page.Items)
      if (!m.Share.ExpiresAt || *m.Share.ExpiresAt > limit) ++count;
    int64_t rows = static_cast<int64_t>(page.Items.size());
    if (rows < 500 || offset + rows >= page.Total) break;
  }
  return count;
}

base::Status Service::IncrementDownload(const base::Context& ctx, int64_t id) const {
  return store_->IncrementShareDownload(shareDetached(ctx), id);
}
base::Result<bool> Service::ReserveDownload(const base::Context& ctx, int64_t id) const {
  return store_->ReserveShareDownload(shareDetached(ctx), id);
}
base::Status Service::ReleaseDownload(const base::Context& ctx, int64_t id) const {
  return store_->ReleaseShareDownload(shareDetached(ctx), id);
}
base::Result<bool> Service::ReserveUpload(const base::Context& ctx, int64_t id, int64_t n) const {
  return store_->ReserveShareUpload(shareDetached(ctx), id, n);
}
base::Status Service::ReleaseUpload(const base::Context& ctx, int64_t id, int64_t n) const {
  return store_->ReleaseShareUpload(shareDetached(ctx), id, n);
}
base::Result<std::vector<model::Share>> Service::ListByNode(const base::Context& ctx, int64_t node_id) const {
  return store_->ListSharesByNode(ctx, node_id);
}
base::Status Service::Delete(const base::Context& ctx, int64_t id) const { return store_->DeleteShare(ctx, id); }
base::Status Service::Cleanup(const base::Context& ctx) const { return store_->DeleteExpiredShares(ctx); }

FolderEntryKind ClassifyEntry(std::string_view name, bool is_folder) {
  if (is_folder) return "dir";
  static const std::vector<std::string> images{"jpg", "jpeg", "png", "gif", "webp", "avif", "bmp", "svg", "ico"};
  static const std::vector<std::string> videos{"mp4", "webm", "mov", "m4v", "mkv", "avi", "ogv"};
  std::string ext = lastSegmentExt(name);
  if (ext.empty()) return "file";
  for (const auto& e : images)
    if (e == ext) return "image";
  for (const auto& e : videos)
    if (e == ext) return "video";
  return "file";
}

std::string MimeForName(std::string_view name) {
  std::string ext = lastSegmentExt(name);
  if (ext.empty()) return "application/octet-stream";
  std::string t = http::TypeByExtension("." + ext);
  return t.empty() ? "application/octet-stream" : t;
}

}  // namespace tavmo::share
