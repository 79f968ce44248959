// /api/admin/plugins: the platform operator's storage plug-ins. The list
// with the manager's facts, one plug-in with its update line and its
// signature notice, its log, installs (an uploaded file, an address with
// its SHA-256, a source, a remote service), upgrades (a file or what the
// source offers), switching on and off, the source, restarts, removal,
// and a check of every source. The storage plug-in manager does the work;
// these handlers check the caller, read the request and shape the answer.
//
// The record is built once with the router and only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backends/storageplugin/manager.h"
#include "base/error.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

namespace tavmo::appstore {
class Service;
}

namespace tavmo::handlers::plugins {

// Where an API token is sent to leave a request instead.
inline constexpr std::string_view kRequestEndpoint = "/api/admin/plugin-requests";
// The largest JSON body read.
inline constexpr int64_t kMaxJSON = 65536;

class Plugins {
 public:
  // None while storage plug-ins are turned off.
  std::shared_ptr<storageplugin::Manager> Manager;
  // The app store client; none while it is off.
  std::shared_ptr<appstore::Service> Store;

  void List(http::ResponseWriter& w, http::Request& r) const;
  void CheckUpdates(http::ResponseWriter& w, http::Request& r) const;
  void Get(http::ResponseWriter& w, http::Request& r) const;
  void Logs(http::ResponseWriter& w, http::Request& r) const;
  void Install(http::ResponseWriter& w, http::Request& r) const;
  void Upgrade(http::ResponseWriter& w, http::Request& r) const;
  void Patch(http::ResponseWriter& w, http::Request& r) const;
  void Restart(http::ResponseWriter& w, http::Request& r) const;
  void Delete(http::ResponseWriter& w, http::Request& r) const;

  // The platform operator, then plug-ins on; false when it answered.
  bool gate(http::ResponseWriter& w, const http::Request& r) const;
  // A status as the list and the single view answer it: its keys, then
  // from_store (the store it was installed from), update_said and
  // signature_notice when there is something to say.
  nlohmann::ordered_json wire(const http::Request& r, const storageplugin::Status& s) const;

  // A form upload: the fields and the file, spooled to an unnamed file.
  struct Upload;
  // Reads a multipart body within the manager's size limit and 1 MiB;
  // none when it answered.
  std::optional<Upload> parseMultipart(http::ResponseWriter& w, http::Request& r) const;
};

// The path's "id" as a base-10 64-bit number; none when it is not one.
std::optional<int64_t> pathNumber(const http::Request& r);
// 403 session_required for a request made with an API token, naming the
// request endpoint; false when it answered.
bool requireSession(http::ResponseWriter& w, const http::Request& r, std::string_view phrase);
// The query's dry_run is exactly "1" or "true".
bool isDryRun(const http::Request& r);
// The body as a JSON object of at most 64 KiB; none when it answered 413
// request_too_large or 400 bad_json.
std::optional<nlohmann::json> decodeAdminJSON(http::ResponseWriter& w, http::Request& r);
// The status of an install or upgrade failure: 400 for a refusal or a bad
// name, 409 for a name taken, 400 for the input's faults named in the
// text, else 500.
int installStatus(const base::Error& err);
// The update line of a status in lang: the check's failure or the newer
// version that needs another tavmo; empty otherwise.
std::string storageUpdateSaid(std::string_view lang, const nlohmann::ordered_json& update);

// Registers "Plugins.List", ".CheckUpdates", ".Get", ".Logs", ".Install",
// ".Upgrade", ".Patch", ".Restart" and ".Delete".
void Register(routes::HandlerSet& set, const std::shared_ptr<const Plugins>& h);

}  // namespace tavmo::handlers::plugins
