// Escrow recovery challenges and the password-change notice.
#include "httpapi/handlers/e2epolicyapi/recovery.h"

#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "backends/jobpool/jobpool.h"
#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/e2e/e2e.h"
#include "httpapi/handlers/e2epolicyapi/shared.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/names.h"
#include "kit/pathkey/pathkey.h"
#include "kit/tenant/tenant.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/random.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"
#include "signin/confine/confine.h"

namespace tavmo::handlers::e2epolicyapi {

namespace {

// The body as an object whose named members, where present, are strings
// (bools for the flags); none for anything else.
std::optional<nlohmann::json> readBody(http::Request& r, std::initializer_list<const char*> texts,
                                       std::initializer_list<const char*> flags = {}) {
  auto doc = kit::ReadJSONObject(r, kRecoveryBodyMax);
  if (!doc) return std::nullopt;
  for (const char* k : texts)
    if (auto it = doc->find(k); it != doc->end() && !it->is_null() && !it->is_string()) return std::nullopt;
  for (const char* k : flags)
    if (auto it = doc->find(k); it != doc->end() && !it->is_null() && !it->is_boolean()) return std::nullopt;
  return doc;
}

void noEscrow(http::ResponseWriter& w) { kit::WriteErrorText(w, 404, "escrow is not enabled on this installation"); }

std::string baseName(std::string_view rel) {
  auto cut = rel.rfind('/');
  std::string name(cut == std::string_view::npos ? rel : rel.substr(cut + 1));
  if (name.empty() || name == "." || name == "/") return std::string(rel);
  return name;
}

}  // namespace

// ---- small readers ------------------------------------------------------------------

std::optional<std::string> readHead(const base::Context& ctx, storage::Driver& drv, std::string_view path, size_t n) {
  auto opened = drv.Read(ctx, path);
  if (!opened || !*opened) return std::nullopt;
  std::string out(n, '\0');
  size_t got = 0;
  bool failed = false;
  while (got < n) {
    auto k = (*opened)->Read(out.data() + got, n - got);
    if (!k) {
      failed = true;
      break;
    }
    if (*k == 0) break;
    got += *k;
  }
  (void)(*opened)->Close();
  if (failed && got == 0) return std::nullopt;
  out.resize(got);
  return out;
}

std::optional<std::string> readSmall(const base::Context& ctx, storage::Driver& drv, std::string_view path) {
  auto opened = drv.Read(ctx, path);
  if (!opened || !*opened) return std::nullopt;
  base::LimitReader limited(**opened, static_cast<int64_t>(kReadSmallMax));
  auto bytes = base::ReadAll(limited);
  (void)(*opened)->Close();
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// ---- the challenge store ------------------------------------------------------------

EscrowChallenges::Put EscrowChallenges::put(const std::string& id, Entry e) {
  std::lock_guard lk(mu_);
  const base::Time t = now();
  for (auto it = open_.begin(); it != open_.end();) {
    if (t > it->second.Expires) {
      if (auto a = perAccount_.find(it->second.Account); a != perAccount_.end() && --a->second == 0)
        perAccount_.erase(a);
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  auto asked = asks_.Add(t, std::to_string(e.Account), 1);
  if (!asked || *asked == 0 || *asked > kEscrowAsksPerMinute) return Put::kTooOften;
  if (open_.size() >= kEscrowOpenMax) return Put::kFull;
  if (perAccount_[e.Account] >= kEscrowOpenPerAccount) return Put::kAccountFull;
  e.Expires = t + kEscrowChallengeLife;
  ++perAccount_[e.Account];
  open_[id] = std::move(e);
  return Put::kStored;
}

std::optional<EscrowChallenges::Entry> EscrowChallenges::take(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = open_.find(id);
  if (it == open_.end()) return std::nullopt;
  Entry e = std::move(it->second);
  open_.erase(it);
  if (auto a = perAccount_.find(e.Account); a != perAccount_.end() && --a->second == 0) perAccount_.erase(a);
  if (now() > e.Expires) return std::nullopt;
  return e;
}

size_t EscrowChallenges::Open() {
  std::lock_guard lk(mu_);
  return open_.size();
}

// ---- shared steps -------------------------------------------------------------------

E2E::E2E() : events_(std::make_unique<jobpool::Pool>("e2e-events", 1, 256)) {}
E2E::~E2E() {
  events_->Drain();
  events_->Close();
}

void E2E::Drain() const { events_->Drain(); }

std::string notEncrypted(std::string_view path) {
  return e2e::LooksEncryptedFile(baseName(base::Trim(path, "/"))) ? "not an encrypted file" : "not an encrypted folder";
}

int E2E::levelAt(const base::Context& ctx, const model::Storage& st, std::string_view rel) const {
  if (!ACL) return kit::kLevelNone;
  auto set = ACL->LoadSet(ctx, auth::UserFrom(ctx), st);
  if (!set || !*set) return kit::kLevelNone;
  return (*set)->Effective(rel);
}

std::optional<E2E::placed> E2E::resolveDir(http::ResponseWriter& w, const http::Request& r,
                                           std::string_view text) const {
  const base::Context& ctx = r.Context();
  // A confined caller's body paths arrive already in full form (the
  // confinement layer rewrites them); what remains is checked below.
  auto [name, path] = SplitStoragePath(text);
  std::optional<model::Storage> found;
  if (name.empty()) {
    auto enabled = Store->ListEnabledStorages(ctx);
    if (!enabled || enabled->empty()) {
      kit::WriteErrorText(w, 400, "no storages");
      return std::nullopt;
    }
    found = enabled->front();
    name = found->Name;
  } else {
    auto st = Store->GetStorageByName(ctx, name);
    if (st && st->Enabled) found = std::move(*st);
  }
  if (!found || !tenant::CanAccessStorage(tenant::FromContext(ctx), found->ID)) {
    kit::WriteErrorText(w, 400, "unknown adapter: " + name);
    return std::nullopt;
  }
  if (kit::PathHasDotDot(path)) {
    kit::WriteErrorText(w, 400, "bad path");
    return std::nullopt;
  }
  std::string rel = kit::CleanRel(path);
  if (auto root = confine::CallerRoot(ctx); root && !confine::Within(*root, found->Name, rel)) {
    kit::WriteErrorSaid(w, r, 403, "permission_denied", "outside_root");
    return std::nullopt;
  }
  if (levelAt(ctx, *found, rel) < kit::kLevelViewer) {
    kit::WriteErrorText(w, 403, "insufficient permission");
    return std::nullopt;
  }
  return placed{std::move(*found), std::move(rel)};
}

std::optional<E2E::subject> E2E::encryptedSubject(const base::Context& ctx, int64_t storage_id,
                                                  std::string_view rel) const {
  std::string clean = kit::CleanRel(rel);
  if (e2e::FileAt(ctx, *Store, storage_id, clean)) return subject{clean, true};
  auto root = e2e::FindRoot(ctx, *Store, storage_id, clean);
  if (!root) return std::nullopt;
  return subject{*root, false};
}

std::optional<int64_t> E2E::encryptedRootOwner(const base::Context& ctx, int64_t storage_id,
                                               std::string_view rel) const {
  std::string clean(base::Trim(rel, "/"));
  if (!Store || clean.empty()) return std::nullopt;
  auto node = Store->GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, kit::NormalizeDBPath(clean)));
  if (!node || node->DeletedAt) return std::nullopt;
  auto owner = Store->GetNodeOwner(ctx, node->ID);
  if (!owner || !*owner || **owner <= 0) return std::nullopt;
  return **owner;
}

void E2E::emit(const base::Context& ctx, notify::Event ev, bool address_owner) const {
  if (!Notify) return;
  if (!ev.Actor) {
    if (const model::User* me = auth::UserFrom(ctx); me != nullptr && me->ID > 0)
      ev.Actor = notify::ActorRef{me->ID, me->Email};
  }
  if (!address_owner) ev.UserID.reset();
  bool queued = events_->TryGo([svc = Notify, detached = base::WithoutCancel(ctx), ev = std::move(ev)] {
    try {
      if (auto sent = svc->Send(detached, ev); !sent)
        base::DefaultLogger().Warn("notify: escrow event send", {{"err", sent.error()}});
    } catch (...) {
      base::DefaultLogger().Warn("notify: escrow event panic",
                                 {{"recover", jobpool::PanicText(std::current_exception())}});
    }
  });
  if (!queued) base::DefaultLogger().Warn("notify: escrow event dropped, the queue is full");
}

// ---- endpoints ----------------------------------------------------------------------

void E2E::EscrowChallenge(http::ResponseWriter& w, http::Request& r) const {
  if (!Escrow) return noEscrow(w);
  auto doc = readBody(r, {"path"});
  if (!doc) return kit::WriteBadJSON(w, r);
  const std::string path = MemberText(*doc, "path");
  auto at = resolveDir(w, r, path);
  if (!at) return;
  const base::Context& ctx = r.Context();
  auto subj = encryptedSubject(ctx, at->storage.ID, at->rel);
  if (!subj) return kit::WriteErrorText(w, 400, notEncrypted(at->rel));
  auto nonce = crypto::RandomBytes(kEscrowNonceBytes);
  if (!nonce || nonce->size() != kEscrowNonceBytes) return kit::WriteErrorText(w, 500, "rng unavailable");
  auto sealed = e2e::SealNonce(*Escrow, *nonce);
  if (!sealed) return kit::WriteErrorText(w, 500, sealed.error().message());
  auto idBytes = crypto::RandomBytes(kEscrowIDBytes);
  if (!idBytes || idBytes->size() != kEscrowIDBytes) return kit::WriteErrorText(w, 500, "rng unavailable");
  std::string id = base::Base64RawURLEncode(*idBytes);
  const model::User* me = auth::UserFrom(ctx);
  EscrowChallenges::Entry e{std::move(*nonce), at->storage.ID, subj->rel, me != nullptr ? me->ID : 0, {}};
  switch (Challenges->put(id, std::move(e))) {
    case EscrowChallenges::Put::kStored:
      break;
    case EscrowChallenges::Put::kAccountFull:
      return kit::WriteErrorText(w, 429, "too many open escrow challenges; answer or let one expire first");
    case EscrowChallenges::Put::kFull:
    case EscrowChallenges::Put::kTooOften:
      return kit::WriteErrorText(w, 429, "too many escrow challenges; try again in a minute");
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{
                             {"id", id}, {"challenge", base::Base64Encode(*sealed)}, {"kid", Escrow->KID}});
}

void E2E::EscrowUsed(http::ResponseWriter& w, http::Request& r) const {
  if (!Escrow) return noEscrow(w);
  auto doc = readBody(r, {"path", "id", "nonce"});
  if (!doc) return kit::WriteBadJSON(w, r);
  const base::Context& ctx = r.Context();
  auto ch = Challenges->take(MemberText(*doc, "id"));
  if (!ch) return kit::WriteErrorText(w, 400, "unknown or expired challenge");
  auto answered = base::Base64Decode(MemberText(*doc, "nonce"));
  // Every byte is compared; the answer comes only at the end.
  if (!answered || !crypto::ConstantTimeEqual(*answered, ch->Nonce))
    return kit::WriteErrorText(w, 403, "challenge response did not match");
  auto at = resolveDir(w, r, MemberText(*doc, "path"));
  if (!at) return;
  if (at->storage.ID != ch->Storage) return kit::WriteErrorText(w, 400, "challenge was issued for another storage");
  auto subj = encryptedSubject(ctx, at->storage.ID, at->rel);
  if (!subj || subj->rel != ch->Rel) return kit::WriteErrorText(w, 400, "challenge was issued for another folder");

  auto owner = encryptedRootOwner(ctx, at->storage.ID, subj->rel);
  const model::User* me = auth::UserFrom(ctx);
  notify::Event ev;
  ev.Event = "e2e.escrow_used";
  ev.Severity = "warning";
  ev.Body = subj->rel;
  ev.Node = notify::NodeRef{at->storage.ID, subj->rel, baseName(subj->rel), 0};
  model::NotificationTarget target;
  target.Kind = subj->file ? "file" : "dir";
  target.Path = notify::CleanTargetPath(subj->rel);
  ev.Target = target;
  ev.Meta = nlohmann::json{{"escrow_kid", Escrow->KID}, {"storage", at->storage.Name}};
  if (subj->file) {
    ev.Meta["file"] = subj->rel;
    ev.Meta["kind"] = "file";
  } else {
    ev.Meta["folder"] = subj->rel;
  }
  if (me != nullptr && !me->Email.empty()) ev.Meta["actor_email"] = me->Email;
  if (owner) ev.UserID = *owner;
  emit(ctx, std::move(ev), owner.has_value());
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"notified", owner.has_value()}});
}

