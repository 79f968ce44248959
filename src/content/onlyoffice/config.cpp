// The editor configuration of one file, built and signed for one opening.
#include "content/onlyoffice/config.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/db/tenant_hosts.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/files.h"
#include "content/editkind/editkind.h"
#include "content/officesave/csv.h"
#include "content/onlyoffice/jwt.h"

namespace tavmo::onlyoffice {
namespace {

// The part of a CSV file's head the editor's options are sniffed from.
constexpr size_t kCSVHeadLimit = 64 << 10;

// How the editor is to read a CSV file: UTF-8 with the sniffed delimiter,
// by its code where the document server has one, else as the character.
// Nothing for a head in UTF-16 or a legacy code page: the document server
// then decides itself.
std::optional<nlohmann::json> csvOptions(std::string_view head) {
  officesave::CSVDialect d = officesave::SniffCSV(head.substr(0, kCSVHeadLimit));
  if (!d.UTF8 || !d.Encoding.empty()) return std::nullopt;
  nlohmann::json o{{"codePage", 65001}};
  if (int code = delimiterCode(d.Delimiter); code != 0) o["delimiter"] = code;
  else o["delimiterChar"] = std::string(1, d.Delimiter);
  return o;
}

}  // namespace

void to_json(nlohmann::json& j, const EditorConfig& c) {
  j = nlohmann::json{{"documentServerUrl", c.DocumentServerURL}, {"config", c.Config}};
  if (!c.Frame.empty()) j["frame"] = c.Frame;
}

ConfigOption WithHead(std::string head) {
  return [head = std::move(head)](configExtras& e) { e.head = head; };
}
ConfigOption WithAcceptLanguage(std::string header) {
  return [header = std::move(header)](configExtras& e) { e.acceptLanguage = header; };
}
ConfigOption WithoutDownload() {
  return [](configExtras& e) { e.noDownload = true; };
}

base::Result<EditorConfig> Service::BuildConfigForNode(const base::Context& ctx, const model::Node* node,
                                                       const model::User* user, std::string_view requested_lang,
                                                       std::string_view requested_mode,
                                                       const std::vector<ConfigOption>& options) {
  configExtras extras;
  for (const auto& opt : options)
    if (opt) opt(extras);

  LiveSettings live = settings(ctx);
  if (live.URL.empty() || live.Secret.empty()) return base::Fail(kErrNotConfigured);
  if (node == nullptr) return base::Fail(kErrNilNode);
  std::string ext = editkind::extOf(node->Name);
  if (ext.empty()) return base::Fail(kErrNoFileType);
  std::string_view docType = editkind::DocumentType(ext);
  if (docType.empty()) return base::Fail(base::Errorf("onlyoffice: unsupported file type {}", base::Quote(ext)));

  std::string key = keyFor(*node);
  int64_t exp = base::UnixSeconds(base::Now() + FetchTTL);
  std::string cb = callbackBase(ctx);
  int64_t stamp = 0;
  if (Store) {
    auto st = db::StorageStamp(ctx, *Store, node->StorageID);
    if (!st) return base::Fail(base::Wrap(st.error(), "onlyoffice: the document's tenant"));
    stamp = *st;
  }
  std::string url = signedFetchURLBase(cb, node->ID, exp, stamp, live.Secret);
  std::string callback = fmt::format("{}/api/files/onlyoffice/callback?node={}", cb, node->ID);

  nlohmann::json who = user ? nlohmann::json{{"id", std::to_string(user->ID)}, {"name", user->Email}}
                            : nlohmann::json{{"id", "anon"}, {"name", "anonymous"}};
  // Matched exactly: "EDIT" is no request to edit.
  bool edit = requested_mode.empty() || requested_mode == "edit";

  nlohmann::json document{
      {"key", key},
      {"title", node->Name},
      {"url", url},
      {"fileType", ext},
      {"permissions",
       {{"edit", edit}, {"download", !extras.noDownload}, {"print", true}, {"comment", edit}, {"review", edit}}},
  };
  if (ext == "csv" && extras.head)
    if (auto o = csvOptions(*extras.head)) document["options"] = std::move(*o);

  onlyoffice::EditorLocale locale = EditorLocale(ctx, user, requested_lang, extras.acceptLanguage);
  nlohmann::json editor{{"callbackUrl", callback}, {"user", who}, {"lang", locale.Lang}, {"mode", edit ? "edit" : "view"}};
  if (!locale.Region.empty()) editor["region"] = locale.Region;

  nlohmann::json config{{"document", std::move(document)}, {"documentType", docType}, {"editorConfig", editor}};
  auto token = signHS256(config, live.Secret);
  if (!token) return base::Fail(base::Wrap(token.error(), "sign config"));
  config["token"] = *token;

  // Only a signed configuration counts as an opening. In edit mode a
  // signed-in user becomes an opener of the key, which the save callback
  // prefers over the document server's list of users, and the file's
  // version becomes the base the session's saves are judged against.
  noteOpened(node->ID);
  if (edit && user != nullptr) noteOpener(key, user->ID);
  if (edit) noteBase(ctx, key, *node);
  return EditorConfig{live.URL, std::move(config), ""};
}

}  // namespace tavmo::onlyoffice
