#include "httpapi/handlers/protocolkeys/protocolkeys.h"

#include <charconv>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "base/url.h"
#include "catalogue/db/store.h"
#include "catalogue/model/json.h"
#include "kit/tenant/tenant.h"
#include "lib/http/request.h"
#include "protocols/protocolauth/keys.h"
#include "protocols/protocolauth/live.h"
#include "protocols/s3/endpoint.h"
#include "httpapi/tenanturl/tenanturl.h"
#include "protocols/sftpsrv/authorized_key.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/token_rules.h"

namespace tavmo::handlers::protocolkeys {
namespace {

// Credential bodies are a handful of short fields.
constexpr int64_t kMaxCredentialBody = 64 * 1024;

const model::User* signedInOrRefuse(http::ResponseWriter& w, const http::Request& r) {
  const model::User* u = auth::UserFrom(r.Context());
  if (u == nullptr) kit::WriteErrorText(w, 401, "unauthenticated");
  return u;
}

// The body as a JSON object, or 400 "bad json" (413 when it is too large).
std::optional<nlohmann::json> readCredentialBody(http::ResponseWriter& w, http::Request& r) {
  auto text = http::ReadBody(r, kMaxCredentialBody);
  if (!text) {
    if (base::Is(text.error(), http::kErrBodyTooLarge)) {
      kit::WriteErrorText(w, 413, "request body too large");
    } else {
      kit::WriteBadJSON(w, r);
    }
    return std::nullopt;
  }
  std::string_view t = base::TrimSpace(*text);
  auto doc = t.empty() ? nlohmann::json::object() : nlohmann::json::parse(t, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    kit::WriteBadJSON(w, r);
    return std::nullopt;
  }
  return doc;
}

// Typed reads of optional members; ok turns false on a wrong type.
std::string textField(const nlohmann::json& doc, const char* key, bool& ok) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return "";
  if (!it->is_string()) {
    ok = false;
    return "";
  }
  return it->get<std::string>();
}
bool flagField(const nlohmann::json& doc, const char* key, bool& ok) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return false;
  if (!it->is_boolean()) {
    ok = false;
    return false;
  }
  return it->get<bool>();
}
std::optional<int64_t> idField(const nlohmann::json& doc, const char* key, bool& ok) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<int64_t>();
}
std::optional<base::Time> timeField(const nlohmann::json& doc, const char* key, bool& ok) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  auto t = base::ParseRFC3339(it->get<std::string>());
  if (!t) {
    ok = false;
    return std::nullopt;
  }
  return *t;
}

template <class Rec>
nlohmann::ordered_json recordJSON(const Rec& rec) {
  nlohmann::ordered_json j;
  model::to_json(j, rec);
  return j;
}
template <class Rec>
nlohmann::ordered_json recordsJSON(const std::vector<Rec>& recs) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& rec : recs) out.push_back(recordJSON(rec));
  return out;
}

// What differs between the three families in ownership, state and deletion.
template <class Rec>
struct family {
  const char* notFound;
  const char* member;  // the key of the record in a state answer
  protocolauth::CredKind kind;
  base::Result<Rec> (db::CredentialsStore::*get)(const base::Context&, int64_t);
  base::Status (db::CredentialsStore::*setDisabled)(const base::Context&, int64_t, bool);
  base::Status (db::CredentialsStore::*remove)(const base::Context&, int64_t, int64_t);
};

const family<model::S3AccessKey> kS3Family{"no such access key", "key", protocolauth::CredAccessKey,
                                           &db::CredentialsStore::GetS3AccessKeyByID,
                                           &db::CredentialsStore::SetS3AccessKeyDisabled,
                                           &db::CredentialsStore::DeleteS3AccessKey};
const family<model::SSHPublicKey> kSSHFamily{"no such key", "key", protocolauth::CredSSHKey,
                                             &db::CredentialsStore::GetSSHPublicKeyByID,
                                             &db::CredentialsStore::SetSSHPublicKeyDisabled,
                                             &db::CredentialsStore::DeleteSSHPublicKey};
const family<model::NFSExport> kNFSFamily{"no such export", "export", protocolauth::CredExport,
                                          &db::CredentialsStore::GetNFSExportByID,
                                          &db::CredentialsStore::SetNFSExportDisabled,
                                          &db::CredentialsStore::DeleteNFSExport};

