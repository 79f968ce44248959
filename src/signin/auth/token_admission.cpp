#include "signin/auth/token_admission.h"

#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "signin/auth/auth.h"
#include "signin/auth/token.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "edge/outage/outage.h"
#include "edge/srvtext/srvtext.h"
#include "lib/crypto/hash.h"
#include "access/perm/loader.h"
#include "catalogue/db/store.h"

namespace tavmo::auth {

namespace {

// Domain separation of MCP OAuth token keys (16 bytes, the last zero).
constexpr std::string_view kMCPOAuthLabel{"tavmo-mcp-oauth\0", 16};

constexpr auto kTouchEvery = std::chrono::minutes(1);

// When each token's use was last written, per store.
class TokenTouches {
 public:
  // Whether a write is due now (and, if so, notes it).
  bool Due(const db::Store* store, int64_t id, base::Time now) {
    std::lock_guard lock(mu_);
    if (last_.size() > 65536) prune(now);
    auto [it, fresh] = last_.try_emplace(key{store, id}, now);
    if (fresh) return true;
    if (now - it->second < kTouchEvery) return false;
    it->second = now;
    return true;
  }
  void Forget(const db::Store* store, int64_t id) {
    std::lock_guard lock(mu_);
    last_.erase(key{store, id});
  }

 private:
  struct key {
    const db::Store* store;
    int64_t id;
    bool operator==(const key&) const = default;
  };
  struct keyHash {
    size_t operator()(const key& k) const {
      return std::hash<const void*>()(k.store) ^ (std::hash<int64_t>()(k.id) * 0x9E3779B97F4A7C15ULL);
    }
  };
  void prune(base::Time now) {
    std::erase_if(last_, [&](const auto& e) { return now - e.second >= kTouchEvery; });
  }
  std::mutex mu_;
  std::unordered_map<key, base::Time, keyHash> last_;
};

TokenTouches& tokenTouches() {
  static TokenTouches* t = new TokenTouches();
  return *t;
}

// Adds the bearer challenge to 401 answers of the MCP endpoint.
class mcpChallengeWriter final : public http::ResponseWriter {
 public:
  mcpChallengeWriter(http::ResponseWriter& inner, std::string metadata)
      : inner_(inner), metadata_(std::move(metadata)) {}
  http::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (status == 401) {
      std::string v = "Bearer resource_metadata=\"" + metadata_ + "\", scope=\"read mcp\"";
      if (presented) v += ", error=\"invalid_token\"";
      inner_.Header().Set("WWW-Authenticate", v);
    }
    inner_.WriteHeader(status);
  }
  base::Status Write(std::string_view data) override { return inner_.Write(data); }
  http::ResponseWriter* Unwrap() override { return &inner_; }

  bool presented = false;

 private:
  http::ResponseWriter& inner_;
  std::string metadata_;
};

}  // namespace

base::Context WithTokenOverrides(const base::Context& ctx, const db::SharedTokenAccount& found) {
  return perm::WithOverrides(ctx, found->User.ID, std::shared_ptr<const db::StringMap>(found, &found->Overrides));
}

void serveAdmittedToken(const http::Handler& next, http::ResponseWriter& w, http::Request& r,
                        const db::SharedTokenAccount& found, std::string username) {
  base::Context ctx = WithUser(r.Context(), std::shared_ptr<const model::User>(found, &found->User));
  ctx = WithToken(ctx, std::shared_ptr<const model::APIToken>(found, &found->Token));
  ctx = WithTokenUser(ctx, std::move(username));
  // The request itself carries the caller for the time of the call.
  http::ScopedContext admitted(r, std::move(ctx));
  next(w, r);
}

std::string extractAPIToken(const http::Request& r) {
  std::string t(base::TrimSpace(r.header.Get("X-Tavmo-Token")));
  if (!t.empty()) return t;
  std::string a = r.header.Get("Authorization");
  if (a.size() >= 7 && a.starts_with("Bearer ")) return std::string(base::TrimSpace(std::string_view(a).substr(7)));
  return "";
}

