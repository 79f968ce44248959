// Plug-in requests: people who may not install plug-ins ask for an app or
// a storage plug-in to be installed, or an installed one upgraded, and an
// administrator decides. A request freezes, when it is made, exactly what
// would be installed (version, hashes, the permissions asked for and a
// review record); approval installs that and nothing else, and closes the
// request as superseded when the source has moved on. Requests expire
// after a lifetime, are claimed while somebody decides them, leave audit
// rows and ring the administrators' bell.
//
// Records live in the catalogue's plugin_requests table. Every transition
// is written with the store's pending guard, so of two competing decisions
// (here or in another process) one takes effect. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "base/time.h"
#include "catalogue/model/apps.h"

namespace tavmo::db {
class Store;
}
namespace tavmo::notify {
class Service;
}
namespace tavmo::runtime {
class Registry;
class Installed;
struct InstallInput;
}  // namespace tavmo::runtime
namespace tavmo::storageplugin {
class Manager;
}

namespace tavmo::pluginreq {

// The longest reason or note kept, in code points.
inline constexpr size_t kMaxReasonChars = 2000;
// The most records List answers.
inline constexpr int64_t kListMax = 200;
// The pending requests one expiry run looks at.
inline constexpr int64_t kExpiryPage = 500;
// The lifetime when none is configured.
inline constexpr base::Duration kDefaultTTL = std::chrono::hours(24 * 14);

// Who acts, filled by the API layer.
struct Actor {
  std::optional<int64_t> UserID;
  std::string Name;  // the person's display label
  std::optional<int64_t> TokenID;
  std::string TokenLabel;
  std::string IP;
};

// A refusal: the HTTP status the API answers with, a machine code, an
// English detail sentence, the last part of its message key (empty: the
// code) and the message's variables. Its text is "<code>: <message>".
struct Error {
  int Status = 0;
  std::string Code;
  std::string Message;
  std::string Say;
  std::map<std::string, std::string> Params;
  // The record a refusal of a decision is about (not_pending), when known.
  std::optional<model::PluginRequest> Request;