std::optional<int64_t> pathID(const http::Request& r) {
  std::string text = r.PathValue("id");
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// The caller's own record named by the path, or the refusal written.
template <class Rec>
std::optional<Rec> owned(http::ResponseWriter& w, const http::Request& r, db::Store& store, const family<Rec>& f,
                         const model::User& user) {
  auto id = pathID(r);
  if (!id) {
    kit::WriteErrorText(w, 400, "bad id");
    return std::nullopt;
  }
  auto rec = (store.*f.get)(r.Context(), *id);
  if (!rec || rec->UserID != user.ID) {
    kit::WriteErrorText(w, 404, f.notFound);
    return std::nullopt;
  }
  return std::move(*rec);
}

void kick(const std::shared_ptr<protocolauth::Resolver>& auth, protocolauth::CredKind kind, int64_t id) {
  if (auth) auth->Kick(kind, id);
}

template <class Rec>
void setState(http::ResponseWriter& w, http::Request& r, db::Store& store,
              const std::shared_ptr<protocolauth::Resolver>& auth, const family<Rec>& f) {
  const model::User* u = signedInOrRefuse(w, r);
  if (u == nullptr) return;
  auto rec = owned(w, r, store, f, *u);
  if (!rec) return;
  auto doc = readCredentialBody(w, r);
  if (!doc) return;
  auto it = doc->find("disabled");
  if (it == doc->end() || !it->is_boolean()) return kit::WriteBadJSON(w, r);
  bool disabled = it->get<bool>();
  if (auto st = (store.*f.setDisabled)(r.Context(), rec->ID, disabled); !st) {
    return kit::WriteErrorText(w, 500, st.error().message());
  }
  if (disabled) kick(auth, f.kind, rec->ID);
  nlohmann::ordered_json body;
  auto fresh = (store.*f.get)(r.Context(), rec->ID);
  body[f.member] = fresh ? recordJSON(*fresh) : nlohmann::ordered_json(nullptr);
  kit::WriteJSON(w, 200, body);
}

template <class Rec>
void deleteOne(http::ResponseWriter& w, http::Request& r, db::Store& store,
               const std::shared_ptr<protocolauth::Resolver>& auth, const family<Rec>& f) {
  const model::User* u = signedInOrRefuse(w, r);
  if (u == nullptr) return;
  auto rec = owned(w, r, store, f, *u);
  if (!rec) return;
  if (auto st = (store.*f.remove)(r.Context(), rec->ID, u->ID); !st) {
    return kit::WriteErrorText(w, 500, st.error().message());
  }
  kick(auth, f.kind, rec->ID);
  w.WriteHeader(204);
}

// The API token a new key or export is bound to: the one the body names
// (the caller's own, never a watch agent's), narrowed by the caller's
// token ceiling. False when a refusal was written.
bool bindToken(http::ResponseWriter& w, const http::Request& r, db::Store& store, const model::User& user,
               std::optional<int64_t> named, std::string_view reason, std::optional<model::APIToken>& bound) {
  if (named) {
    auto t = store.GetAPITokenByID(r.Context(), *named);
    if (!t || t->UserID != user.ID || t->DoorOnly()) {
      kit::WriteErrorText(w, 404, "no such API token");
      return false;
    }
    bound = std::move(*t);
  }
  if (auto c = kit::CeilingOf(r); c && !c->coversAccount(user)) {
    if (bound && bound->ID != c->token.ID) {
      kit::WriteTokenCeiling(w, reason);
      return false;
    }
    bound = c->token;
  }
  return true;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const FTPSFacts& f) {
  j = nlohmann::ordered_json{{"enabled", f.Enabled},       {"host", f.Host},
                             {"port", f.Port},             {"pasv_min", f.PasvMin},
                             {"pasv_max", f.PasvMax},      {"self_signed", f.SelfSigned},
                             {"allow_plain", f.AllowPlain}};
}

std::string PublicHost(std::string_view public_url) {
  auto u = base::ParseURL(base::TrimSpace(public_url));
  return u ? u->Hostname() : std::string();
}

std::string AnswerAddress::HostFor(const http::Request& r) const {
  if (Follow) {
    if (std::string o = tenanturl::RequestOrigin(r); !o.empty()) return PublicHost(o);
  }
  return PublicHost(Fixed);
}

std::string AnswerAddress::BaseFor(const http::Request& r) const {
  if (Follow) {
    if (std::string o = tenanturl::RequestOrigin(r); !o.empty()) return o + BasePath;
  }
  return Fixed;
}

int64_t ListenPort(std::string_view addr, int64_t fallback) {
  std::string_view a = base::TrimSpace(addr);
  size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return fallback;
  std::string_view digits = a.substr(colon + 1);
  int64_t port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port <= 0 || port > 65535) {
    return fallback;
  }
  return port;
}

