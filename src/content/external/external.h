// The outside services the browser loads and that talk back to this server
// (the document server, "onlyoffice", and the diagram editor, "drawio"):
// their settings as read from the catalogue's external-service rows
// through one shared cached reader, the keys of a row's options JSON, the
// address this server reaches a service at, and the advisories shown when
// the configured addresses cannot work as placed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tavmo::db {
class Store;
}

namespace tavmo::external {

// One kind's settings as its users see them; a missing kind has every
// field empty.
struct Settings {
  bool Enabled = false;     // the row is enabled and its address not empty
  std::string URL;          // trimmed, without trailing "/"
  std::string Secret;       // the sealed secret exactly as stored
  std::string CallbackURL;  // options: where the service reaches this server
  std::string InternalURL;  // options: where this server reaches the service
  std::string EditorLang;   // options: the editor's language, trimmed

  // The address this server uses: the internal one when set.
  const std::string& ServerURL() const { return InternalURL.empty() ? URL : InternalURL; }
};

// The rows read at most once per ttl and shared by every task; Invalidate
// makes the next Get read them again. A failing read keeps the last
// snapshot. Only one task reads the catalogue at a time: the others keep
// using the snapshot they have, or, when there is none yet, wait for it.
class Resolver {
 public:
  explicit Resolver(std::shared_ptr<db::Store> store, base::Duration ttl = std::chrono::seconds(1));

  Settings Get(const base::Context& ctx, std::string_view kind);
  std::string URL(const base::Context& ctx, std::string_view kind);
  void Invalidate();

 private:
  using Map = std::map<std::string, Settings, std::less<>>;
  static Settings entry(const Map& m, std::string_view kind);

  std::shared_ptr<db::Store> store_;
  base::Duration ttl_;
  std::shared_mutex mu_;
  Map cache_;
  std::chrono::steady_clock::time_point loaded_{};
  bool haveLoaded_ = false;
  bool invalid_ = false;  // Invalidate since the last load began
  uint64_t gen_ = 0;      // counts Invalidate calls
  std::mutex loadMu_;     // one catalogue read at a time
};

// Safe on an absent resolver: empty settings.
Settings Get(Resolver* r, const base::Context& ctx, std::string_view kind);
void Invalidate(Resolver* r);

// The options' values; absent, not a string, or options that are not a
// JSON object read as "".
std::string CallbackURLFromOptions(std::string_view options_json);
std::string InternalURLFromOptions(std::string_view options_json);
std::string EditorLangFromOptions(std::string_view options_json);

// The options with the key set (an empty value removes it; "auto" removes
// the editor language); other keys are kept, keys come out sorted.
base::Result<std::string> WithCallbackURL(std::string_view options_json, std::string_view address);
base::Result<std::string> WithInternalURL(std::string_view options_json, std::string_view address);
base::Result<std::string> WithEditorLang(std::string_view options_json, std::string_view lang);

// The internal address of the options when set, else url trimmed and
// without trailing "/".
std::string ServerAddress(std::string_view url, std::string_view options_json);

// "", "loopback", "unspecified", "ip", "bare" or "dotted".
std::string HostClass(std::string_view url);

// One advisory about a configured address (JSON: code, field, severity,
// detail when set, message).
struct Advisory {
  std::string Code, Field, Severity, Detail, Message;
  bool operator==(const Advisory&) const = default;
};
// True only when the host name certainly does not exist.
using LookupFunc = std::function<bool(std::string_view host)>;

struct AdviseInput {
  std::string Kind;
  std::string ServiceURL;
  std::string PublicURL;
  bool PublicURLSet = false;
  std::string CallbackURL;
  LookupFunc Lookup;  // none: no look-up
  std::string AppUIOrigin;
  std::string FrameOrigin;
};
// The browser advisory, the editor advisory, the public-address advisory,
// each when it applies, in that order.
std::vector<Advisory> Advise(const AdviseInput& in);
// The advisory as a JSON object text, keys in the order above.
std::string AdvisoryJSON(const Advisory& a);

// The operating system's resolver asked with a deadline of timeout (and
// ctx's own): true only for an answer that the name does not exist;
// false for an empty name, success, a time-out or any other failure.
LookupFunc SystemLookup(const base::Context& ctx, base::Duration timeout);

}  // namespace tavmo::external
