#include "protocols/protocolauth/keys.h"

#include "files/callerfs/reach.h"
#include "catalogue/db/not_found.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"
#include "protocols/protocolauth/protocolauth.h"

namespace tavmo::protocolauth {
namespace {

// r, its error prefixed.
template <class T>
base::Result<T> prefixed(base::Result<T> r, std::string_view prefix) {
  if (!r) return base::Fail(base::Wrap(r.error(), prefix));
  return r;
}

base::Error widens(std::string_view why) {
  return base::Errorf("{}: {}", ErrWidensScope.message(), why).WithSentinel(ErrWidensScope);
}

// The storage and prefix a credential is confined to, narrowed by the
// token's root: an empty storage takes the root, a given one must lie
// inside it. A root that cannot be trusted holds nothing.
base::Status narrowToRoot(const std::optional<confine::Root>& root, std::string& storage, std::string& prefix) {
  if (!root) return base::Ok();
  if (root->Nothing) return base::Fail(ErrWidensScope);
  if (storage.empty()) {
    storage = root->Adapter;
    prefix = root->Rel;
    return base::Ok();
  }
  if (!confine::Within(*root, storage, prefix)) return base::Fail(ErrWidensScope);
  return base::Ok();
}

std::optional<base::Time> clampExpiry(std::optional<base::Time> asked, const model::APIToken* token) {
  if (token == nullptr || !token->ExpiresAt) return asked;
  if (!asked || *asked > *token->ExpiresAt) return token->ExpiresAt;
  return asked;
}

std::string trimPrefix(std::string_view prefix) {
  return std::string(base::Trim(base::TrimSpace(prefix), "/"));
}

// The root a credential confines its principal to: its own storage and
// prefix, else the bound token's root.
std::optional<confine::Root> credentialRoot(std::string_view storage, std::string_view prefix,
                                            const std::optional<model::APIToken>& token) {
  if (!storage.empty()) {
    if (auto r = confine::parseRoot(std::string(storage) + "://" + std::string(prefix))) return r;
    return confine::Root{"", "", true};
  }
  if (token) return confine::RootOfToken(&*token);
  return std::nullopt;
}

}  // namespace

base::Result<std::string> NewAccessKeyID() {
  std::string raw = TRY(crypto::RandomBytes(13));
  return "TVM" + base::Base32RawEncode(raw).substr(0, 17);
}

base::Result<crypto::Secret> NewAccessKeySecret() {
  std::string raw = TRY(crypto::RandomBytes(30));
  std::string text = base::Base64RawStdEncode(raw);
  crypto::Cleanse(raw);
  return crypto::Secret::Take(std::move(text));
}

std::string HashExportSecret(std::string_view secret) { return crypto::Sha256Hex(secret); }

base::Result<std::vector<clientip::Prefix>> ParseCIDRs(std::string_view list) {
  std::vector<clientip::Prefix> nets;
  if (base::TrimSpace(list).empty()) return nets;
  for (const std::string& item : base::Split(list, ",")) {
    std::string_view e = base::TrimSpace(item);
    if (e.empty()) continue;
    if (auto a = clientip::ParseAddr(e)) {
      nets.push_back(clientip::Prefix{*a, a->BitLen()});
      continue;
    }
    if (e.find('/') != std::string_view::npos) {
      if (auto p = clientip::ParsePrefix(e)) {
        nets.push_back(*p);
        continue;
      }
    }
    return base::Fail(base::Errorf("protocolauth: {} is not an address or a CIDR", base::Quote(e)));
  }
  return nets;
}

bool CIDRAllows(const std::vector<clientip::Prefix>& nets, std::string_view client) {
  if (nets.empty()) return true;
  auto a = clientip::ParsePeer(client);
  if (!a) return false;
  for (const auto& n : nets) {
    if (n.Contains(*a)) return true;
  }
  return false;
}

// ---- lookups -----------------------------------------------------------------------

base::Result<PrincipalPtr> Resolver::credentialPrincipal(const base::Context& ctx, int64_t owner_id,
                                                         std::optional<int64_t> token_id,
                                                         std::optional<model::APIToken>& token) {
  auto owner = cfg_.Store->GetUser(ctx, owner_id);
  if (!owner) return base::Fail(ErrUnauthorized);
  if (token_id) {
    auto t = cfg_.Store->GetAPITokenByID(ctx, *token_id);
    if (!t || (t->ExpiresAt && *t->ExpiresAt < now())) return base::Fail(ErrUnauthorized);
    token = std::move(*t);
  }
  return principal(ctx, *owner, token ? &*token : nullptr);
}

// ---- S3 access keys ----------------------------------------------------------------

base::Result<IssuedKey> Resolver::Issue(const base::Context& ctx, const IssueRequest& req) {
  if (req.User == nullptr || !cfg_.Store) return base::Fail(ErrUnauthorized);
  if (!HasSecrets()) return base::Fail(ErrNoSecretKey);
  std::optional<confine::Root> root;
  if (req.Token != nullptr) root = confine::RootOfToken(req.Token);
  std::string bucket(base::TrimSpace(req.Bucket));
  std::string prefix = trimPrefix(req.Prefix);
  if (!prefix.empty() && bucket.empty()) return base::Fail(widens("a prefix needs a bucket"));
  TRY(narrowToRoot(root, bucket, prefix));

  std::string id = TRY(prefixed(NewAccessKeyID(), "protocolauth: access key id"));
  crypto::Secret secret = TRY(prefixed(NewAccessKeySecret(), "protocolauth: access key secret"));
  std::string sealed = TRY(cfg_.Secrets->Seal(secret.view()));

  model::S3AccessKey k;
  k.AccessKeyID = std::move(id);
  k.SecretEnc = std::move(sealed);
  k.UserID = req.User->ID;
  if (req.Token != nullptr) k.APITokenID = req.Token->ID;
  k.Label = std::string(base::TrimSpace(req.Label));
  k.Bucket = std::move(bucket);
  k.Prefix = std::move(prefix);
  k.ExpiresAt = clampExpiry(req.ExpiresAt, req.Token);
  model::S3AccessKey stored = TRY(cfg_.Store->CreateS3AccessKey(ctx, k));
  return IssuedKey{std::move(stored), std::move(secret)};
}

base::Result<KeyLookup> Resolver::AccessKey(const base::Context& ctx, std::string_view access_key_id) {
  if (base::TrimSpace(access_key_id).empty() || !cfg_.Store) return base::Fail(ErrUnauthorized);
  auto k = cfg_.Store->GetS3AccessKey(ctx, access_key_id);
  if (!k && db::IsUnreachable(k.error())) return base::Fail(ErrUnavailable);
  if (!k || !k->Usable(now())) return base::Fail(ErrUnauthorized);
  if (!HasSecrets()) return base::Fail(ErrUnauthorized);
  auto secret = cfg_.Secrets->Open(k->SecretEnc);
  if (!secret || secret->empty()) return base::Fail(ErrUnauthorized);
  std::optional<model::APIToken> token;
  PrincipalPtr p = TRY(credentialPrincipal(ctx, k->UserID, k->APITokenID, token));
  p->Confine = credentialRoot(k->Bucket, k->Prefix, token);
  p->AccessKey = *k;
  (void)cfg_.Store->TouchS3AccessKey(ctx, k->ID);
  return KeyLookup{std::move(p), std::move(*secret)};
}

// ---- NFS exports -------------------------------------------------------------------

base::Result<IssuedExport> Resolver::IssueExport(const base::Context& ctx, const IssueExportRequest& req) {
  if (req.User == nullptr || !cfg_.Store) return base::Fail(ErrUnauthorized);
  std::optional<confine::Root> root;
  if (req.Token != nullptr) root = confine::RootOfToken(req.Token);
  std::string storage(base::TrimSpace(req.Storage));
  std::string prefix = trimPrefix(req.Prefix);
  if (!prefix.empty() && storage.empty()) return base::Fail(widens("a prefix needs a storage"));
  TRY(narrowToRoot(root, storage, prefix));
  TRY(ParseCIDRs(req.AllowCIDRs));
  TRY(exportUsable(ctx, storage, prefix, req.ExpiresAt));

  std::string raw = TRY(prefixed(crypto::RandomBytes(32), "protocolauth: export secret"));
  std::string secret = base::HexEncode(raw);
  crypto::Cleanse(raw);

  model::NFSExport e;
  e.UserID = req.User->ID;
  if (req.Token != nullptr) e.APITokenID = req.Token->ID;
  e.Label = std::string(base::TrimSpace(req.Label));
  e.TokenHash = HashExportSecret(secret);
  e.StorageName = std::move(storage);
  e.Prefix = std::move(prefix);
  e.ReadOnly = req.ReadOnly;
  e.AllowCIDRs = std::string(base::TrimSpace(req.AllowCIDRs));
  e.ExpiresAt = clampExpiry(req.ExpiresAt, req.Token);
  auto stored = cfg_.Store->CreateNFSExport(ctx, e);
  if (!stored) {
    crypto::Cleanse(secret);
    return base::Fail(stored.error());
  }
  IssuedExport out{std::move(*stored), "/x/" + secret};
  crypto::Cleanse(secret);
  return out;
}

base::Status Resolver::exportUsable(const base::Context& ctx, const std::string& storage, const std::string& prefix,
                                    const std::optional<base::Time>& expires) const {
  auto unusable = [](std::string why) {
    return base::Fail(base::Error("protocolauth: " + why).WithSentinel(ErrUnusableExport));
  };
  if (expires && *expires <= now()) return unusable("the expiry lies in the past");
  for (const std::string& seg : prefix.empty() ? std::vector<std::string>{} : base::Split(prefix, "/")) {
    if (seg.empty() || seg == "." || seg == "..") {
      return unusable("the prefix \"" + prefix + "\" holds an empty, \".\" or \"..\" segment");
    }
  }
  if (storage.empty()) return base::Ok();
  // A storage outside the caller's tenant is no storage it can name.
  auto st = callerfs::TenantStorage(ctx, *cfg_.Store, storage);
  if (!st) {
    if (base::Is(st.error(), callerfs::ErrNotFound)) return unusable("no storage is named \"" + storage + "\"");
    return base::Fail(st.error());
  }
  if (prefix.empty()) return base::Ok();
  if (!cfg_.FolderExists) return unusable("the prefix folder cannot be checked on this server");
  auto there = cfg_.FolderExists(ctx, *st, prefix);
  if (!there) return base::Fail(base::Wrap(there.error(), "protocolauth: checking the prefix folder"));
  if (!*there) return unusable("the storage \"" + st->Name + "\" has no folder \"" + prefix + "\"");
  return base::Ok();
}

base::Result<ExportLookup> Resolver::Export(const base::Context& ctx, std::string_view mount_path,
                                            std::string_view client_ip) {
  std::string_view path = base::TrimSpace(mount_path);
  if (path.starts_with("/x/")) path.remove_prefix(3);
  path = base::Trim(path, "/");
  if (path.empty() || path.find('/') != std::string_view::npos || !cfg_.Store) return base::Fail(ErrUnauthorized);
  return exportFor(ctx, cfg_.Store->GetNFSExport(ctx, HashExportSecret(path)), client_ip);
}

base::Result<ExportLookup> Resolver::ExportByID(const base::Context& ctx, int64_t id, std::string_view client_ip) {
  if (id <= 0 || !cfg_.Store) return base::Fail(ErrUnauthorized);
  return exportFor(ctx, cfg_.Store->GetNFSExportByID(ctx, id), client_ip);
}

base::Result<ExportLookup> Resolver::exportFor(const base::Context& ctx, base::Result<model::NFSExport> e,
                                               std::string_view client_ip) {
  if (!e && db::IsUnreachable(e.error())) return base::Fail(ErrUnavailable);
  if (!e || !e->Usable(now())) return base::Fail(ErrUnauthorized);
  auto nets = ParseCIDRs(e->AllowCIDRs);
  if (!nets || !CIDRAllows(*nets, client_ip)) return base::Fail(ErrUnauthorized);
  std::optional<model::APIToken> token;
  PrincipalPtr p = TRY(credentialPrincipal(ctx, e->UserID, e->APITokenID, token));
  p->Export = *e;
  p->Confine = credentialRoot(e->StorageName, e->Prefix, token);
  (void)cfg_.Store->TouchNFSExport(ctx, e->ID);
  return ExportLookup{std::move(p), std::move(*e)};
}

}  // namespace tavmo::protocolauth