FTPSFacts FTPSFactsFor(const config::Config& cfg) {
  FTPSFacts f;
  f.Enabled = cfg.FTPS.Enabled;
  std::string host(base::TrimSpace(cfg.FTPS.PublicHost));
  f.Host = host.empty() ? PublicHost(cfg.PublicURL) : host;
  f.Port = ListenPort(cfg.FTPS.Addr, 2121);
  if (cfg.FTPS.PassivePortMin > 0 && cfg.FTPS.PassivePortMax > 0) {
    f.PasvMin = cfg.FTPS.PassivePortMin;
    f.PasvMax = cfg.FTPS.PassivePortMax;
  }
  f.SelfSigned = base::TrimSpace(cfg.FTPS.CertFile).empty() || base::TrimSpace(cfg.FTPS.KeyFile).empty();
  f.AllowPlain = cfg.FTPS.AllowPlain;
  return f;
}

// ---- S3 access keys ----------------------------------------------------------------

std::shared_ptr<S3Keys> NewS3Keys(std::shared_ptr<db::Store> store, std::shared_ptr<protocolauth::Resolver> auth,
                                  bool enabled, std::string_view domain, std::string_view public_url) {
  auto k = std::make_shared<S3Keys>();
  k->Store = std::move(store);
  k->Auth = std::move(auth);
  k->Enabled = enabled;
  k->Endpoint = s3::EndpointURL(public_url, domain);
  k->Domain = std::string(domain);
  k->Address.Fixed = std::string(public_url);
  k->PathStyle = base::TrimSpace(domain).empty();
  return k;
}

std::string S3Keys::EndpointFor(const http::Request& r) const {
  if (!Address.Follow) return Endpoint;
  return s3::EndpointURL(Address.BaseFor(r), Domain);
}

void S3Keys::List(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = signedInOrRefuse(w, r);
  if (u == nullptr) return;
  auto keys = Store->ListS3AccessKeys(r.Context(), u->ID);
  if (!keys) return kit::WriteErrorText(w, 500, keys.error().message());
  kit::WriteJSON(w, 200,
            nlohmann::ordered_json{
                {"endpoint", EndpointFor(r)}, {"enabled", Enabled}, {"path_style", PathStyle}, {"keys", recordsJSON(*keys)}});
}

void S3Keys::Create(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = signedInOrRefuse(w, r);
  if (u == nullptr) return;
  if (!Auth) return kit::WriteErrorText(w, 503, "access keys are not available on this install");
  auto doc = readCredentialBody(w, r);
  if (!doc) return;
  bool ok = true;
  protocolauth::IssueRequest req;
  req.User = u;
  req.Label = textField(*doc, "label", ok);
  req.Bucket = textField(*doc, "bucket", ok);
  req.Prefix = textField(*doc, "prefix", ok);
  req.ExpiresAt = timeField(*doc, "expires_at", ok);
  std::optional<int64_t> tokenID = idField(*doc, "api_token_id", ok);
  if (!ok) return kit::WriteBadJSON(w, r);
  std::optional<model::APIToken> bound;
  if (!bindToken(w, r, *Store, *u, tokenID, "a key may only inherit from the token that creates it", bound)) return;
  if (bound) req.Token = &*bound;

  auto issued = Auth->Issue(r.Context(), req);
  if (!issued) {
    const base::Error& err = issued.error();
    if (base::Is(err, protocolauth::ErrNoSecretKey)) {
      kit::Fields extra;
      auto scope = tenant::FromContext(r.Context());
      if (u->IsAdmin() && (!scope || scope->ProviderID == 0 || scope->IsSupertenant)) {
        extra = {"admin_hint", "Set TAVMO_SECRET_KEY or TAVMO_SECRET_KEY_FILE on the server and restart tavmo to issue access keys."};
      }
      return kit::WriteError(w, r, 503, "no_secret_key", {}, extra);
    }
    if (base::Is(err, protocolauth::ErrWidensScope)) return kit::WriteErrorText(w, 400, err.message());
    return kit::WriteErrorText(w, 500, err.message());
  }
  kit::WriteJSON(w, 201,
            nlohmann::ordered_json{{"endpoint", EndpointFor(r)},
                                   {"enabled", Enabled},
                                   {"path_style", PathStyle},
                                   {"key", recordJSON(issued->Key)},
                                   {"secret", std::string(issued->Secret.view())}});
}

