#include "httpapi/handlers/kit/file_events.h"

#include <exception>
#include <mutex>
#include <shared_mutex>

#include "signin/auth/user.h"

namespace tavmo::handlers::kit {

namespace {

std::shared_mutex fileEventsMu;
std::shared_ptr<FileEvents> fileEventsNow;

}  // namespace

FileEvents::FileEvents(std::shared_ptr<notify::Service> service, size_t workers, size_t queue, base::Logger log)
    : service_(std::move(service)), log_(std::move(log)), pool_("file events", workers, queue) {}

FileEvents::~FileEvents() { Stop(); }

void FileEvents::Emit(const base::Context& ctx, notify::Event e) {
  if (!service_ || stopped_.load()) return;
  if (e.Severity.empty()) e.Severity = "info";
  if (!e.Actor) e.Actor = EventActor(ctx);
  if (!e.UserID && e.Actor && e.Actor->ID != 0) e.UserID = e.Actor->ID;
  std::string name = e.Event;
  bool queued = pool_.TryGo([service = service_, log = log_, detached = base::WithoutCancel(ctx),
                             e = std::move(e)] {
    try {
      if (auto sent = service->Send(detached, e); !sent)
        log.Warn("notify: file event send", {{"event", e.Event}, {"err", sent.error()}});
    } catch (...) {
      log.Warn("notify: file event panic", {{"recover", jobpool::PanicText(std::current_exception())}});
    }
  });
  if (!queued && !stopped_.load()) {
    int64_t dropped = ++dropped_;
    log_.Warn("notify: file event dropped, the queue is full", {{"event", name}, {"dropped", dropped}});
  }
}

void FileEvents::Stop() {
  std::lock_guard lk(stopMu_);
  stopped_.store(true);
  pool_.Close();
}

std::optional<notify::ActorRef> EventActor(const base::Context& ctx) {
  const model::User* u = auth::UserFrom(ctx);
  if (u == nullptr) return std::nullopt;
  return notify::ActorRef{u->ID, u->Email};
}

void SetFileEvents(std::shared_ptr<FileEvents> events) {
  std::unique_lock lk(fileEventsMu);
  fileEventsNow = std::move(events);
}

void EmitFileEvent(const base::Context& ctx, notify::Event e) {
  std::shared_ptr<FileEvents> events;
  {
    std::shared_lock lk(fileEventsMu);
    events = fileEventsNow;
  }
  if (events) events->Emit(ctx, std::move(e));
}

}  // namespace tavmo::handlers::kit
