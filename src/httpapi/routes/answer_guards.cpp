#include "httpapi/routes/answer_guards.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/accounts.h"
#include "edge/apierr/apierr.h"
#include "edge/outage/outage.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/originguard/originguard.h"

namespace tavmo::routes {

namespace {

void WriteJSON(http::ResponseWriter& w, int code, const nlohmann::ordered_json& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(code);
  (void)w.Write(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

http::Middleware Identity() {
  return [](http::Handler next) { return next; };
}

const std::vector<std::string> kDemoGuarded = {"/api/admin",         "/api/ai/admin",     "/api/auth/password",
                                                "/api/auth/profile", "/api/auth/totp",    "/metrics"};

}  // namespace

http::Handler APINoStore(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path.starts_with("/api/")) w.Header().Set("Cache-Control", "no-store");
    next(w, r);
  };
}

std::vector<std::string> untrustedOrigins(const config::Config& cfg) {
  std::vector<std::string> out;
  if (!cfg.ExternalServices.OnlyOffice.FrameOrigin.empty()) out.push_back(cfg.ExternalServices.OnlyOffice.FrameOrigin);
  if (!cfg.AppUIOrigin.empty()) out.push_back(cfg.AppUIOrigin);
  return out;
}

void noCORSWriter::strip() {
  if (done) return;
  done = true;
  std::vector<std::string> names;
  for (const auto& f : w_.Header()) {
    if (f.name.size() >= 15 && base::EqualFold(std::string_view(f.name).substr(0, 15), "Access-Control-")) {
      names.push_back(f.name);
    }
  }
  for (const auto& n : names) w_.Header().Del(n);
}

void noCORSWriter::WriteHeader(int code) {
  strip();
  w_.WriteHeader(code);
}

base::Status noCORSWriter::Write(std::string_view data) {
  strip();
  return w_.Write(data);
}

base::Status noCORSWriter::WriteFile(int fd, int64_t off, int64_t len) {
  strip();
  return w_.WriteFile(fd, off, len);
}

base::Status noCORSWriter::Flush() {
  strip();
  return http::Flush(w_);
}

http::Middleware corsNever(const std::vector<std::string>& origins) {
  auto never = std::make_shared<std::set<std::string, std::less<>>>();
  for (const auto& o : origins) {
    if (auto c = originguard::Canonical(o)) never->insert(*c);
  }
  if (never->empty()) return Identity();
  return [never](http::Handler next) -> http::Handler {
    return [never, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      auto c = originguard::Canonical(r.header.Get("Origin"));
      if (!c || !never->contains(*c)) return next(w, r);
      noCORSWriter nw(w);
      next(nw, r);
      // A handler that wrote nothing leaves the answer to the server, which
      // sends the same header map: strip before that happens too.
      nw.strip();
    };
  };
}

const std::vector<std::string> kOriginGuardExempt = {
    "/api/public",
    "/s",
    "/d",
    "/u",
    "/api/files/onlyoffice/callback",
    "/api/auth/desktop/exchange",
    "/api/auth/connect/exchange",
    "/api/oauth/register",
    "/api/oauth/token",
    "/api/oauth/revoke",
    "/s3",
};

http::Middleware originGuard(const config::Config& cfg, db::Store* store) {
  originguard::Config c;
  c.Trusted = cfg.CORS.AllowedOrigins;
  c.Untrusted = untrustedOrigins(cfg);
  if (cfg.PublicURLSet) c.Self = cfg.PublicURL;
  c.Exempt = kOriginGuardExempt;
  c.SessionCookie = "tavmo_session";
  c.Store = store;
  return originguard::NewMiddleware(std::move(c));
}

const char* const kDemoRefusalError =
    "this is a public demo: the admin surface is read-only here, and the shared demo account cannot be changed - run "
    "your own tavmo to try this";

bool demoGuardBlocks(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD" || method == "OPTIONS") return false;
  for (const auto& p : kDemoGuarded) {
    if (path == p || (path.starts_with(p) && path.size() > p.size() && path[p.size()] == '/')) return true;
  }
  return false;
}

http::Middleware DemoGuard(bool demo_mode) {
  if (!demo_mode) return Identity();
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      if (!demoGuardBlocks(r.method, r.url.path)) return next(w, r);
      WriteJSON(w, 403, {{"demo", "read-only"}, {"error", kDemoRefusalError}});
    };
  };
}