void S3Keys::SetState(http::ResponseWriter& w, http::Request& r) const { setState(w, r, *Store, Auth, kS3Family); }
void S3Keys::Delete(http::ResponseWriter& w, http::Request& r) const { deleteOne(w, r, *Store, Auth, kS3Family); }

// ---- SSH public keys ---------------------------------------------------------------

void SSHKeys::List(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = signedInOrRefuse(w, r);
  if (u == nullptr) return;
  auto keys = Store->ListSSHPublicKeys(r.Context(), u->ID);
  if (!keys) return kit::WriteErrorText(w, 500, keys.error().message());
  // The name SFTP signs in with; a tenant's accounts sign in under its realm.
  std::string login = u->Username.empty() ? u->Email : u->Username;
  if (auto scope = tenant::FromContext(r.Context()); scope && !scope->IsSupertenant && scope->ProviderID > 0) {
    if (auto p = Store->GetProvider(r.Context(), scope->ProviderID); p && !p->IsSupertenant) {
      login = p->Realm + "/" + login;
    }
  }
  FTPSFacts facts = FTPS;
  if (!FTPSHostConfigured) facts.Host = Host.HostFor(r);
  nlohmann::ordered_json ftps;
  to_json(ftps, facts);
  kit::WriteJSON(w, 200,
            nlohmann::ordered_json{{"enabled", Enabled},
                                   {"host", Host.HostFor(r)},
                                   {"port", Port},
                                   {"ftps", ftps},
                                   {"webdav", {{"enabled", WebDAV}}},
                                   {"keys", recordsJSON(*keys)},
                                   {"login", login}});
}

void SSHKeys::Create(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = signedInOrRefuse(w, r);
  if (u == nullptr) return;
  if (auto c = kit::CeilingOf(r); c && !c->coversAccount(*u)) {
    return kit::WriteTokenCeiling(w, "an SSH key signs in with everything the account can do");
  }
  auto doc = readCredentialBody(w, r);
  if (!doc) return;
  bool ok = true;
  std::string line = textField(*doc, "key", ok);
  std::string name = textField(*doc, "name", ok);
  if (!ok) return kit::WriteBadJSON(w, r);
  auto parsed = sftpsrv::ParseAuthorizedKey(line);
  if (!parsed) return kit::WriteErrorText(w, 400, parsed.error().message());
  model::SSHPublicKey key;
  key.UserID = u->ID;
  key.Name = std::string(base::TrimSpace(name));
  if (key.Name.empty()) key.Name = parsed->Comment;
  key.Fingerprint = parsed->Fingerprint;
  key.PublicKey = parsed->PublicKey;
  auto stored = Store->CreateSSHPublicKey(r.Context(), key);
  if (!stored) return kit::WriteErrorText(w, 409, "that key cannot be registered; it may already be in use");
  kit::WriteJSON(w, 201, nlohmann::ordered_json{{"key", recordJSON(*stored)}});
}

void SSHKeys::SetState(http::ResponseWriter& w, http::Request& r) const { setState(w, r, *Store, Auth, kSSHFamily); }
void SSHKeys::Delete(http::ResponseWriter& w, http::Request& r) const { deleteOne(w, r, *Store, Auth, kSSHFamily); }

// ---- NFS exports -------------------------------------------------------------------

void NFSExports::List(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = signedInOrRefuse(w, r);
  if (u == nullptr) return;
  auto exports = Store->ListNFSExports(r.Context(), u->ID);
  if (!exports) return kit::WriteErrorText(w, 500, exports.error().message());
  kit::WriteJSON(w, 200,
            nlohmann::ordered_json{
                {"enabled", Enabled}, {"host", Host.HostFor(r)}, {"port", Port}, {"exports", recordsJSON(*exports)}});
}