  std::string Text() const { return Code + ": " + Message; }
  base::Error Err() const;
  // The catalogue key of the sentence: "server.plugin_request." and Say,
  // or Code when Say is empty or has no text.
  std::string Key(std::string_view lang) const;
  // The sentence in lang with the variables filled in; Message when no
  // key has a text.
  std::string Sentence(std::string_view lang) const;
};
// The refusal err is or wraps, or nullptr.
const Error* AsError(const base::Error& err);

// The error of an approval that closed its request as superseded: "superseded: " and Why.
struct Superseded {
  std::string Why;
  std::string Text() const { return "superseded: " + Why; }
  base::Error Err() const;
};
const Superseded* AsSuperseded(const base::Error& err);

// Where a requested plug-in comes from; stored normalised as the record's
// source_json (keys left out when empty).
struct Source {
  std::string GitHubRepo;    // github_repo
  std::string Ref;           // ref
  std::string URL;           // url
  std::string ManifestURL;   // manifest_url
  std::string SHA256;        // sha256
  std::string Signature;     // signature
  std::string Source;        // source (storage plug-ins: owner/name or a feed address)
  bool FromSource = false;   // from_source
  std::string Store;         // store
  std::string StoreApp;      // store_app
  std::string StoreVersion;  // store_version
};
std::string SourceJSON(const Source& s);
// The source of a record's text; an unreadable text gives an empty one.
Source SourceOf(std::string_view text);

// The record as JSON text, its keys the columns' names (times in RFC 3339,
// absent ones null).
std::string RecordJSON(const model::PluginRequest& r);
// A refusal's answer as JSON text: error, message (in lang), detail, and
// params when it has any.
std::string RefusalJSON(const Error& e, std::string_view lang);

// How the API answers a refusal or a supersede: the status and the JSON
// body (error, message in lang, detail, params); none for other errors.
struct Answer {
  int Status = 0;
  std::string JSON;
};
std::optional<Answer> AnswerOf(const base::Error& err, std::string_view lang);

// A request as asked, decoded from JSON: kind, op, name, plugin_id,
// reason and the source's keys inline.
struct CreateInput {
  std::string Kind;
  std::string Op;
  std::string Name;
  int64_t PluginID = 0;
  std::string Reason;
  pluginreq::Source Source;
};
// The input of a JSON object; a body that is no object, or a key of the
// wrong type, is refused with "bad_request".
base::Result<CreateInput> ParseCreateInput(std::string_view body);

// What a user asks for from a store's catalogue.
struct StoreEntry {
  std::string Store;
  std::string App;
  std::string Kind;  // "storage", else an app
  std::string Version;
  std::map<std::string, std::string> Label;
  std::map<std::string, std::string> Summary;
  std::string Publisher;
  std::string Repo;
  std::vector<std::string> Permissions;
  std::string ManifestSHA256;
  std::string WasmSHA256;
  std::string UISHA256;
  std::map<std::string, std::string> Builds;  // platform key -> build hash
};

struct Options {
  std::shared_ptr<db::Store> Store;                    // required
  std::shared_ptr<runtime::Registry> Apps;             // none: app plug-ins are off
  std::shared_ptr<storageplugin::Manager> Plugins;     // none: storage plug-ins are off
  std::shared_ptr<notify::Service> Notify;             // none: nobody is told
  base::Duration TTL{0};                               // not positive: 14 days
  std::function<base::Time()> Now;                     // none: the system clock
  std::optional<base::Logger> Log;                     // none: the process's logger
  // The code host's web address repositories are named on; empty:
  // https://github.com.
  std::string CodeHostWeb;
};

// The lifetime the configuration gives: days when positive, else 14 days.
base::Duration TTLFromDays(int64_t days);

// A request being formed: its normalised input, source kind and source,
// the installed target of an upgrade and its id, and the duplicate key.
struct plan {
  CreateInput In;
  std::string Kind;
  pluginreq::Source Src;
  std::shared_ptr<runtime::Installed> App;
  std::optional<model::Plugin> Plugin;
  int64_t ID = 0;
  std::string Key;
};

// The repository's owner/name: blanks trimmed, the host's address
// ("https://<host>/") or "<host>/" removed, one trailing "/" and a
// trailing ".git" removed; case kept. web is the host's web address.
std::string normalizeRepo(std::string_view repo, std::string_view web = "https://github.com");
// The app source kind of s, normalised in place: "github", "url" or
// (allowFromSource) "from_source"; else "app_source_missing".
base::Result<std::string> appSource(Source& s, bool allowFromSource, std::string_view web = "https://github.com");
// The duplicate key: the SHA-256 of the compact JSON of the fields that
// name what is asked for (lower-case hex).
std::string sourceKey(std::string_view kind, std::string_view op, int64_t pluginID, std::string_view sourceKind,
                      const Source& s);
// The record the key hashes, as hashed.
std::string sourceKeyRecord(std::string_view kind, std::string_view op, int64_t pluginID,
                            std::string_view sourceKind, const Source& s);
std::string sha256Hex(std::string_view bytes);
// Whether name is a storage plug-in's name: [a-z0-9][a-z0-9_-]{0,31}.
bool validPluginName(std::string_view name);
// The first n code points of s (s itself when shorter or not UTF-8).
std::string firstChars(std::string_view s, size_t n);

class Service {
 public:
  explicit Service(Options o);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  struct Created {
    model::PluginRequest Request;
    bool Created = false;
  };
  // Records a request from a named source; an equal pending request is
  // given back instead (Created false) and nothing is written.
  base::Result<Created> Create(const base::Context& ctx, const Actor& actor, CreateInput in);
  // Requests of one status ("" or "all": every status), newest first, at
  // most 200.
  base::Result<std::vector<model::PluginRequest>> List(const base::Context& ctx, std::string_view status);
  base::Result<model::PluginRequest> Get(const base::Context& ctx, int64_t id);
  base::Result<model::PluginRequest> Reject(const base::Context& ctx, int64_t id, const Actor& actor,
                                            std::string_view note);
  // The requests it expired; failures are logged.
  int ExpireDue(const base::Context& ctx);
  // ExpireDue at once and then hourly until ctx ends (or the service goes).
  void StartSweeper(const base::Context& ctx);
  base::Duration TTL() const { return o_.TTL; }

