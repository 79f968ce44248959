// Work that apps or an administrator take part in: the file actions of app
// plug-ins run as server operations, archives packed and extracted on the
// server, and plug-in requests left for an administrator.
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/apps.h"
#include "cmd/cliclient/client.h"
#include "cmd/cliclient/decode_impl.h"
#include "cmd/cliclient/request_impl.h"

namespace tavmo::cliclient {

namespace {

constexpr std::string_view kActionsRoute = "/api/files/plugins/actions";
constexpr std::string_view kPluginRequestsRoute = "/api/admin/plugin-requests";

OpResult failed(base::Error err, std::string raw = "") {
  OpResult r;
  r.Err = base::Fail(std::move(err));
  r.Raw = std::move(raw);
  return r;
}

// The paths as "storage://path", or the first that does not parse.
base::Result<nlohmann::ordered_json> remoteList(const std::vector<std::string>& paths) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::string& p : paths) list.push_back(TRY(ParseRemotePath(p)).String());
  return list;
}

// A name that goes into the URL path as one segment: "." and ".." would
// name another route.
bool segmentName(std::string_view s) { return !s.empty() && s != "." && s != ".."; }

}  // namespace

std::string AppAction::LabelIn(std::string_view lang) const {
  auto pick = [&](std::string_view key) -> const std::string* {
    auto it = Label.find(std::string(key));
    return it != Label.end() && !it->second.empty() ? &it->second : nullptr;
  };
  if (const std::string* s = pick(lang)) return *s;
  if (size_t cut = lang.find_first_of("-_"); cut != std::string_view::npos && cut > 0) {
    if (const std::string* s = pick(lang.substr(0, cut))) return *s;
  }
  if (const std::string* s = pick("en")) return *s;
  for (const auto& [key, text] : Label) {
    if (!text.empty()) return text;
  }
  return ID;
}

base::Error withServerMessage(const base::Error& err) {
  const APIError* api = AsAPIError(err);
  if (api == nullptr) return err;
  auto j = nlohmann::json::parse(api->Body, nullptr, false);
  if (!j.is_object() || !j.contains("message") || !j["message"].is_string()) return err;
  std::string message = j["message"].get<std::string>();
  std::string text = err.message();
  // The refusal's own text is often that message already.
  if (message.empty() || text.find(message) != std::string::npos) return err;
  return Rephrase(err, text + " - " + message);
}

base::Result<std::pair<std::vector<AppAction>, std::string>> Client::AppActions(const base::Context& ctx) const {
  Request r = TRY(newRequest(*this, ctx, "GET", kActionsRoute));
  auto body = doJSON(*this, std::move(r));
  if (!body) return base::Fail(withServerMessage(body.error()));
  auto actions = decodeAppActions(*body);
  if (!actions) return base::Fail(base::Wrap(actions.error(), "parse app actions"));
  return std::pair<std::vector<AppAction>, std::string>(std::move(*actions), std::move(*body));
}

OpResult Client::RunAction(const base::Context& ctx, std::string_view app, std::string_view action,
                           const std::vector<std::string>& paths, const ActionParams* params) const {
  if (app.empty() || action.empty()) return failed(base::Error("an app action is named by its app and its action"));
  if (!segmentName(app) || !segmentName(action)) {
    return failed(base::Errorf("bad app action {}/{}: neither part may be \".\" or \"..\"", base::Quote(app),
                               base::Quote(action)));
  }
  if (paths.empty()) return failed(base::Error("an app action needs at least one file"));
  auto list = remoteList(paths);
  if (!list) return failed(list.error());
  nlohmann::ordered_json body{{"paths", std::move(*list)}};
  if (params != nullptr) {
    nlohmann::ordered_json values = nlohmann::ordered_json::object();
    for (const auto& [name, text] : *params) {
      auto v = nlohmann::ordered_json::parse(text, nullptr, false);
      if (v.is_discarded()) return failed(base::Errorf("parameter {} is not one JSON value", base::Quote(name)));
      values[name] = std::move(v);
    }
    body["params"] = std::move(values);
  }
  const std::string route = std::string(kActionsRoute) + "/" + base::PathEscape(app) + "/" + base::PathEscape(action) + "/run";
  auto raw = postJSON(*this, ctx, route, body);
  if (!raw) return failed(withServerMessage(raw.error()));
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_object() && j.contains("surface") && !j["surface"].is_null()) {
    return failed(base::Error(fmt::format("{}: {}/{} - give its fields with --param key=value",
                                          ErrActionNeedsForm.message(), app, action))
                      .WithSentinel(ErrActionNeedsForm),
                  std::move(*raw));
  }
  OpResult settled = settle(*this, ctx, std::move(*raw));
  if (settled.Err && !settled.Op) {
    settled.Err =
        base::Fail(base::Errorf("the server accepted {}/{} but named no operation to follow", app, action));
  }
  return settled;
}