http::Middleware MaintenanceLockout(db::Store* store, UserFromFunc user_from) {
  return [store, user_from = std::move(user_from)](http::Handler next) -> http::Handler {
    return [store, user_from, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
      const model::User* u = user_from ? user_from(r.Context()) : nullptr;
      if (u != nullptr && u->ProviderID && store != nullptr) {
        auto tenant = store->GetProvider(r.Context(), *u->ProviderID);
        if (tenant && !tenant->IsSupertenant) {
          return WriteJSON(w, 401, {{"error", "unauthorized"}, {"reason", "maintenance"}});
        }
      }
      next(w, r);
    };
  };
}

// ---- error messages -------------------------------------------------------------

namespace {

constexpr size_t kHeldLimit = 1 << 20;

// Fixed English refusals of the handlers, by their start, and the code
// whose text says the same; the rest after the start, when any, fills the
// named placeholder.
struct freeText {
  std::string_view start;
  bool prefix;
  std::string_view code;
  std::string_view rest;
};
constexpr std::array kFreeTexts = {
    freeText{"bad json", false, "bad_json", ""},
    freeText{"bad id", false, "bad_id", ""},
    freeText{"bad path", false, "bad_path", ""},
    freeText{"bad item path", true, "bad_path", ""},
    freeText{"missing id", false, "bad_id", ""},
    freeText{"not found", false, "not_found", ""},
    freeText{"upload not found", false, "upload_not_found", ""},
    freeText{"node not found", false, "not_found", ""},
    freeText{"token not found", false, "not_found", ""},
    freeText{"version not found", false, "not_found", ""},
    freeText{"storage not found", false, "not_found", ""},
    freeText{"user not found", false, "not_found", ""},
    freeText{"quota: user not found", false, "not_found", ""},
    freeText{"quota_bytes must be >= 0", false, "quota_negative", ""},
    freeText{"only an administrator can change an administrator's account", false, "admin_target_only", ""},
    freeText{"directory not found: ", true, "folder_not_found", "name"},
    freeText{"unknown adapter: ", true, "unknown_storage", "name"},
    freeText{"forbidden", false, "permission_denied", ""},
    freeText{"insufficient permission", true, "permission_denied", ""},
    freeText{"unauthorized", false, "unauthorized", ""},
    freeText{"unauthenticated", false, "unauthenticated", ""},
    freeText{"path outside confined root", false, "outside_root", ""},
    freeText{"outside confinement root", false, "outside_root", ""},
    freeText{"request body too large", false, "request_body_too_large", ""},
    freeText{"chunk too large", false, "chunk_too_large", ""},
    freeText{"bad multipart", true, "bad_multipart", ""},
    freeText{"no storage resolver", false, "storage_unavailable", ""},
    freeText{"storage offline", false, "storage_unavailable", ""},
    freeText{"storage unavailable", false, "storage_unavailable", ""},
    freeText{"no storages", false, "storage_unavailable", ""},
    freeText{"no driver: ", true, "storage_unavailable", ""},
    freeText{"ops queue unavailable", false, "queue_unavailable", ""},
    freeText{"queue offline", false, "queue_unavailable", ""},
    freeText{"notifications offline", false, "notifications_offline", ""},
    freeText{"driver does not support ", true, "not_supported_here", ""},
    freeText{"action not implemented: ", true, "not_implemented", "action"},
    freeText{"upload incomplete", false, "upload_incomplete", ""},
    freeText{"onlyoffice not configured", false, "office_not_configured", ""},
    freeText{"file is e2e-encrypted", false, "office_encrypted", ""},
    freeText{"the document cannot be read now", false, "office_session_unreadable", ""},
    freeText{"the answer could not be recorded", false, "office_answer_not_recorded", ""},
    freeText{"invalid role: ", true, "invalid_role", "role"},
    freeText{"is a directory", false, "is_a_folder", ""},
};

bool lowerSnake(std::string_view s) { return apierr::ValidCode(s); }

// The answer's fields that can fill placeholders: its strings and whole
// numbers, and those of its "params".
srvtext::Vars fieldsOf(const nlohmann::ordered_json& body) {
  srvtext::Vars vars;
  auto take = [&](const nlohmann::ordered_json& obj) {
    for (const auto& [k, v] : obj.items()) {
      if (v.is_string()) vars[k] = v.get<std::string>();
      else if (v.is_number_integer()) vars[k] = std::to_string(v.get<int64_t>());
      else if (v.is_number_unsigned()) vars[k] = std::to_string(v.get<uint64_t>());
    }
  };
  take(body);
  if (auto p = body.find("params"); p != body.end() && p->is_object()) take(*p);
  return vars;
}

// The catalogue's text for a code when every placeholder got a value.
std::string filled(std::string_view lang, std::string_view code, const srvtext::Vars& vars) {
  std::string text = apierr::Text(lang, code, vars);
  if (text.empty()) return "";
  size_t open = text.find('{');
  while (open != std::string::npos) {
    size_t close = text.find('}', open);
    if (close == std::string::npos) break;
    std::string_view name = std::string_view(text).substr(open + 1, close - open - 1);
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        }))
      return "";
    open = text.find('{', close);
  }
  return text;
}

