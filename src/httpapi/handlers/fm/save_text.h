// POST /api/files/save-text: the browser's text editor saves a whole file.
// The content lands byte for byte as sent, through the caller's file
// system (files/callerfs): it judges the save, keeps an existing file as a
// version first, holds the quota, and writes the catalogue row, the search
// index, the thumbnail, the antivirus queue, the file events and the
// folder's change feed.
//
// A SaveText is built once at start over the file manager's record and
// only read afterwards; saves may run on many request threads at once.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/fm/manager.h"

namespace tavmo::handlers::fm {

class SaveText {
 public:
  // Store, drivers, the caller's file system and the end-to-end write
  // guard are the file manager's.
  std::shared_ptr<Manager> M;

  void Save(http::ResponseWriter& w, http::Request& r);
};

// The ceiling of a save's request body.
inline constexpr int64_t kSaveTextBodyLimit = int64_t{64} << 20;

// Registers "SaveText.Save" in set.
void RegisterSaveText(routes::HandlerSet& set, std::shared_ptr<Manager> m);

}  // namespace tavmo::handlers::fm
