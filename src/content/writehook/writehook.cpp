#include "content/writehook/writehook.h"

#include <exception>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

#include "catalogue/db/durability.h"
#include "signin/auth/user.h"
#include "content/quota/quota.h"

namespace tavmo::writehook {

std::string String(WriteKind k) { return k == Replaced ? "replaced" : "created"; }
std::string Event(WriteKind k) { return k == Replaced ? "file.updated" : "file.uploaded"; }


namespace {
// The events that only tell what their actor did.
bool ownActionEvent(std::string_view event) {
  for (std::string_view e : {"file.uploaded", "file.updated", "file.moved", "file.trashed", "file.deleted"})
    if (event == e) return true;
  return false;
}

using OwnKeys = std::vector<std::pair<std::string, std::string>>;

nlohmann::json mergeMeta(const MetaMaps& maps, const std::string& origin, const OwnKeys& own) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& m : maps) {
    if (!m.is_object()) continue;
    for (auto it = m.begin(); it != m.end(); ++it) out[it.key()] = it.value();
  }
  if (!origin.empty()) out["origin"] = origin;
  for (const auto& [k, v] : own) out[k] = v;
  return out;
}

const base::ValueKey<nlohmann::json> kWriteMetaKey{"writehook.meta"};

// The meta of ctx's writes first, then meta.
MetaMaps withWriteMeta(const base::Context& ctx, const MetaMaps& meta) {
  const nlohmann::json* own = base::Value(ctx, kWriteMetaKey);
  if (own == nullptr) return meta;
  MetaMaps maps{*own};
  maps.insert(maps.end(), meta.begin(), meta.end());
  return maps;
}

model::NotificationTarget target(std::string kind, std::string_view path) {
  model::NotificationTarget t;
  t.Kind = std::move(kind);
  t.Path = notify::CleanTargetPath(path);
  return t;
}


}  // namespace

Hooks::Hooks(jobpool::Pool* pool, base::Logger log) : pool_(pool), log_(std::move(log)) {}

jobpool::Pool& Hooks::Tasks() {
  if (pool_) return *pool_;
  std::call_once(ownOnce_, [this] { own_ = std::make_unique<jobpool::Pool>("write-followups", 4, 4096); });
  return *own_;
}

void Hooks::ObserveWrites(const std::string& name, WriteObserver observer) {
  std::unique_lock lk(mu_);
  std::vector<namedObserver> next;
  next.reserve(observers_.size() + 1);
  for (auto& o : observers_) {
    if (o.name != name) next.push_back(o);
  }
  if (observer) next.push_back({name, std::move(observer)});
  observers_ = std::move(next);
}

void Hooks::Configure(std::shared_ptr<notify::Service> service, ScanHook antivirus) {
  std::unique_lock lk(mu_);
  service_ = std::move(service);
  antivirus_ = std::move(antivirus);
}

void Hooks::ConfigureSaveScan(ScanHook hook) {
  std::unique_lock lk(mu_);
  saveScan_ = std::move(hook);
}

void Hooks::ConfigureAfterWrite(WriteObserver hook) {
  std::unique_lock lk(mu_);
  afterWrite_ = std::move(hook);
}

void Hooks::ConfigureKeyFileHook(WriteObserver hook) {
  std::unique_lock lk(mu_);
  keyFile_ = std::move(hook);
}

void Hooks::ConfigureOverwriteGuard(OverwriteGuard guard) {
  std::unique_lock lk(mu_);
  guard_ = std::move(guard);
}

Hold& Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    Release();
    release_ = std::exchange(other.release_, nullptr);
  }
  return *this;
}

void Hold::Release() {
  if (auto release = std::exchange(release_, nullptr)) release();
}

base::Result<Hold> Hooks::BeforeOverwrite(const base::Context& ctx, int64_t storage_id, std::string_view path) const {
  OverwriteGuard g;
  {
    std::shared_lock lk(mu_);
    g = guard_;
  }
  if (!g) return Hold();
  return g(ctx, storage_id, path);
}

bool Hooks::OverwriteGuarded() const {
  std::shared_lock lk(mu_);
  return static_cast<bool>(guard_);
}

void Hooks::notifyObservers(const base::Context& ctx, int64_t storage_id, const model::Node& node,
                            const std::string& origin, bool replaced) const {
  std::vector<namedObserver> list;
  {
    std::shared_lock lk(mu_);
    list = observers_;
  }
  for (const auto& o : list) {
    try {
      o.f(ctx, storage_id, node, origin, replaced);
    } catch (...) {
      log_.Warn("writehook: observer panic", {{"observer", o.name}, {"recover", jobpool::PanicText(std::current_exception())}});
    }
  }
}