std::string hashAPIToken(std::string_view token) { return crypto::Sha256Hex(token); }

std::string HashMCPOAuthToken(std::string_view resource, std::string_view token) {
  std::string in(kMCPOAuthLabel);
  in.append(resource);
  in.push_back('\0');
  in.append(token);
  return hashAPIToken(in);
}

void writeAuthErr(http::ResponseWriter& w, int status, std::string_view message) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string text = nlohmann::json({{"error", std::string(message)}}).dump();
  text = base::ReplaceAll(text, "<", "\\u003c");
  text = base::ReplaceAll(text, ">", "\\u003e");
  text = base::ReplaceAll(text, "&", "\\u0026");
  (void)w.Write(text + "\n");
}

void RefuseTenantLocked(http::ResponseWriter& w, std::string_view reason) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(403);
  nlohmann::ordered_json body;
  body["error"] = "sign-in is temporarily limited to the platform operator";
  body["maintenance"] = true;
  body["reason"] = std::string(reason);
  (void)w.Write(body.dump() + "\n");
}

namespace {

// Writes the refusal of a block reason; whether there was one.
bool refuseBlock(http::ResponseWriter& w, std::string_view reason) {
  if (reason == "account_disabled") {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(403);
    nlohmann::ordered_json body;
    body["error"] = "this account is disabled";
    body["reason"] = "account_disabled";
    (void)w.Write(body.dump() + "\n");
    return true;
  }
  if (reason == "tenant_suspended") {
    RefuseTenantLocked(w, reason);
    return true;
  }
  return false;
}

}  // namespace

bool RefuseBlockedAccount(http::ResponseWriter& w, const http::Request& r, db::Store* store,
                          const model::User* account) {
  return refuseBlock(w, AccountBlock(r.Context(), store, account));
}

bool RefuseBlockedAccount(http::ResponseWriter& w, const model::User* account,
                          const std::optional<db::AccountTenant>& tenant) {
  return refuseBlock(w, AccountBlockWith(account, tenant));
}

bool tokenExpired(const model::APIToken& t, base::Time now) { return t.ExpiresAt && *t.ExpiresAt < now; }

void TouchAPIToken(const base::Context& ctx, db::Store& store, int64_t id) {
  if (!tokenTouches().Due(&store, id, base::Now())) return;
  // A failed write is retried on a later use.
  if (!store.TouchAPIToken(ctx, id)) tokenTouches().Forget(&store, id);
}

namespace {

// admitTokenOwner once the owner's blocks are checked.
std::optional<std::string> admitUnblocked(http::ResponseWriter& w, const http::Request& r,
                                          const std::shared_ptr<db::Store>& store, const model::User& account,
                                          const model::APIToken& token) {
  bool may = TokenMayBeUsed(r.Context(), store, &account, &token);
  if (token.Source == kSourceMCPOAuth && r.url.path == kMCPPath) {
    model::APIToken plain = token;
    plain.Source.clear();
    may = TokenMayBeUsed(r.Context(), store, &account, &plain);
  }
  if (!may) {
    writeAuthErr(w, 401, "this account may not use API tokens");
    return std::nullopt;
  }
  std::optional<std::string> username = token.ResolveUsername(r.header.Get("X-Tavmo-Token-User"));
  if (!username) {
    writeAuthErr(w, 403, "unknown token username");
    return std::nullopt;
  }
  if (store) TouchAPIToken(r.Context(), *store, token.ID);
  return username;
}

}  // namespace

std::optional<std::string> admitTokenOwner(http::ResponseWriter& w, const http::Request& r,
                                           const std::shared_ptr<db::Store>& store, const model::User& account,
                                           const model::APIToken& token) {
  if (RefuseBlockedAccount(w, r, store.get(), &account)) return std::nullopt;
  return admitUnblocked(w, r, store, account, token);
}