std::string byStatus(std::string_view lang, int status) {
  for (int known : {400, 401, 403, 404, 405, 409, 410, 412, 413, 415, 422, 423, 429, 500, 501, 502, 503, 504, 507}) {
    if (status == known) return apierr::Text(lang, "status_" + std::to_string(status));
  }
  return apierr::Text(lang, "status_other", {{"status", std::to_string(status)}});
}

bool sentence(std::string_view text, const nlohmann::ordered_json& body) {
  text = base::TrimSpace(text);
  if (text.empty() || CodeShaped(text)) return false;
  for (const char* k : {"error", "code"}) {
    auto it = body.find(k);
    if (it != body.end() && it->is_string() && base::EqualFold(it->get<std::string>(), text)) return false;
  }
  return true;
}

// Holds back a JSON error answer until the handler is done.
class heldWriter final : public http::ResponseWriter, public http::Flusher {
 public:
  heldWriter(http::ResponseWriter& w, const http::Request& r) : w_(w), r_(r) {}
  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int code) override {
    if (started_) return;
    started_ = true;
    if (code >= 400 && base::ToLower(w_.Header().Get("Content-Type")).starts_with("application/json")) {
      holding_ = true;
      status_ = code;
      return;
    }
    w_.WriteHeader(code);
  }
  base::Status Write(std::string_view data) override {
    if (!started_) WriteHeader(200);
    if (!holding_) return w_.Write(data);
    if (held_.size() + data.size() > kHeldLimit) {
      release(false);
      return w_.Write(data);
    }
    held_.append(data);
    return base::Ok();
  }
  base::Status WriteFile(int fd, int64_t off, int64_t len) override {
    if (!started_) WriteHeader(200);
    if (holding_) release(false);
    return w_.WriteFile(fd, off, len);
  }
  base::Status Flush() override {
    // A held answer goes out whole when the handler returns.
    if (holding_) return base::Ok();
    return http::Flush(w_);
  }
  http::ResponseWriter* Unwrap() override { return &w_; }

  // Sends a held answer, with its message when rewrite is set.
  void release(bool rewrite) {
    if (!holding_) return;
    holding_ = false;
    std::string body = std::move(held_);
    // A failure while the catalogue cannot be reached is that outage
    // (its sentence, 503 and Retry-After), whatever the handler made of
    // the error it met; the engine's text (with its address) stays in the
    // log.
    if (status_ == 500 && outage::IsDown(outage::Service::kCatalogue)) {
      w_.Header().Del("Content-Length");
      outage::Write(w_, r_, outage::Service::kCatalogue, AnswerLang(r_));
      return;
    }
    if (rewrite) {
      auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
      if (!doc.is_discarded() && doc.is_object() &&
          (doc.contains("error") || doc.contains("code") || doc.contains("message") || doc.contains("expired"))) {
        auto msg = doc.find("message");
        std::string have = msg != doc.end() && msg->is_string() ? msg->get<std::string>() : "";
        std::string want = ErrorSentence(doc, status_, AnswerLang(r_));
        if (want != have) {
          doc["message"] = want;
          bool newline = body.ends_with('\n');
          body = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + (newline ? "\n" : "");
        }
      }
    }
    if (w_.Header().Has("Content-Length")) w_.Header().Set("Content-Length", std::to_string(body.size()));
    // A service that could not answer now: when to ask again.
    if (status_ == 503 && !w_.Header().Has("Retry-After"))
      w_.Header().Set("Retry-After", std::to_string(outage::kRetryAfterSeconds));
    w_.WriteHeader(status_);
    if (!body.empty() && r_.method != "HEAD") (void)w_.Write(body);
  }

 private:
  http::ResponseWriter& w_;
  const http::Request& r_;
  bool started_ = false;
  bool holding_ = false;
  int status_ = 0;
  std::string held_;
};

}  // namespace

