// App action jobs: what a person is offered on a selection (ActionsFor),
// the action a run asks for (ResolveAction), the job contract every queuer
// follows (a job row and one "plugin-action" operation, the reserved
// parameters), the run of one job as the operations runner hands it over
// (RunPluginAction: the app's job slot, the call's scope with its inputs
// read as the acting person, action_run, and the outputs committed through
// the output sink only once the call succeeded) and the operations list's
// view of app jobs (DecorateOps).
//
// The output sink writes a job's files: as new files beside the input or
// in a chosen folder (CommitSibling) or as a new version of the input
// (CommitVersion). FilesOutputSink writes through the caller's file system
// (files/callerfs) as the person the job runs for, so rights, names,
// quota, the encryption policy, the catalogue row and the announcement are
// that layer's, and the write gate's app locks are checked for each path.
//
// Jobs is safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "files/callerfs/callerfs.h"
#include "files/ops/op.h"
#include "files/ops/service.h"
#include "apps/runtime/overrides.h"
#include "catalogue/model/accounts.h"
#include "kit/pluginwire/manifest.h"
#include "kit/pluginwire/messages.h"
#include "kit/pluginwire/text.h"
#include "lib/json/value.h"

namespace tavmo::db {
class Store;
}

namespace tavmo::runtime {

class Registry;
class Installed;

// ---- the output sink --------------------------------------------------------------

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Writes body (size bytes, -1 when unknown) as a new file name in folder
  // ("" or "." or "/" for the root) of the storage, on a free name beside
  // a taken one; answers the path written.
  virtual base::Result<std::string> CommitSibling(const base::Context& ctx, int64_t storage_id,
                                                  std::string_view folder, std::string_view name, base::Reader& body,
                                                  int64_t size, std::optional<int64_t> actor) = 0;
  // Writes body over the file at path, the content there kept as a version.
  virtual base::Status CommitVersion(const base::Context& ctx, int64_t storage_id, std::string_view path,
                                     base::Reader& body, int64_t size, std::optional<int64_t> actor) = 0;
  // CommitSibling and CommitVersion of a body held in a local file: its
  // first size bytes, which nothing writes to afterwards. A storage that
  // can take the file itself (a local one on the file's file system) is
  // given it without a copy; any other is sent its bytes. The checks, the
  // version kept and the catalogue row are the reader forms'.
  virtual base::Result<std::string> CommitSiblingFile(const base::Context& ctx, int64_t storage_id,
                                                      std::string_view folder, std::string_view name,
                                                      base::File& body, int64_t size,
                                                      std::optional<int64_t> actor) = 0;
  virtual base::Status CommitVersionFile(const base::Context& ctx, int64_t storage_id, std::string_view path,
                                         base::File& body, int64_t size, std::optional<int64_t> actor) = 0;
};

// The sink over the caller's file system. Refusals: "storage row missing",
// "the storage is no longer in the tenant of the person this job runs for",
// "read_only: the storage is read-only" (new files), the write gate's, and
// the file layer's faults as texts. A job nobody queued (no actor) writes
// through the storage's driver and the write path, and never inside an
// encrypted folder, nor an encrypted file or key file (the encryption
// policy's refusal, callerfs::ErrEncryptionRefused); those refusals carry
// the fault kDenied.
std::shared_ptr<OutputSink> FilesOutputSink(callerfs::Services services);

// ---- the job contract ---------------------------------------------------------------

// Keys of a job's parameters only the server writes; every queuer removes
// them from what a caller supplied before adding its own.
inline constexpr std::string_view kReservedParams[] = {"__output", "__root", "share_id", "page_token_hash"};
// The parameters without the reserved keys (anything but an object: none).
nlohmann::json WithoutReserved(const nlohmann::json& params);
// The most bytes of a job's parameters as JSON.
inline constexpr size_t kMaxJobParams = 65536;

// 32 lower-case hexadecimal characters from 16 random bytes.
base::Result<std::string> NewJobID();
// A text table as one stored text: empty, the one text all entries share,
// or "i18n:" and the table's JSON.
std::string EncodeJobText(const pluginwire::Text& t);
// A stored job text in lang.
std::string JobText(std::string_view stored, std::string_view lang);

// A failure as a job's error text (at most 500 bytes, then "…").
std::string UserMessage(const base::Error& err);
// The error code (and engine) the operations list shows for a job's
// status and error text.
struct JobErrorCode {
  std::string Code;
  std::string Engine;
};
JobErrorCode ClassifyJobError(std::string_view status, std::string_view error);
// The name of an output from the action's pattern ("{stem}", "{ext}",
// "{name}"), the input path and the name the app proposed.
std::string OutputName(std::string_view pattern, std::string_view input, std::string_view proposed);
// A job's time limit from the action's timeout_s: 300 s for 0 or less, at
// most 900 s.
base::Duration JobTimeout(const pluginwire::Action& a);

// ---- actions --------------------------------------------------------------------------

// One offered action.
// How the browser loads a view's interface: its address under /_appui/,
// the app's granted permissions (sorted), whether it has a module, its
// version, and the office editor's fixed language (the API fills it).
struct UIRef {
  std::string URL;
  std::vector<std::string> Grants;
  bool Engine = false;
  std::string Version;
  std::string EditorLang;
};
nlohmann::ordered_json ToJSON(const UIRef& u);

