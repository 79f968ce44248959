// Install refusals and their sentences (refusal.h).
#include "apps/runtime/refusal.h"

#include <string>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::runtime {

namespace {

// The sentence variable of a text: "-" when it is empty or blank.
std::string sentenceVar(std::string_view s) {
  if (base::TrimSpace(s).empty()) return "-";
  return std::string(s);
}

bool englishHas(const std::string& key) {
  const auto* en = srvtext::BuiltinPack("en");
  return en != nullptr && en->contains(key);
}

}  // namespace

base::Error InstallError::Err() const { return base::Error(Text()).WithPayload(*this); }
const InstallError* AsInstallError(const base::Error& err) { return base::As<InstallError>(err); }

InstallError FetchFailure(const base::Error& err, std::string_view notFound, std::string_view where) {
  InstallError e = InstallError::Of("fetch_failed", "");
  e.Where = std::string(where);
  e.Reason = "unreachable";
  if (const FetchError* f = base::As<FetchError>(err)) {
    if (!f->Reason.empty()) e.Reason = f->Reason;
    e.Status = f->Status;
    if (e.Reason == "http_status" && e.Status == 404) e.Reason = std::string(notFound);
  }
  return e;
}

int StatusOfRefusal(std::string_view code) {
  for (const auto& row : kRefusalStatus)
    if (row.code == code) return row.status;
  return 400;
}

InstallRefusal RefusalOf(const base::Error& err) {
  InstallRefusal r;
  const InstallError* e = AsInstallError(err);
  if (e == nullptr) {
    r.Error = "error";
    r.Message = err.message();
    return r;
  }
  r.Error = e->Code;
  r.Message = e->Message;
  static_cast<InstallFacts&>(r) = *e;
  return r;
}

std::string InstallSentence(std::string_view lang, const InstallRefusal& r) {
  srvtext::Vars vars = {
      {"missing", sentenceVar(base::Join(r.Missing, ", "))},
      {"detail", sentenceVar(r.Message)},
      {"requires", sentenceVar(r.Requires)},
      {"tavmo", sentenceVar(r.Tavmo)},
  };
  std::string key = "server.install." + r.Error;
  if (r.Error == "fetch_failed") {
    key = "server.install.fetch." + r.Reason;
    if (r.Reason.empty() || !englishHas(key)) key = "server.install.fetch.unreachable";
    vars["where"] = sentenceVar(r.Where);
    vars["refs"] = sentenceVar(base::Join(r.Refs, ", "));
    vars["status"] = r.Status > 0 ? std::to_string(r.Status) : "-";
  }
  // A refusal about a kept earlier version, or about the thumbnail limits
  // of an app that draws none, has its own sentence.
  if ((r.Reason == "kept" || r.Reason == "no_thumbnails") && englishHas(key + "." + r.Reason)) key += "." + r.Reason;
  if (!englishHas(key)) key = "server.install.failed";
  return srvtext::Text(srvtext::Pick({std::string(lang)}), key, vars);
}

InstallRefusal InstallRefusal::Said(std::string_view lang) const {
  if (!Detail.empty()) return *this;
  InstallRefusal out = *this;
  out.Detail = Message;
  out.Message = InstallSentence(lang, *this);
  return out;
}

nlohmann::ordered_json ToJSON(const InstallRefusal& r) {
  nlohmann::ordered_json j;
  j["error"] = r.Error;
  if (!r.Message.empty()) j["message"] = r.Message;
  if (!r.Missing.empty()) j["missing"] = r.Missing;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  if (!r.Where.empty()) j["where"] = r.Where;
  if (!r.Refs.empty()) j["refs"] = r.Refs;
  if (r.Status != 0) j["status"] = r.Status;
  if (!r.Requires.empty()) j["requires"] = r.Requires;
  if (!r.Tavmo.empty()) j["tavmo"] = r.Tavmo;
  if (!r.Detail.empty()) j["detail"] = r.Detail;
  return j;
}

}  // namespace tavmo::runtime
