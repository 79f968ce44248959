// The one place where a finished change to a file is announced: write
// observers, file events for the notification service, the antivirus and
// after-write hooks, and the overwrite guard consulted before a file is
// replaced.
//
// A Hooks object holds what the server installs at start (Configure...,
// ObserveWrites); the announcing functions may then be called from any
// thread. Nothing here fails the caller: sends run on a bounded hand-off
// pool and their failures are logged. Default() is the server's instance.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "backends/jobpool/jobpool.h"
#include "catalogue/model/files.h"
#include "content/notify/event.h"

namespace tavmo::writehook {

// How a write changed a file; any other value than 1 counts as created.
enum WriteKind : int { Created = 0, Replaced = 1 };
std::string String(WriteKind k);
// "file.uploaded" or "file.updated".
std::string Event(WriteKind k);

using WriteObserver = std::function<void(const base::Context& ctx, int64_t storage_id, const model::Node& node,
                                         const std::string& origin, bool replaced)>;
using ScanHook = std::function<void(const base::Context& ctx, const model::Node& node)>;
// What the overwrite guard holds on a file from the copy of what it
// replaces until the writer's new content has landed (its catalogue row
// written): writers of the same file, on this server or another sharing
// the catalogue, take turns there. Release lets go; so does the end of
// the Hold, on every way out. An empty Hold holds nothing.
class [[nodiscard]] Hold {
 public:
  Hold() = default;
  explicit Hold(std::function<void()> release) : release_(std::move(release)) {}
  Hold(Hold&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  Hold& operator=(Hold&& other) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { Release(); }

  void Release();
  bool Held() const { return static_cast<bool>(release_); }

 private:
  std::function<void()> release_;
};

using OverwriteGuard =
    std::function<base::Result<Hold>(const base::Context& ctx, int64_t storage_id, std::string_view path)>;
// Extra meta maps, merged in order (a later key wins).
using MetaMaps = std::vector<nlohmann::json>;
// No extra meta: the hooks' default, an empty list made once, so that a
// caller that passes none builds no JSON in its own unit.
const MetaMaps& NoMeta();

// ctx with meta (an object) for the file events of the writes made under
// it, as a door that writes through the file layer tells what its write
// was (a restored version, an editor's save); the meta an event is raised
// with wins over it.
base::Context WithWriteMeta(const base::Context& ctx, const nlohmann::json& meta);

class Hooks {
 public:
  // Sends go to pool (the object's own hand-off pool when null); log gets
  // the failures.
  explicit Hooks(jobpool::Pool* pool = nullptr, base::Logger log = base::DefaultLogger());
  Hooks(const Hooks&) = delete;
  Hooks& operator=(const Hooks&) = delete;

  // Where sends and other write follow-ups go: the pool given at
  // construction, else this object's own (4 workers, 4096 queued jobs),
  // started on first use and joined when the object goes.
  jobpool::Pool& Tasks();

  // Replaces the observer of that name and moves it to the end; no
  // observer removes the name.
  void ObserveWrites(const std::string& name, WriteObserver observer);
  void Configure(std::shared_ptr<notify::Service> service, ScanHook antivirus);
  void ConfigureSaveScan(ScanHook hook);
  void ConfigureAfterWrite(WriteObserver hook);
  // Runs after each file write's event is emitted (and after the
  // after-write hook), on the writing thread: the encrypted folders'
  // key-file watcher.
  void ConfigureKeyFileHook(WriteObserver hook);
  void ConfigureOverwriteGuard(OverwriteGuard guard);

  // The guard's answer for a file about to be replaced: the hold to keep
  // until the new content's row is written (empty without a guard).
  base::Result<Hold> BeforeOverwrite(const base::Context& ctx, int64_t storage_id, std::string_view path) const;
  bool OverwriteGuarded() const;

  void OnFileWritten(const base::Context& ctx, int64_t storage_id, const model::Node* node, const std::string& origin,
                     WriteKind kind, const MetaMaps& meta = NoMeta());
  void OnFileSaved(const base::Context& ctx, int64_t storage_id, const model::Node* node, const std::string& origin,
                   WriteKind kind, const MetaMaps& meta = NoMeta());
  void OnFileWrittenWithoutNotification(const base::Context& ctx, const model::Node* node);
  void EmitWritten(const base::Context& ctx, int64_t storage_id, const model::Node* node, const std::string& origin,
                   WriteKind kind, const MetaMaps& meta = NoMeta());
  void EmitWrittenFor(const base::Context& ctx, int64_t storage_id, const model::Node* node,
                      const std::string& origin, WriteKind kind, const std::vector<int64_t>& recipients,
                      const MetaMaps& meta = NoMeta());
  void OnUploadFailed(const base::Context& ctx, int64_t storage_id, int64_t acting_user, std::string_view path,
                      std::string_view name, const std::string& origin, std::string_view reason,
                      const MetaMaps& meta = NoMeta());
  void OnUploadFailedFor(const base::Context& ctx, int64_t storage_id, const std::vector<int64_t>& recipients,
                         std::string_view path, std::string_view name, const std::string& origin,
                         std::string_view title, std::string_view reason, const MetaMaps& meta = NoMeta());
  void OnFileDeleted(const base::Context& ctx, int64_t storage_id, std::string_view path, std::string_view name,
                     const std::string& origin, const MetaMaps& meta = NoMeta());
  void OnFileMoved(const base::Context& ctx, int64_t storage_id, std::string_view from, std::string_view to,
                   std::string_view name, const std::string& origin, const MetaMaps& meta = NoMeta());
  void OnFileTrashed(const base::Context& ctx, int64_t storage_id, std::string_view path, std::string_view name,
                     std::string_view trash_path, const std::string& origin, const MetaMaps& meta = NoMeta());

 private:
  struct namedObserver {
    std::string name;
    WriteObserver f;
  };
  void notifyObservers(const base::Context& ctx, int64_t storage_id, const model::Node& node,
                       const std::string& origin, bool replaced) const;
  notify::Event writtenEvent(int64_t storage_id, const model::Node& node, const std::string& origin, bool replaced,
                             const MetaMaps& meta) const;
  void emit(const base::Context& ctx, notify::Event e);
  void scan(const base::Context& ctx, const model::Node& node, bool saved) const;

  jobpool::Pool* pool_;
  base::Logger log_;
  mutable std::shared_mutex mu_;
  std::vector<namedObserver> observers_;
  std::shared_ptr<notify::Service> service_;
  ScanHook antivirus_;
  ScanHook saveScan_;
  WriteObserver afterWrite_;
  WriteObserver keyFile_;
  OverwriteGuard guard_;
  std::once_flag ownOnce_;
  // Last, so that its workers are joined before anything else goes.
  std::unique_ptr<jobpool::Pool> own_;
};

// The server's instance.
Hooks& Default();

}  // namespace tavmo::writehook