notify::Event Hooks::writtenEvent(int64_t storage_id, const model::Node& node, const std::string& origin,
                                  bool replaced, const MetaMaps& meta) const {
  notify::Event e;
  e.Event = Event(replaced ? Replaced : Created);
  e.Meta = mergeMeta(meta, origin, {});
  e.Body = node.Path;
  e.Node = notify::NodeRef{storage_id, node.Path, node.Name, node.Size};
  e.Target = target("file", node.Path);
  return e;
}

base::Context WithWriteMeta(const base::Context& ctx, const nlohmann::json& meta) {
  return base::WithValue(ctx, kWriteMetaKey, meta);
}

void Hooks::EmitWritten(const base::Context& ctx, int64_t storage_id, const model::Node* node,
                        const std::string& origin, WriteKind kind, const MetaMaps& meta) {
  EmitWrittenFor(ctx, storage_id, node, origin, kind, {}, meta);
}

void Hooks::EmitWrittenFor(const base::Context& ctx, int64_t storage_id, const model::Node* node,
                           const std::string& origin, WriteKind kind, const std::vector<int64_t>& recipients,
                           const MetaMaps& meta) {
  if (node == nullptr || node->Type == model::NodeTypeDir) return;
  bool replaced = kind == Replaced;
  notifyObservers(ctx, storage_id, *node, origin, replaced);
  const MetaMaps maps = withWriteMeta(ctx, meta);
  // The announcement of a file write is drawn from its rows, which commit
  // without waiting for the disk: so does it.
  const base::Context told = db::WithoutDiskWait(ctx);
  if (recipients.empty()) {
    emit(told, writtenEvent(storage_id, *node, origin, replaced, maps));
  } else {
    for (size_t i = 0; i < recipients.size(); ++i) {
      notify::Event e = writtenEvent(storage_id, *node, origin, replaced, maps);
      e.UserID = recipients[i];
      e.Actor = notify::ActorRef{recipients[i], ""};
      e.NoWebhook = i > 0;
      emit(told, std::move(e));
    }
  }
  WriteObserver after, keyFile;
  {
    std::shared_lock lk(mu_);
    after = afterWrite_;
    keyFile = keyFile_;
  }
  if (after) after(ctx, storage_id, *node, origin, replaced);
  if (keyFile) keyFile(ctx, storage_id, *node, origin, replaced);
}

void Hooks::scan(const base::Context& ctx, const model::Node& node, bool saved) const {
  ScanHook hook;
  {
    std::shared_lock lk(mu_);
    hook = saved && saveScan_ ? saveScan_ : antivirus_;
  }
  if (hook && node.ID != 0) hook(base::WithoutCancel(ctx), node);
}

void Hooks::OnFileWritten(const base::Context& ctx, int64_t storage_id, const model::Node* node,
                          const std::string& origin, WriteKind kind, const MetaMaps& meta) {
  if (node == nullptr || node->Type == model::NodeTypeDir) return;
  EmitWritten(ctx, storage_id, node, origin, kind, meta);
  scan(ctx, *node, false);
}

void Hooks::OnFileSaved(const base::Context& ctx, int64_t storage_id, const model::Node* node,
                        const std::string& origin, WriteKind kind, const MetaMaps& meta) {
  if (node == nullptr || node->Type == model::NodeTypeDir) return;
  EmitWritten(ctx, storage_id, node, origin, kind, meta);
  scan(ctx, *node, true);
}

void Hooks::OnFileWrittenWithoutNotification(const base::Context& ctx, const model::Node* node) {
  if (node == nullptr || node->Type == model::NodeTypeDir) return;
  scan(ctx, *node, false);
}

void Hooks::OnUploadFailed(const base::Context& ctx, int64_t storage_id, int64_t acting_user, std::string_view path,
                           std::string_view name, const std::string& origin, std::string_view reason,
                           const MetaMaps& meta) {
  notify::Event e;
  e.Event = "file.upload_failed";
  e.Severity = "error";
  e.Meta = mergeMeta(meta, origin, {{"reason", std::string(reason)}});
  e.Body = std::string(path);
  e.Node = notify::NodeRef{storage_id, std::string(path), std::string(name), 0};
  e.Target = notify::ParentDirTarget(path);
  if (acting_user != 0) {
    e.UserID = acting_user;
    e.Actor = notify::ActorRef{acting_user, ""};
  }
  emit(ctx, std::move(e));
}

