// /api/admin/file-types: which app opens each kind of file, which draws
// its thumbnails and which back end runs office work, as the file
// association service decides, with the platform operator's rules stored
// and dropped here.
//
// Only the platform's own administrators see the page; only a browser
// session of a server that is no demo changes it. Without the association
// service (apps turned off) the list is empty and every change is refused.
// The record is built once at start and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/time.h"
#include "content/assoc/service.h"
#include "httpapi/routes/handler_set.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::filetypesadmin {

// The longest request body read.
inline constexpr size_t kMaxBody = 64 << 10;

// A back end of the office engine as the administration shows it.
struct EngineBackendState {
  std::string State;  // "ready", "off", "idle", "preparing", "failed"
  std::string Error;
  std::optional<base::Time> Since;
};

class FileTypesAdmin {
 public:
  // Absent while app plug-ins are turned off.
  std::shared_ptr<assoc::Service> Assoc;
  bool Demo = false;
  // The office back ends by id ("onlyoffice", "app:<app>").
  std::function<std::map<std::string, EngineBackendState>(const base::Context&)> EngineStates;
  // Called after an engine rule was stored or dropped.
  std::function<void()> EnginesChanged;

  void List(http::ResponseWriter& w, http::Request& r) const;
  void Put(http::ResponseWriter& w, http::Request& r) const;
  void Reset(http::ResponseWriter& w, http::Request& r) const;
  void PutEngine(http::ResponseWriter& w, http::Request& r) const;
  void ResetEngine(http::ResponseWriter& w, http::Request& r) const;
};

// Registers "FileTypesAdmin.List", ".Put", ".Reset", ".PutEngine" and
// ".ResetEngine".
void Register(routes::HandlerSet& set, std::shared_ptr<const FileTypesAdmin> h);

}  // namespace tavmo::handlers::filetypesadmin