bool CodeShaped(std::string_view text) {
  if (text.empty()) return false;
  bool upper = std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
  return upper || lowerSnake(text) || (text.find(' ') == std::string_view::npos && text.find('.') != std::string_view::npos &&
                                       std::all_of(text.begin(), text.end(), [](char c) {
                                         return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.';
                                       }));
}

std::string ErrorSentence(const nlohmann::ordered_json& body, int status, std::string_view lang) {
  if (auto m = body.find("message"); m != body.end() && m->is_string() && sentence(m->get<std::string>(), body))
    return std::string(base::TrimSpace(m->get<std::string>()));
  srvtext::Vars vars = fieldsOf(body);
  vars.erase("message");
  std::string error = body.contains("error") && body["error"].is_string() ? body["error"].get<std::string>() : "";
  std::string code = body.contains("code") && body["code"].is_string() ? body["code"].get<std::string>() : "";
  std::vector<std::string> codes;
  if (lowerSnake(error)) codes.push_back(error);
  // A link's description answered with its refusal says why.
  if (error.empty() && code.empty() && body.value("expired", false)) codes.emplace_back("expired");
  if (!code.empty() && lowerSnake(base::ToLower(code))) codes.push_back(base::ToLower(code));
  for (const auto& f : kFreeTexts) {
    if (f.prefix ? !error.starts_with(f.start) : error != f.start) continue;
    if (!f.rest.empty() && error.size() > f.start.size()) vars[std::string(f.rest)] = error.substr(f.start.size());
    codes.emplace_back(f.code);
    break;
  }
  for (const auto& c : codes) {
    // A taken name that the answer names is said with it.
    if (c == "name_taken" && vars.contains("name")) {
      if (std::string t = filled(lang, "name_taken_named", vars); !t.empty()) return t;
    }
    if (std::string t = filled(lang, c, vars); !t.empty()) return t;
  }
  // An English refusal the catalogue does not know is already a sentence
  // for an English reader.
  if (error.find(' ') != std::string::npos && srvtext::Pick({std::string(lang)}) == "en") {
    std::string t(base::TrimSpace(error));
    if (t[0] >= 'a' && t[0] <= 'z') t[0] = static_cast<char>(t[0] - 'a' + 'A');
    if (t.back() != '.' && t.back() != '!' && t.back() != '?') t += '.';
    return t;
  }
  return byStatus(lang, status);
}

std::string AnswerLang(const http::Request& r) {
  return srvtext::Pick({srvtext::FromAcceptLanguage(r.header.Get("Accept-Language"))});
}

http::Handler ErrorSentences(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!r.url.path.starts_with("/api/")) return next(w, r);
    heldWriter held(w, r);
    next(held, r);
    held.release(true);
  };
}

}  // namespace tavmo::routes
