// Refusals, the source record's JSON and the request input.
#include <nlohmann/json.hpp>

#include "apps/pluginreq/pluginreq.h"
#include "base/strings.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::pluginreq {

namespace {

constexpr std::string_view kKeyPrefix = "server.plugin_request.";

bool hasText(std::string_view lang, const std::string& key) {
  return !key.empty() && srvtext::Unfilled(lang, key, std::nullopt) != key;
}

}  // namespace

base::Error Error::Err() const { return base::Error(Text()).WithPayload(*this); }

std::string Error::Key(std::string_view lang) const {
  if (!Say.empty()) {
    std::string k = std::string(kKeyPrefix) + Say;
    if (hasText(lang, k)) return k;
  }
  return std::string(kKeyPrefix) + Code;
}

std::string Error::Sentence(std::string_view lang) const {
  std::string k = Key(lang);
  if (!hasText(lang, k)) return Message;
  return srvtext::Text(lang, k, srvtext::Vars(Params.begin(), Params.end()));
}

const Error* AsError(const base::Error& err) { return base::As<Error>(err); }

base::Error Superseded::Err() const { return base::Error(Text()).WithPayload(*this); }
const Superseded* AsSuperseded(const base::Error& err) { return base::As<Superseded>(err); }

base::Error Refuse(int status, std::string code, std::string say, std::string message,
                   std::map<std::string, std::string> params) {
  Error e;
  e.Status = status;
  e.Code = std::move(code);
  e.Say = std::move(say);
  e.Message = std::move(message);
  e.Params = std::move(params);
  return e.Err();
}

std::string SourceJSON(const Source& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&j](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("github_repo", s.GitHubRepo);
  put("ref", s.Ref);
  put("url", s.URL);
  put("manifest_url", s.ManifestURL);
  put("sha256", s.SHA256);
  put("signature", s.Signature);
  put("source", s.Source);
  if (s.FromSource) j["from_source"] = true;
  put("store", s.Store);
  put("store_app", s.StoreApp);
  put("store_version", s.StoreVersion);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// Reads the source's keys of an object; a key of the wrong type is an
// error naming it.
base::Status readSource(const nlohmann::json& j, Source& s) {
  auto str = [&j](const char* k, std::string& out) -> base::Status {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return base::Ok();
    if (!it->is_string()) return base::Fail(base::Errorf("{} must be a string", k));
    out = it->get<std::string>();
    return base::Ok();
  };
  TRY(str("github_repo", s.GitHubRepo));
  TRY(str("ref", s.Ref));
  TRY(str("url", s.URL));
  TRY(str("manifest_url", s.ManifestURL));
  TRY(str("sha256", s.SHA256));
  TRY(str("signature", s.Signature));
  TRY(str("source", s.Source));
  TRY(str("store", s.Store));
  TRY(str("store_app", s.StoreApp));
  TRY(str("store_version", s.StoreVersion));
  if (auto it = j.find("from_source"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail("from_source must be true or false");
    s.FromSource = it->get<bool>();
  }
  return base::Ok();
}

}  // namespace

Source SourceOf(std::string_view text) {
  Source s;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return s;
  Source read;
  if (readSource(j, read)) s = std::move(read);
  return s;
}

base::Result<CreateInput> ParseCreateInput(std::string_view body) {
  auto bad = [](const std::string& why) {
    return base::Fail(Refuse(400, "bad_request", "bad_body", "the request body is not valid: " + why));
  };
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bad("it is not a JSON object");
  CreateInput in;
  for (auto [key, field] : {std::pair{"kind", &in.Kind}, {"op", &in.Op}, {"name", &in.Name}, {"reason", &in.Reason}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return bad(std::string(key) + " must be a string");
    *field = it->get<std::string>();
  }
  if (auto it = j.find("plugin_id"); it != j.end() && !it->is_null()) {
    if (!it->is_number_integer()) return bad("plugin_id must be a whole number");
    in.PluginID = it->get<int64_t>();
  }
  if (auto st = readSource(j, in.Source); !st) return bad(st.error().message());
  return in;
}

std::string RecordJSON(const model::PluginRequest& r) {
  auto id = [](const std::optional<int64_t>& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(); };
  nlohmann::ordered_json j;
  j["id"] = r.ID;
  j["request_key"] = r.Key;
  j["kind"] = r.Kind;
  j["op"] = r.Op;
  j["name"] = r.Name;
  j["plugin_id"] = id(r.PluginID);
  j["source_kind"] = r.SourceKind;
  j["source_json"] = r.SourceJSON;
  j["source_key"] = r.SourceKey;
  j["version"] = r.Version;
  j["from_version"] = r.FromVersion;
  j["manifest_json"] = r.ManifestJSON;
  j["review_json"] = r.ReviewJSON;
  j["sha256"] = r.SHA256;
  j["manifest_sha256"] = r.ManifestSHA256;
  j["permissions_json"] = r.PermissionsJSON;
  j["requested_by"] = id(r.RequestedBy);
  j["requester"] = r.Requester;
  j["token_id"] = id(r.TokenID);
  j["token_label"] = r.TokenLabel;
  j["reason"] = r.Reason;
  j["status"] = r.Status;
  j["decided_by"] = id(r.DecidedBy);
  j["decider"] = r.Decider;
  j["decided_at"] = r.DecidedAt ? nlohmann::ordered_json(base::FormatRFC3339Nano(*r.DecidedAt)) : nlohmann::ordered_json();
  j["decision_note"] = r.DecisionNote;
  j["result_json"] = r.ResultJSON;
  j["expires_at"] = base::FormatRFC3339Nano(r.ExpiresAt);
  j["created_at"] = base::FormatRFC3339Nano(r.CreatedAt);
  j["updated_at"] = base::FormatRFC3339Nano(r.UpdatedAt);
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string RefusalJSON(const Error& e, std::string_view lang) {
  nlohmann::ordered_json j;
  j["error"] = e.Code;
  j["message"] = e.Sentence(lang);
  j["detail"] = e.Message;
  if (!e.Params.empty()) j["params"] = e.Params;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Answer> AnswerOf(const base::Error& err, std::string_view lang) {
  if (const Error* e = AsError(err)) return Answer{e->Status, RefusalJSON(*e, lang)};
  if (const Superseded* s = AsSuperseded(err)) {
    Error e;
    e.Status = 409;
    e.Code = "superseded";
    e.Message = "the source no longer serves what this request froze; nothing was installed: " + s->Why;
    return Answer{409, RefusalJSON(e, lang)};
  }
  return std::nullopt;
}

base::Duration TTLFromDays(int64_t days) {
  if (days <= 0) return kDefaultTTL;
  return std::chrono::hours(24 * days);
}

}  // namespace tavmo::pluginreq