void Hooks::OnUploadFailedFor(const base::Context& ctx, int64_t storage_id, const std::vector<int64_t>& recipients,
                              std::string_view path, std::string_view name, const std::string& origin,
                              std::string_view title, std::string_view reason, const MetaMaps& meta) {
  for (size_t i = 0; i < recipients.size(); ++i) {
    notify::Event e;
    e.Event = "file.upload_failed";
    e.Severity = "error";
    e.Title = std::string(title);
    e.Meta = mergeMeta(meta, origin, {{"reason", std::string(reason)}});
    e.Body = std::string(path);
    e.Node = notify::NodeRef{storage_id, std::string(path), std::string(name), 0};
    e.Target = notify::ParentDirTarget(path);
    e.UserID = recipients[i];
    e.Actor = notify::ActorRef{recipients[i], ""};
    e.NoWebhook = i > 0;
    emit(ctx, std::move(e));
  }
}

const MetaMaps& NoMeta() {
  static const MetaMaps none;
  return none;
}

void Hooks::OnFileDeleted(const base::Context& ctx, int64_t storage_id, std::string_view path,
                          std::string_view name, const std::string& origin, const MetaMaps& meta) {
  notify::Event e;
  e.Event = "file.deleted";
  e.Meta = mergeMeta(meta, origin, {});
  e.Body = std::string(path);
  e.Node = notify::NodeRef{storage_id, std::string(path), std::string(name), 0};
  e.Target = notify::ParentDirTarget(path);
  emit(ctx, std::move(e));
}

void Hooks::OnFileMoved(const base::Context& ctx, int64_t storage_id, std::string_view from, std::string_view to,
                        std::string_view name, const std::string& origin, const MetaMaps& meta) {
  notify::Event e;
  e.Event = "file.moved";
  e.Meta = mergeMeta(meta, origin, {{"from", std::string(from)}, {"to", std::string(to)}});
  e.Body = std::string(to);
  e.Node = notify::NodeRef{storage_id, std::string(to), std::string(name), 0};
  e.Target = target("file", to);
  emit(ctx, std::move(e));
}

void Hooks::OnFileTrashed(const base::Context& ctx, int64_t storage_id, std::string_view path,
                          std::string_view name, std::string_view trash_path, const std::string& origin,
                          const MetaMaps& meta) {
  notify::Event e;
  e.Event = "file.trashed";
  e.Meta = mergeMeta(meta, origin, {{"trash_path", std::string(trash_path)}});
  e.Body = std::string(path);
  e.Node = notify::NodeRef{storage_id, std::string(path), std::string(name), 0};
  e.Target = target("trash", path);
  emit(ctx, std::move(e));
}

void Hooks::emit(const base::Context& ctx, notify::Event e) {
  std::shared_ptr<notify::Service> svc;
  {
    std::shared_lock lk(mu_);
    svc = service_;
  }
  if (!svc) return;
  if (e.Severity.empty()) e.Severity = "info";
  if (!e.Actor) {
    if (const model::User* u = auth::UserFrom(ctx)) {
      e.Actor = notify::ActorRef{u->ID, u->Email};
    } else if (int64_t actor = quota::ActorFrom(ctx); actor > 0) {
      e.Actor = notify::ActorRef{actor, ""};
    }
  }
  // A person is not told of what they did themselves: their own writes,
  // moves and deletions reach the webhooks, never their own bell (where
  // one afternoon of uploads buried everything else). A failed upload or
  // an infected file still goes to whoever sent it.
  if (!e.UserID && e.Actor && e.Actor->ID != 0 && !ownActionEvent(e.Event)) e.UserID = e.Actor->ID;
  auto send = [svc, log = log_, ctx = base::WithoutCancel(ctx), e = std::move(e)] {
    try {
      auto id = svc->Send(ctx, e);
      if (!id) log.Warn("writehook: file event send", {{"event", e.Event}, {"err", id.error()}});
    } catch (...) {
      log.Warn("writehook: file event panic", {{"recover", jobpool::PanicText(std::current_exception())}});
    }
  };
  jobpool::Pool& pool = Tasks();
  // A full queue delivers in the caller's thread rather than losing the
  // event.
  if (!pool.TryGo(send)) send();
}

Hooks& Default() {
  static Hooks* hooks = new Hooks();
  return *hooks;
}

}  // namespace tavmo::writehook