struct ActionRow {
  std::string Plugin, ID, Key;
  pluginwire::Text Label;
  std::string Icon;
  pluginwire::Applies Applies;
  std::string View, ViewPlacement;
  pluginwire::Text Confirm;
  std::string MinRole;
  bool Danger = false;
  std::string OutputMode;
  bool OutputElsewhere = false;
  bool ReadOnlyOK = true;
  // What holds the action back for some kinds until an engine is there;
  // for administrators only.
  std::vector<GatedRule> Gated;
  // The interface of the action's view; none without one.
  std::optional<UIRef> UI;
  std::string Requires;
  std::string RequiresDefault;  // never written
};
// One offered view.
struct ViewRow {
  std::string Plugin, ID, Placement;
  pluginwire::Text Label;
  std::string Icon;
  pluginwire::Applies Applies;
  std::optional<UIRef> UI;
  std::string Requires;
  std::string RequiresDefault;  // never written
};
struct ActionsAnswer {
  std::vector<ActionRow> Actions;
  std::vector<ViewRow> Views;
};
nlohmann::ordered_json ToJSON(const ActionRow& r);
nlohmann::ordered_json ToJSON(const ViewRow& r);

// The action a run resolved to.
struct ResolvedAction {
  int64_t PluginID = 0;
  std::string PluginName;
  pluginwire::Action Action;
  pluginwire::Applies Applies;
  // The app permission the action requires ("app." + app + "." + id) and
  // its declared default; empty when it requires none.
  std::string Requires;
  std::string RequiresDefault;
  // The installed app as the registry holds it.
  std::shared_ptr<const Installed> App;
};

// What a queuer hands over; Params are the caller's (the reserved keys are
// removed here).
struct JobRequest {
  ResolvedAction Resolved;
  int64_t StorageID = 0;
  std::vector<std::string> Paths;
  nlohmann::json* Params = nullptr;
  // "__output" and "__root" as the queuer sets them; none: not set.
  std::optional<tavmo::json::Value> Output;
  std::string Root;
  std::optional<int64_t> ActorID;
  std::string Locale;
  std::string Label;
};
struct QueuedJob {
  std::string JobID;
  ops::Op Op;
};

// One event of an app's view on a person's files: the app and view, the
// storage and the storage-relative inputs (already proven by the caller),
// the person and their address, the language of the call and the event.
struct ViewCall {
  std::string App, View;
  int64_t StorageID = 0;
  std::vector<std::string> Paths;
  const model::User* User = nullptr;
  std::string IP;
  std::string Locale;
  pluginwire::ViewEventInput In;
};

struct JobsOptions {
  std::shared_ptr<Registry> Apps;
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<OutputSink> Sink;
  // The inputs are read through these as the person a job runs for.
  callerfs::Services Files;
  // Submits the operation of a job (the operations service's SubmitTo).
  std::function<base::Result<ops::Op>(const base::Context&, std::string_view kind, int64_t storage,
                                      int64_t dest_storage, const std::vector<std::string>& sources,
                                      std::string_view dest)>
      Submit;
};

class Jobs final : public ops::PluginRunner {
 public:
  explicit Jobs(JobsOptions options);

  // Every running app's offered actions and views, app by app by name; the
  // first app whose actions cannot be read fails it all.
  base::Result<ActionsAnswer> ActionsFor(const base::Context& ctx, bool admin) const;
  // The action of a run: call errors "unsupported" (no such plug-in or
  // action, not running, disabled) or "refused" (administrators only).
  base::Result<ResolvedAction> ResolveAction(const base::Context& ctx, std::string_view plugin,
                                             std::string_view action, bool admin) const;
  // The app's manifest actions in manifest order, effective.
  base::Result<std::vector<EffectiveAction>> Effective(const base::Context& ctx, const Installed& app) const;

  // The registry the jobs call; whether jobs can be queued here.
  const std::shared_ptr<Registry>& Apps() const { return opt_.Apps; }
  bool Queues() const { return opt_.Store && opt_.Submit; }

  // Queues a job: its row ("pending"), its operation and the row's op id.
  base::Result<QueuedJob> Enqueue(const base::Context& ctx, const JobRequest& req) const;

  base::Status RunPluginAction(const base::Context& ctx, const ops::Op& op, const ops::PluginProgress& progress) override;

  // Calls the view_event export of the app's view with the inputs read
  // as the person may, the person, the settings, the engines and, for an
  // app that may put results elsewhere, the person's home; the surface as
  // sanitised, its open request held to the app's own actions and views.
  // Call errors: "unsupported" (no such app or view, not running), "busy"
  // (no place in the app's call gate), "plugin_error" (a malformed
  // answer) and the runtime's.
  base::Result<pluginwire::Surface> ViewEvent(const base::Context& ctx, const ViewCall& call) const;

  // Fills the app jobs' fields of the listed operations.
  void DecorateOps(const base::Context& ctx, std::vector<ops::Op>& list) const;

 private:
  struct run;
  base::Status runJob(const base::Context& ctx, run& r) const;

  JobsOptions opt_;
};

}  // namespace tavmo::runtime