  // ---- approval (approve.cpp) ----
  struct Decided {
    model::PluginRequest Request;
    // The installed app's or storage plug-in's status as JSON text; empty
    // when nothing was installed.
    std::string Result;
  };
  // Installs exactly what the request froze. After a failed attempt the
  // record (still pending) holds the failure in result_json.
  base::Result<Decided> ApproveWith(const base::Context& ctx, int64_t id, const Actor& actor, std::string_view lang,
                                    const nlohmann::json& extras);
  base::Result<Decided> Approve(const base::Context& ctx, int64_t id, const Actor& actor, std::string_view lang);

  // ---- store requests (store.cpp) ----
  base::Result<Created> CreateStore(const base::Context& ctx, std::string_view reason, const Actor& actor,
                                    const StoreEntry& entry);
  base::Result<std::vector<model::PluginRequest>> Mine(const base::Context& ctx, int64_t userID);
  struct Completed {
    std::optional<model::PluginRequest> Request;
    bool Changed = false;
  };
  base::Result<Completed> CompleteStore(const base::Context& ctx, int64_t id, const Actor& actor,
                                        const nlohmann::json& result);
  struct StoreSource {
    std::string Store, App, Version;
    bool OK = false;
  };
  static StoreSource StoreSourceOf(const model::PluginRequest* r);

  // ---- shared by the operations ----
  base::Result<std::optional<model::PluginRequest>> pending(const base::Context& ctx, std::string_view key);
  bool claim(int64_t id);
  void release(int64_t id);
  bool isBusy(int64_t id) const;
  // A claim released when it goes.
  struct claimHold {
    Service* s;
    int64_t id;
    ~claimHold() { s->release(id); }
  };
  // The record, which must still be pending (else the refusal "not_pending"
  // with the record as the error's payload).
  base::Result<model::PluginRequest> pendingOrRefuse(const base::Context& ctx, int64_t id);
  void audit(const base::Context& ctx, std::string_view action, const model::PluginRequest& r, const Actor& actor,
             const nlohmann::json& extras);
  void announce(const base::Context& ctx, const model::PluginRequest& r);
  base::Time now() const;

  // ---- sources and reviews (sources.cpp) ----
  base::Result<plan> planApp(CreateInput in);
  base::Result<std::shared_ptr<runtime::Installed>> installedApp(const CreateInput& in);
  base::Result<plan> planStorage(const base::Context& ctx, CreateInput in);
  base::Result<runtime::InstallInput> fetchApp(const base::Context& ctx, std::string_view kind, int64_t id,
                                               bool review, const Source& s);
  base::Result<model::PluginRequest> resolveApp(const base::Context& ctx, const plan& p);
  base::Result<model::PluginRequest> resolveStorage(const base::Context& ctx, const plan& p);
  base::Result<model::PluginRequest> resolveStorageUpgrade(const base::Context& ctx, const plan& p);

  // ---- approval's steps (approve.cpp) ----
  struct outcome {
    std::string Result;  // the status JSON
    std::string Why;     // a supersede reason
  };
  base::Result<outcome> approveApp(const base::Context& ctx, const model::PluginRequest& r, const Actor& actor,
                                   std::string_view lang);
  base::Result<outcome> approveStorage(const base::Context& ctx, const model::PluginRequest& r);
  base::Result<model::PluginRequest> supersede(const base::Context& ctx, model::PluginRequest r, const Actor& actor,
                                               std::string_view why);
  static std::vector<std::string> permissionsOf(const model::PluginRequest& r);

 private:
  base::Logger log() const { return *o_.Log; }

  Options o_;
  // Makes the second duplicate lookup and the insert one step.
  std::mutex mu_;
  // The ids being decided now.
  mutable std::mutex busyMu_;
  std::unordered_set<int64_t> busy_;
  // The sweeper's own end, and its task.
  std::mutex sweepMu_;
  std::function<void()> stopSweep_;
  base::TaskGroup tasks_;
};

// The refusal constructors every step uses.
base::Error Refuse(int status, std::string code, std::string say, std::string message,
                   std::map<std::string, std::string> params = {});

}  // namespace tavmo::pluginreq
