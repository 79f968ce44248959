#include "httpapi/handlers/kit/app_failure.h"

#include <cstdlib>
#include <optional>

#include <nlohmann/json.hpp>

#include "content/assoc/assoc.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"

namespace tavmo::handlers::kit {

runtime::InstallRefusal installErrorBody(std::string_view lang, const base::Error& err) {
  return runtime::RefusalOf(err).Said(lang);
}

void writeAppFailure(http::ResponseWriter& w, const http::Request& r, std::string_view lang, const base::Error& err) {
  (void)r;
  const runtime::InstallError* ie = runtime::AsInstallError(err);
  if (ie == nullptr) {
    nlohmann::json body = {{"error", "internal_error"},
                           {"message", srvtext::Text(lang, "server.error.internal_error")},
                           {"detail", err.message()}};
    WriteJSON(w, 500, body);
    return;
  }
  WriteJSON(w, runtime::StatusOfRefusal(ie->Code), runtime::ToJSON(installErrorBody(lang, err)));
}

std::vector<std::string> placeFailuresSaid(std::string_view lang, std::span<const assoc::PlaceFailure> failures) {
  std::vector<std::string> out;
  for (const auto& f : failures) {
    srvtext::Vars vars = {{"handler", f.Handler}, {"ext", f.Ext}, {"detail", f.Message}};
    for (const auto& [k, v] : f.Params) vars[k] = v;
    std::string key = "server.error.place_failed";
    if (!f.Say.empty() && srvtext::BuiltinPack("en")->contains("server.error." + f.Say)) key = "server.error." + f.Say;
    std::optional<int64_t> count;
    if (auto it = vars.find("count"); it != vars.end()) {
      char* end = nullptr;
      long long n = std::strtoll(it->second.c_str(), &end, 10);
      if (!it->second.empty() && end != nullptr && *end == '\0') count = n;
    }
    out.push_back(count ? srvtext::Plural(lang, key, *count, vars) : srvtext::Text(lang, key, vars));
  }
  return out;
}

}  // namespace tavmo::handlers::kit
