// The signing authorities apps get document-signing certificates issued
// under: the live authority's certificate as a download, every authority
// the tenant has had, importing an authority of the administrator's own,
// and retiring the live one. A private key that arrives here goes to the
// registry, which seals it; it is never logged or answered.
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/strings.h"
#include "edge/clientip/clientip.h"
#include "edge/httpx/httpx.h"
#include "httpapi/handlers/appadmin/admin.h"
#include "httpapi/handlers/kit/answers.h"
#include "lib/crypto/secret.h"
#include "lib/http/multipart.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::appadmin {
namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

// The most of an import form or body held in memory.
constexpr int64_t kImportBody = int64_t{4} << 20;
constexpr std::string_view kCAFileName = "tavmo-signing-ca.pem";

// The tenant whose authority the caller manages: the signed-in person's
// tenant, 0 for the platform's own.
int64_t signingTenantOf(const http::Request& r) {
  const model::User* u = auth::UserFrom(r.Context());
  return u != nullptr ? u->ProviderID.value_or(0) : 0;
}

void signingUnavailable(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  kit::WriteErrorSaid(w, r, 503, "signing_unavailable", "signing_unavailable", {{"detail", err.message()}},
                      {"detail", err.message()});
}

void signingInternal(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  kit::WriteErrorSaid(w, r, 500, "internal_error", "internal_error", {}, {"detail", err.message()});
}

ordered authoritiesJSON(const std::vector<runtime::CAList>& rows) {
  ordered out = ordered::array();
  for (const runtime::CAList& c : rows) out.push_back(runtime::ToJSON(c));
  return out;
}

// The certificate and key of an import; none when it answered.
struct caPair {
  std::string cert;
  crypto::Secret key;
};

std::optional<caPair> readCAPair(http::ResponseWriter& w, http::Request& r) {
  caPair pair;
  const std::string type = r.header.Get("Content-Type");
  if (base::ToLower(type).starts_with("multipart/form-data")) {
    auto bad = [&](const base::Error& err) {
      kit::WriteErrorSaid(w, r, 400, "bad_multipart", "bad_multipart", {}, {"detail", err.message()});
    };
    auto boundary = http::MultipartBoundary(type);
    if (!boundary) return bad(boundary.error()), std::nullopt;
    http::MultipartReader mr(r.Body(), *boundary);
    int64_t left = kImportBody;
    for (;;) {
      auto next = mr.NextPart();
      if (!next) return bad(next.error()), std::nullopt;
      if (*next == nullptr) break;
      http::Part& p = **next;
      const std::string field = p.FormName();
      base::LimitReader limited(p, left + 1);
      auto bytes = base::ReadAll(limited);
      if (!bytes) return bad(bytes.error()), std::nullopt;
      left -= static_cast<int64_t>(bytes->size());
      if (left < 0) return bad(base::Error("the form is larger than 4 MiB")), std::nullopt;
      if (field == "cert") {
        pair.cert = std::move(*bytes);
      } else if (field == "key") {
        pair.key = crypto::Secret::Take(std::move(*bytes));
      } else {
        crypto::Cleanse(*bytes);
      }
    }
    return pair;
  }
  auto text = http::ReadBody(r, kImportBody);
  json doc = text ? json::parse(*text, nullptr, false) : json();
  if (text) crypto::Cleanse(*text);
  auto cert = doc.is_object() ? doc.find("cert_pem") : doc.end();
  auto key = doc.is_object() ? doc.find("key_pem") : doc.end();
  auto bad = [&doc](json::iterator it) { return it != doc.end() && !it->is_null() && !it->is_string(); };
  if (!doc.is_object() || bad(cert) || bad(key)) {
    if (doc.is_object() && key != doc.end() && key->is_string()) crypto::Cleanse(key->get_ref<std::string&>());
    kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json");
    return std::nullopt;
  }
  if (cert != doc.end() && cert->is_string()) pair.cert = cert->get<std::string>();
  if (key != doc.end() && key->is_string()) pair.key = crypto::Secret::Take(std::move(key->get_ref<std::string&>()));
  return pair;
}

}  // namespace

void AppPluginsAdmin::SigningCA(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  auto pem = Registry->CACertPEM(base::WithoutCancel(r.Context()), signingTenantOf(r));
  if (!pem) return signingUnavailable(w, r, pem.error());
  w.Header().Set("Content-Type", "application/x-pem-file");
  w.Header().Set("Content-Disposition", httpx::ContentDisposition("attachment", kCAFileName));
  w.WriteHeader(200);
  (void)w.Write(*pem);
}

void AppPluginsAdmin::SigningCAs(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  auto rows = Registry->CAs(r.Context(), signingTenantOf(r));
  if (!rows) return signingInternal(w, r, rows.error());
  kit::WriteJSON(w, 200, ordered{{"authorities", authoritiesJSON(*rows)}});
}

void AppPluginsAdmin::ImportSigningCA(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  auto pair = readCAPair(w, r);
  if (!pair) return;
  if (base::TrimSpace(pair->cert).empty() || pair->key.empty()) {
    kit::WriteErrorSaid(w, r, 400, "ca_pair_required", "ca_pair_required");
    return;
  }
  const base::Context ctx = base::WithoutCancel(r.Context());
  const int64_t tenant = signingTenantOf(r);
  auto row = Registry->ImportCA(ctx, tenant, pair->cert, std::move(pair->key));
  if (!row) {
    kit::WriteErrorSaid(w, r, 400, "ca_invalid", "ca_invalid", {{"detail", row.error().message()}},
                        {"detail", row.error().message()});
    return;
  }
  if (audit::DetailFrom(r.Context()) != nullptr) {
    audit::SetAuditAction(r.Context(), "app_plugin.signing_ca_import", "app");
    audit::SetAuditTarget(r.Context(), row->ID, row->Subject);
  } else if (Audit) {
    (void)Audit(ctx, actorIDOf(r), "app_plugin.signing_ca_import", 0, row->Subject, clientip::Of(r));
  }
  ordered out{{"imported", true}, {"subject", row->Subject}, {"authorities", nullptr}, {"warnings", ordered::array()}};
  if (auto rows = Registry->CAs(ctx, tenant)) out["authorities"] = authoritiesJSON(*rows);
  for (const runtime::CANote& n : Registry->ImportNotes(pair->cert)) {
    out["warnings"].push_back(ordered{{"code", n.Code}, {"message", n.Message}});
  }
  kit::WriteJSON(w, 200, out);
}

void AppPluginsAdmin::RotateSigningCA(http::ResponseWriter& w, http::Request& r) const {
  if (!gate(w, r)) return;
  if (auto st = Registry->RotateCA(base::WithoutCancel(r.Context()), signingTenantOf(r)); !st) {
    return signingInternal(w, r, st.error());
  }
  kit::WriteJSON(w, 200, json{{"rotated", true}});
}

}  // namespace tavmo::handlers::appadmin
