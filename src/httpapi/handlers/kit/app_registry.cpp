#include "httpapi/handlers/kit/app_registry.h"

#include "base/url.h"
#include "edge/apierr/apierr.h"
#include "httpapi/handlers/kit/answers.h"

namespace tavmo::handlers::kit {

std::string TextGet(const Text& t, std::string_view lang) {
  if (t.empty()) return "";
  std::string l(lang);
  if (auto it = t.find(l); it != t.end()) return it->second;
  if (auto dash = l.find('-'); dash != std::string::npos) {
    if (auto it = t.find(l.substr(0, dash)); it != t.end()) return it->second;
  }
  if (auto it = t.find("en"); it != t.end()) return it->second;
  return t.begin()->second;
}

std::vector<FileRef> ExposedFiles(const model::Share& link) {
  std::vector<FileRef> out;
  if (link.FilesJSON.empty()) return out;
  nlohmann::json j = nlohmann::json::parse(link.FilesJSON, nullptr, false);
  if (!j.is_array()) return out;
  for (const auto& f : j) {
    if (!f.is_object()) continue;
    auto text = [&](const char* k) {
      auto it = f.find(k);
      return it != f.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    FileRef r{text("ref"), text("name"), 0, text("mime"), text("path_rel"), text("path"), false};
    if (auto it = f.find("size"); it != f.end() && it->is_number_integer()) r.Size = it->get<int64_t>();
    if (auto it = f.find("read_only"); it != f.end() && it->is_boolean()) r.ReadOnly = it->get<bool>();
    if (r.Ref.empty()) continue;
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<JobRequest> SurfaceJob(const Surface& s) {
  if (!s.is_object()) return std::nullopt;
  auto it = s.find("job");
  if (it == s.end() || !it->is_object()) return std::nullopt;
  const nlohmann::json& j = *it;
  auto text = [](const nlohmann::json& o, const char* k) {
    auto f = o.find(k);
    return f != o.end() && f->is_string() ? f->get<std::string>() : std::string();
  };
  JobRequest out;
  out.ActionID = text(j, "action_id");
  if (auto p = j.find("params"); p != j.end() && p->is_object()) out.Params = *p;
  if (auto o = j.find("output"); o != j.end() && o->is_object()) {
    JobOutput jo{text(*o, "mode"), text(*o, "name"), false, text(*o, "dir")};
    if (auto e = o->find("elsewhere"); e != o->end() && e->is_boolean()) jo.Elsewhere = e->get<bool>();
    out.Output = std::move(jo);
  }
  return out;
}

bool CheckOutboundURL(std::string_view address) {
  if (address.empty() || address.size() > 2048) return false;
  for (char c : address) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return false;
  }
  auto u = base::ParseURL(address);
  if (!u) return false;
  if (u->scheme != "http" && u->scheme != "https") return false;
  if (u->has_user) return false;
  return !u->Hostname().empty();
}

void WriteAppCallFailure(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  const CallError* ce = base::As<CallError>(err);
  if (ce == nullptr) {
    WriteError(w, r, 500, "internal_error", {}, {"detail", err.message()});
    return;
  }
  int status = 502;
  if (ce->Code == "busy") {
    status = 503;
    w.Header().Set("Retry-After", "2");
  } else if (ce->Code == "refused") {
    status = 403;
  } else if (ce->Code == "timeout") {
    status = 504;
  } else if (ce->Code == "unsupported") {
    status = 404;
  }
  if (!ce->Code.empty() && !apierr::Text("en", ce->Code).empty()) {
    WriteError(w, r, status, ce->Code);
    return;
  }
  WriteJSON(w, status, nlohmann::ordered_json{{"error", ce->Code}, {"message", ce->Message}});
}

}  // namespace tavmo::handlers::kit