std::optional<std::string> admitTokenOwner(http::ResponseWriter& w, const http::Request& r,
                                           const std::shared_ptr<db::Store>& store, const model::User& account,
                                           const model::APIToken& token,
                                           const std::optional<db::AccountTenant>& tenant) {
  if (RefuseBlockedAccount(w, &account, tenant)) return std::nullopt;
  return admitUnblocked(w, r, store, account, token);
}

http::Middleware APITokenMiddleware(std::shared_ptr<MCPOAuthDoor> door, std::shared_ptr<db::Store> store) {
  return [door = std::move(door), store = std::move(store)](http::Handler next) -> http::Handler {
    return [door, store, next = std::move(next)](http::ResponseWriter& outer, http::Request& r) {
      std::optional<mcpChallengeWriter> challenge;
      std::string resource;
      if (door && r.url.path == kMCPPath) {
        auto [res, metadata] = door->MCPResource(r);
        resource = std::move(res);
        if (!metadata.empty()) challenge.emplace(outer, std::move(metadata));
      }
      http::ResponseWriter& w = challenge ? static_cast<http::ResponseWriter&>(*challenge) : outer;
      std::string presented = extractAPIToken(r);
      if (presented.empty()) return writeAuthErr(w, 401, "missing api token");
      if (challenge) challenge->presented = true;
      std::string key = !resource.empty() && presented.starts_with("tvo_") ? HashMCPOAuthToken(resource, presented)
                                                                             : hashAPIToken(presented);
      auto found = store->GetAPITokenAccount(r.Context(), key);
      if (!found && db::IsUnreachable(found.error())) {
        return outage::Write(w, r, outage::Service::kCatalogue,
                             srvtext::FromAcceptLanguage(r.header.Get("Accept-Language")));
      }
      if (!found) {
        // Which refusal: the token alone tells an expired token from an
        // owner that is gone.
        auto token = store->GetAPITokenByHash(r.Context(), key);
        if (!token) return writeAuthErr(w, 401, "invalid api token");
        if (tokenExpired(*token, base::Now())) return writeAuthErr(w, 401, "token expired");
        return writeAuthErr(w, 401, "token user not found");
      }
      const db::SharedTokenAccount& got = *found;
      if (tokenExpired(got->Token, base::Now())) return writeAuthErr(w, 401, "token expired");
      if (got->Token.Source == kSourceMCPOAuth && (resource.empty() || !door->AdmitsOAuthOwner(r, got->User))) {
        return writeAuthErr(w, 401, "invalid api token");
      }
      r.SetContext(WithTokenOverrides(r.Context(), got));
      std::optional<std::string> username = admitTokenOwner(w, r, store, got->User, got->Token, got->Tenant);
      if (!username) return;
      serveAdmittedToken(next, w, r, got, std::move(*username));
    };
  };
}

http::Middleware RequireScope(std::string scope) {
  return [scope = std::move(scope)](http::Handler next) -> http::Handler {
    return [scope, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const model::APIToken* t = TokenFrom(r.Context());
      if (!t || !t->HasScope(scope)) return writeAuthErr(w, 403, "token missing scope: " + scope);
      next(w, r);
    };
  };
}

http::Middleware AnnotateToken(std::shared_ptr<db::Store> store) {
  return [store = std::move(store)](http::Handler next) -> http::Handler {
    return [store, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      std::string presented = extractAPIToken(r);
      if (!presented.empty()) {
        auto token = store->GetAPITokenByHash(r.Context(), hashAPIToken(presented));
        if (token && !tokenExpired(*token, base::Now())) {
          http::Request req = r.WithContext(WithToken(r.Context(), std::make_shared<const model::APIToken>(std::move(*token))));
          return next(w, req);
        }
      }
      next(w, r);
    };
  };
}

}  // namespace tavmo::auth