void E2E::PasswordChanged(http::ResponseWriter& w, http::Request& r) const {
  auto doc = readBody(r, {"path", "via"}, {"rekey"});
  if (!doc) return kit::WriteBadJSON(w, r);
  const std::string via = MemberText(*doc, "via");
  if (via != "password" && via != "recovery_key")
    return kit::WriteErrorText(w, 400, "via must be password or recovery_key");
  auto at = resolveDir(w, r, MemberText(*doc, "path"));
  if (!at) return;
  const base::Context& ctx = r.Context();
  auto subj = encryptedSubject(ctx, at->storage.ID, at->rel);
  if (!subj) return kit::WriteErrorText(w, 400, notEncrypted(at->rel));
  if (levelAt(ctx, at->storage, subj->rel) < kit::kLevelEditor)
    return kit::WriteErrorText(w, 403, "insufficient permission");
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void RegisterE2E(routes::HandlerSet& set, std::shared_ptr<const E2E> e2e) {
  if (!e2e) return;
  using Op = void (E2E::*)(http::ResponseWriter&, http::Request&) const;
  const std::pair<const char*, Op> ops[] = {{"E2E.EscrowChallenge", &E2E::EscrowChallenge},
                                            {"E2E.EscrowUsed", &E2E::EscrowUsed},
                                            {"E2E.PasswordChanged", &E2E::PasswordChanged},
                                            {"E2E.Cleanup", &E2E::Cleanup}};
  for (const auto& [action, op] : ops) {
    set.Set(action, [e2e, op](http::ResponseWriter& w, http::Request& r) { ((*e2e).*op)(w, r); });
  }
}

}  // namespace tavmo::handlers::e2epolicyapi