void NFSExports::Create(http::ResponseWriter& w, http::Request& r) const {
  const model::User* u = signedInOrRefuse(w, r);
  if (u == nullptr) return;
  auto doc = readCredentialBody(w, r);
  if (!doc) return;
  bool ok = true;
  protocolauth::IssueExportRequest req;
  req.User = u;
  req.Label = textField(*doc, "label", ok);
  req.Storage = textField(*doc, "storage", ok);
  req.Prefix = textField(*doc, "prefix", ok);
  req.ReadOnly = flagField(*doc, "read_only", ok);
  req.AllowCIDRs = textField(*doc, "allow_cidrs", ok);
  req.ExpiresAt = timeField(*doc, "expires_at", ok);
  std::optional<int64_t> tokenID = idField(*doc, "api_token_id", ok);
  if (!ok) return kit::WriteBadJSON(w, r);
  std::optional<model::APIToken> bound;
  if (!bindToken(w, r, *Store, *u, tokenID, "an export may only inherit from the token that creates it", bound)) {
    return;
  }
  if (bound) req.Token = &*bound;
  if (!Auth) return kit::WriteErrorText(w, 400, "exports are not available on this install");
  auto issued = Auth->IssueExport(r.Context(), req);
  if (!issued) return kit::WriteErrorText(w, 400, issued.error().message());
  kit::WriteJSON(w, 201,
            nlohmann::ordered_json{{"enabled", Enabled},
                                   {"host", Host.HostFor(r)},
                                   {"port", Port},
                                   {"export", recordJSON(issued->Export)},
                                   {"path", issued->Path}});
}

void NFSExports::SetState(http::ResponseWriter& w, http::Request& r) const {
  setState(w, r, *Store, Auth, kNFSFamily);
}
void NFSExports::Delete(http::ResponseWriter& w, http::Request& r) const {
  deleteOne(w, r, *Store, Auth, kNFSFamily);
}

// ---- wiring ------------------------------------------------------------------------

ProtocolKeys NewProtocolKeys(const config::Config& cfg, std::shared_ptr<db::Store> store,
                             std::shared_ptr<protocolauth::Resolver> auth) {
  ProtocolKeys k;
  // Without a public address, answers name the address each request was
  // sent to.
  AnswerAddress address{cfg.PublicURL, !cfg.PublicURLSet, cfg.BasePath};
  k.S3 = NewS3Keys(store, auth, cfg.S3.Enabled, cfg.S3.Domain, cfg.PublicURL);
  k.S3->Address = address;
  k.SSH = std::make_shared<SSHKeys>();
  k.SSH->Store = store;
  k.SSH->Auth = auth;
  k.SSH->Enabled = cfg.SFTP.Enabled;
  k.SSH->Host = address;
  k.SSH->Port = ListenPort(cfg.SFTP.Addr, 2022);
  k.SSH->FTPS = FTPSFactsFor(cfg);
  k.SSH->FTPSHostConfigured = !base::TrimSpace(cfg.FTPS.PublicHost).empty();
  k.SSH->WebDAV = cfg.DAV.Enabled;
  k.NFS = std::make_shared<NFSExports>();
  k.NFS->Store = std::move(store);
  k.NFS->Auth = std::move(auth);
  k.NFS->Enabled = cfg.NFS.Enabled;
  k.NFS->Host = address;
  k.NFS->Port = ListenPort(cfg.NFS.Addr, 2049);
  return k;
}

void RegisterProtocolKeys(routes::HandlerSet& set, const ProtocolKeys& keys) {
  auto bind = [&set](const std::string& action, auto rec, auto op) {
    set.Set(action, [rec, op](http::ResponseWriter& w, http::Request& r) { ((*rec).*op)(w, r); });
  };
  if (keys.S3) {
    bind("S3Keys.List", keys.S3, &S3Keys::List);
    bind("S3Keys.Create", keys.S3, &S3Keys::Create);
    bind("S3Keys.SetState", keys.S3, &S3Keys::SetState);
    bind("S3Keys.Delete", keys.S3, &S3Keys::Delete);
  }
  if (keys.SSH) {
    bind("SSHKeys.List", keys.SSH, &SSHKeys::List);
    bind("SSHKeys.Create", keys.SSH, &SSHKeys::Create);
    bind("SSHKeys.SetState", keys.SSH, &SSHKeys::SetState);
    bind("SSHKeys.Delete", keys.SSH, &SSHKeys::Delete);
  }
  if (keys.NFS) {
    bind("NFSExports.List", keys.NFS, &NFSExports::List);
    bind("NFSExports.Create", keys.NFS, &NFSExports::Create);
    bind("NFSExports.SetState", keys.NFS, &NFSExports::SetState);
    bind("NFSExports.Delete", keys.NFS, &NFSExports::Delete);
  }
}

}  // namespace tavmo::handlers::protocolkeys
