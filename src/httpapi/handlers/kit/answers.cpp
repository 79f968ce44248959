#include "httpapi/handlers/kit/answers.h"

#include <algorithm>

#include "access/e2epolicy/e2epolicy.h"
#include "backends/storage/registry.h"
#include "backends/storage/secrets.h"
#include "base/json_quote.h"
#include "base/log.h"
#include "content/e2e/e2e.h"
#include "content/scanrule/scanrule.h"
#include "edge/apierr/apierr.h"
#include "httpapi/handlers/kit/lang.h"
#include "lib/http/request.h"
#include "httpapi/handlers/kit/json_text.h"
#include "lib/json/json.h"
#include "lib/json/plain_tree.h"

namespace tavmo::handlers::kit {

namespace {

template <class J>
std::string answersEncode(const J& v) {
  return base::EscapeMarkupJSON(v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

template <class J>
void answersWrite(http::ResponseWriter& w, int status, const J& v) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  std::string body = answersEncode(v);
  body += '\n';
  (void)w.Write(body);
}

nlohmann::json answersEnvelope(const http::Request& r, std::string_view code, std::string_view key,
                               const srvtext::Vars& vars, const Fields& fields) {
  nlohmann::json out = nlohmann::json::object();
  for (size_t i = 0; i + 1 < fields.size(); i += 2) {
    const auto& k = fields[i];
    out[k.is_string() ? k.get<std::string>() : k.dump()] = fields[i + 1];
  }
  std::string lang = RequestLang(r);
  out["error"] = std::string(code);
  out["message"] = apierr::Text(lang, key, vars);
  if (!vars.empty()) {
    nlohmann::json params = nlohmann::json::object();
    for (const auto& [k, v] : vars) params[k] = v;
    out["params"] = std::move(params);
  } else {
    out.erase("params");
  }
  return out;
}

}  // namespace

std::optional<nlohmann::json> ReadJSONObject(http::Request& r, size_t limit) {
  auto text = http::ReadBody(r, limit);
  if (!text) return std::nullopt;
  auto doc = json::Parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

std::string EncodeJSON(const nlohmann::json& v) { return answersEncode(v); }
std::string EncodeJSON(const nlohmann::ordered_json& v) { return answersEncode(v); }

template <class J>
void WriteJSON(http::ResponseWriter& w, int status, const J& v) {
  answersWrite(w, status, v);
}
template void WriteJSON(http::ResponseWriter&, int, const nlohmann::json&);
template void WriteJSON(http::ResponseWriter&, int, const nlohmann::ordered_json&);

void WriteErrorText(http::ResponseWriter& w, int status, std::string_view text) {
  WriteJSON(w, status, nlohmann::json{{"error", std::string(text)}});
}

void WriteBodyTooLarge(http::ResponseWriter& w, const http::Request& r, int64_t limit) {
  std::string size = limit % (1 << 20) == 0 ? std::to_string(limit >> 20) + " MiB"
                     : limit % 1024 == 0    ? std::to_string(limit >> 10) + " KiB"
                                            : std::to_string(limit) + " bytes";
  WriteJSON(w, 413, nlohmann::ordered_json{{"error", "request body too large"},
                                           {"limit_bytes", limit},
                                           {"message", srvtext::Text(RequestLang(r), "server.error.body_too_large",
                                                                     {{"limit", size}})}});
}

void WriteBadJSON(http::ResponseWriter& w, const http::Request& r) {
  if (r.body_cap_hit > 0) return WriteBodyTooLarge(w, r, r.body_cap_hit);
  WriteErrorText(w, 400, "bad json");
}

void WriteUnreadField(http::ResponseWriter& w, std::string_view field) {
  WriteJSON(w, 400, nlohmann::ordered_json{{"error", "this request cannot change \"" + std::string(field) + "\""},
                                           {"field", std::string(field)}});
}

namespace {

template <class J>
bool refuseUnchanged(http::ResponseWriter& w, const J& doc, std::initializer_list<std::string_view> changes) {
  if (!doc.is_object()) return false;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (std::find(changes.begin(), changes.end(), std::string_view(it.key())) != changes.end()) continue;
    WriteUnreadField(w, it.key());
    return true;
  }
  return false;
}

// A public document encoded and served with its tag (lang.h).
template <class J>
void langWritePublic(http::ResponseWriter& w, const http::Request* r, const J& value) {
  std::string body;
  try {
    body = EncodeJSON(value);
  } catch (const std::exception&) {
    WriteErrorText(w, 500, "encode");
    return;
  }
  body += '\n';
  WritePublicBody(w, r, body, PublicETag(body));
}

}  // namespace

void WritePublicJSON(http::ResponseWriter& w, const http::Request* r, const nlohmann::json& value) {
  langWritePublic(w, r, value);
}

void WritePublicJSON(http::ResponseWriter& w, const http::Request* r, const nlohmann::ordered_json& value) {
  langWritePublic(w, r, value);
}

bool RefuseUnchanged(http::ResponseWriter& w, const nlohmann::json& doc, std::initializer_list<std::string_view> changes) {
  return refuseUnchanged(w, doc, changes);
}
bool RefuseUnchanged(http::ResponseWriter& w, const nlohmann::ordered_json& doc,
                     std::initializer_list<std::string_view> changes) {
  return refuseUnchanged(w, doc, changes);
}

void WriteSnapshotFailed(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  base::DefaultLogger().Warn("write refused: the existing file could not be kept as a version", {{"err", err}});
  WriteJSON(w, 503, nlohmann::ordered_json{{"code", "SNAPSHOT_FAILED"},
                                           {"error", srvtext::Text(RequestLang(r), "server.error.snapshot_failed")}});
}

nlohmann::json errorBody(const http::Request& r, std::string_view code, const srvtext::Vars& vars,
                         const Fields& fields) {
  return answersEnvelope(r, code, code, vars, fields);
}

void WriteError(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                const srvtext::Vars& vars) {
  WriteJSON(w, status, errorBody(r, code, vars, {}));
}

void WriteError(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                const srvtext::Vars& vars, const Fields& fields) {
  WriteJSON(w, status, errorBody(r, code, vars, fields));
}

void WriteErrorFields(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                      const srvtext::Vars& vars, const json::PlainMembers& fields) {
  Fields tree;
  tree.reserve(fields.size() * 2);
  for (const auto& [k, v] : fields) {
    tree.emplace_back(k);
    tree.push_back(json::FromPlain(v));
  }
  WriteJSON(w, status, errorBody(r, code, vars, tree));
}

void WriteErrorSaid(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                    std::string_view message_key, const srvtext::Vars& vars) {
  WriteJSON(w, status, answersEnvelope(r, code, message_key, vars, {}));
}

void WriteErrorSaid(http::ResponseWriter& w, const http::Request& r, int status, std::string_view code,
                    std::string_view message_key, const srvtext::Vars& vars, const Fields& fields) {
  WriteJSON(w, status, answersEnvelope(r, code, message_key, vars, fields));
}

bool notFound(http::ResponseWriter& w, std::string_view what) {
  WriteErrorText(w, 404, what.empty() ? std::string("not found") : std::string(what) + " not found");
  return false;
}

bool RefuseSecretNeeded(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  const auto* moved = base::As<storage::SecretAddressError>(err);
  if (moved == nullptr) return false;
  std::string key = "server.storage.secret_address_changed";
  if (moved->CheckOff && (moved->Protection.empty() || moved->Protection == "insecure_skip_tls_verify")) {
    key = "server.storage.secret_check_off";
  } else if (moved->CheckOff) {
    key = "server.storage.secret_protection_off";
  }
  std::string message = srvtext::Text(RequestLang(r), key, {{"field", moved->Field}, {"setting", moved->Protection}});
  WriteJSON(w, 400, nlohmann::ordered_json{{"error", "SECRET_NEEDED"}, {"field", moved->Field}, {"message", message}});
  return true;
}

bool RefuseTransfer(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  const auto* refusal = e2e::TransferRefusal(err);
  if (refusal == nullptr) return false;
  std::string message = srvtext::Text(RequestLang(r), e2e::TransferTextKey(err), {{"path", refusal->Source}});
  WriteJSON(w, 409, nlohmann::ordered_json{{"error", err.message()}, {"message", message}});
  return true;
}

bool RefuseEncryption(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  if (const auto* refused = base::As<e2epolicy::RefusedError>(err)) {
    WriteJSON(w, 403,
              nlohmann::ordered_json{{"error", "e2e_not_allowed"},
                                     {"reason", refused->Reason},
                                     {"message", srvtext::Text(RequestLang(r), "server.e2e.not_allowed." + refused->Reason)}});
    return true;
  }
  if (base::Is(err, e2epolicy::ErrPolicyUndecided)) {
    WriteJSON(w, 500,
              nlohmann::ordered_json{{"error", "e2e_policy_undecided"},
                                     {"message", srvtext::Text(RequestLang(r), "server.error.e2e_policy_undecided")}});
    return true;
  }
  return false;
}

bool SameJSON(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto ja = nlohmann::json::parse(a, nullptr, false);
  auto jb = nlohmann::json::parse(b, nullptr, false);
  if (ja.is_discarded() || jb.is_discarded()) return false;
  return ja == jb;
}

void RefuseStorageConfig(http::ResponseWriter& w, const http::Request& r, const base::Error& err,
                         std::string_view root_field) {
  if (RefuseSecretNeeded(w, r, err)) return;
  std::string lang = RequestLang(r);
  if (base::Is(err, storage::ErrRootPathForbidden)) {
    nlohmann::ordered_json body{{"error", "ROOT_PATH_FORBIDDEN"}};
    if (!root_field.empty()) body["field"] = std::string(root_field);
    body["message"] = srvtext::Text(lang, "server.storage.root_path_forbidden");
    return WriteJSON(w, 400, body);
  }
  if (const auto* bad = scanrule::AsInvalid(err)) {
    std::string key = "server.storage.scan_exclude_syntax";
    if (bad->Problem == scanrule::kProblemLimit) key = "server.storage.scan_exclude_limit";
    if (bad->Problem == scanrule::kProblemEverything) key = "server.storage.scan_exclude_everything";
    std::string message = srvtext::Text(lang, key,
                                        {{"pattern", bad->Pattern},
                                         {"max", std::to_string(scanrule::kMaxPatterns)},
                                         {"length", std::to_string(scanrule::kMaxLineBytes)}});
    return WriteJSON(w, 400, nlohmann::ordered_json{
                                 {"error", "SCAN_EXCLUDE_INVALID"}, {"field", "scan_exclude"}, {"message", message}});
  }
  WriteErrorText(w, 400, err.message());
}

void WriteOutOfRange(http::ResponseWriter& w, const http::Request& r, std::string_view field,
                     std::string_view explanation, int64_t min, int64_t max) {
  WriteJSON(w, 400,
            nlohmann::ordered_json{{"error", std::string(explanation)},
                                   {"field", std::string(field)},
                                   {"message", srvtext::Text(RequestLang(r), "server.protection.out_of_range",
                                                             {{"min", std::to_string(min)}, {"max", std::to_string(max)}})}});
}

}  // namespace tavmo::handlers::kit