OpResult Client::CreateArchive(const base::Context& ctx, std::string_view archive,
                               const std::vector<std::string>& sources, const ArchiveCreateOptions& opts) const {
  auto dest = ParseRemotePath(archive);
  if (!dest) return failed(dest.error());
  if (dest->IsRoot()) return failed(base::Error("the archive needs a file name, e.g. docs://out/files.7z"));
  if (sources.empty()) return failed(base::Error("nothing to pack: name at least one file or folder"));
  auto list = remoteList(sources);
  if (!list) return failed(list.error());
  nlohmann::ordered_json body{{"dest", dest->String()}, {"sources", std::move(*list)}};
  if (!opts.Format.empty()) body["format"] = opts.Format;
  if (!opts.Password.empty()) body["password"] = opts.Password;
  if (opts.EncryptNames) body["encrypt_filenames"] = true;
  if (opts.Compression > 0) body["compression"] = opts.Compression;
  auto raw = postJSON(*this, ctx, "/api/files/archive/create", body);
  if (!raw) return failed(raw.error());
  return settle(*this, ctx, std::move(*raw));
}

OpResult Client::ExtractArchive(const base::Context& ctx, std::string_view archive, std::string_view target,
                                std::string_view password, const std::vector<std::string>& members) const {
  auto src = ParseRemotePath(archive);
  if (!src) return failed(src.error());
  if (src->IsRoot()) return failed(base::Error("extract needs an archive file, not a storage root"));
  nlohmann::ordered_json body{{"path", src->String()}};
  if (!target.empty()) {
    auto dest = ParseRemotePath(target);
    if (!dest) return failed(dest.error());
    if (dest->Adapter != src->Adapter) {
      return failed(base::Errorf("an archive is extracted on its own storage ({}://), not into {}://", src->Adapter,
                                 dest->Adapter));
    }
    body["dest"] = dest->String();
  }
  if (!password.empty()) body["password"] = password;
  if (!members.empty()) body["members"] = members;
  auto raw = postJSON(*this, ctx, "/api/files/archive/extract", body);
  if (!raw) {
    const APIError* api = AsAPIError(raw.error());
    if (api != nullptr && api->Status == 401) {
      auto j = nlohmann::json::parse(api->Body, nullptr, false);
      std::string code = j.is_object() && j.contains("code") && j["code"].is_string() ? j["code"].get<std::string>() : "";
      if (code == "PASSWORD_REQUIRED" || code == "BAD_PASSWORD") {
        // Not the refusal of a token: the 401 stays behind, so no sign-in
        // hint is added to it.
        return failed(base::Error(fmt::format("{} and {}; nothing was extracted", ErrArchiveEncrypted.message(),
                                              code == "PASSWORD_REQUIRED" ? "a password is required"
                                                                          : "the password is wrong"))
                          .WithSentinel(ErrArchiveEncrypted));
      }
    }
    return failed(raw.error());
  }
  return settle(*this, ctx, std::move(*raw));
}

base::Result<PluginRequestAnswer> Client::RequestPlugin(const base::Context& ctx, const PluginRequestInput& in) const {
  nlohmann::ordered_json body{{"kind", in.Kind}};
  auto put = [&](const char* key, const std::string& v) {
    if (!v.empty()) body[key] = v;
  };
  put("op", in.Op);
  put("name", in.Name);
  if (in.PluginID != 0) body["plugin_id"] = in.PluginID;
  put("github_repo", in.GitHubRepo);
  put("ref", in.Ref);
  put("manifest_url", in.ManifestURL);
  put("url", in.URL);
  put("sha256", in.SHA256);
  put("source", in.Source);
  body["reason"] = in.Reason;
  auto raw = postJSON(*this, ctx, kPluginRequestsRoute, body);
  if (!raw) return base::Fail(withServerMessage(raw.error()));
  auto answer = decodePluginAnswer(*raw);
  if (!answer) return base::Fail(base::Wrap(answer.error(), "parse plugin request response"));
  answer->Raw = std::move(*raw);
  return answer;
}

base::Result<std::pair<std::vector<PluginRequest>, std::string>> Client::PluginRequests(const base::Context& ctx,
                                                                                         std::string_view status) const {
  base::Values q;
  if (!status.empty()) q.Set("status", status);
  Request r = TRY(newRequest(*this, ctx, "GET", kPluginRequestsRoute, &q));
  auto body = doJSON(*this, std::move(r));
  if (!body) return base::Fail(withServerMessage(body.error()));
  auto list = decodePluginRequests(*body);
  if (!list) return base::Fail(base::Wrap(list.error(), "parse plugin requests"));
  return std::pair<std::vector<PluginRequest>, std::string>(std::move(*list), std::move(*body));
}

}  // namespace tavmo::cliclient
