// Each account's preference documents: one per surface ("web", "desktop")
// at /api/me/prefs, kept as opaque JSON objects apart from their size, the
// app state they carry, the account's open-with choices (merged in on
// read, never stored) and the locale (mirrored into the account and the
// other surface); and the file manager's folder view document at
// /api/files/manager/view-prefs with the instance's default view.
//
// The handler records are built once at start and only read afterwards;
// requests may run on many threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"

namespace tavmo::handlers::prefs {

inline constexpr int64_t kPrefsBodyLimit = 66560;
inline constexpr size_t kPrefsMax = 65536;
inline constexpr size_t kAppStateMax = 16384;
inline constexpr int64_t kViewPrefsBodyLimit = 132096;
inline constexpr size_t kViewPrefsMax = 131072;

// The account's open-with choices (extension or kind to app).
using OpenChoices = std::map<std::string, std::string>;
using OpenWithLoader = std::function<base::Result<OpenChoices>(const base::Context&, int64_t user_id)>;

class UserPrefs {
 public:
  std::shared_ptr<db::Store> Store;
  // Where the account's open-with choices are read; without one (or when
  // it fails) documents go out as stored.
  OpenWithLoader LoadOpenWith;

  void Get(http::ResponseWriter& w, http::Request& r);
  void Put(http::ResponseWriter& w, http::Request& r);
};

class ViewPrefs {
 public:
  std::shared_ptr<db::Store> Store;

  void Get(http::ResponseWriter& w, http::Request& r);
  void Put(http::ResponseWriter& w, http::Request& r);
};

// doc with "openWith" holding the choices as a JSON string, or without it
// when there are none (doc unchanged when it had none either).
std::string withOpenWith(std::string_view doc, const OpenChoices& choices);
// doc without "openWith" (unchanged when it does not parse or has none).
std::string withoutOpenWith(std::string_view doc);

// Registers "UserPrefs.Get", "UserPrefs.Put", "ViewPrefs.Get", "ViewPrefs.Put".
void RegisterPrefs(routes::HandlerSet& set, std::shared_ptr<db::Store> store, OpenWithLoader open_with = nullptr);

}  // namespace tavmo::handlers::prefs
