// File events: what a person did to files (a share made, a comment added,
// an archive made or unpacked) handed to the notification service without
// the request waiting for storage, webhooks, mail or push.
//
// The events run on a small bounded pool: four workers and a queue of a
// thousand. An event the queue has no room for is logged and dropped with
// a count; the request never waits and the process never grows a thread
// per event. Each event is sent with a context that keeps the request's
// values but not its cancellation, so a client that went away still
// leaves its notification behind. Stop sends what is queued and refuses
// later events; the server stops the pool before the notification service.
//
// Safe for concurrent use. One FileEvents serves every handler of the
// process (SetFileEvents); EmitFileEvent drops events while none is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "backends/jobpool/jobpool.h"
#include "base/context.h"
#include "base/log.h"
#include "content/notify/event.h"

namespace tavmo::handlers::kit {

class FileEvents {
 public:
  FileEvents(std::shared_ptr<notify::Service> service, size_t workers = 4, size_t queue = 1000,
             base::Logger log = base::DefaultLogger());
  ~FileEvents();
  FileEvents(const FileEvents&) = delete;
  FileEvents& operator=(const FileEvents&) = delete;

  // Fills the severity ("info"), the actor (the signed-in user) and the
  // owner (the actor) where the caller left them empty, and queues the
  // event; returns at once.
  void Emit(const base::Context& ctx, notify::Event e);
  // Sends every queued event, then refuses new ones. Later calls return
  // at once.
  void Stop();
  // Events dropped because the queue was full.
  int64_t Dropped() const { return dropped_.load(); }

 private:
  std::shared_ptr<notify::Service> service_;
  base::Logger log_;
  std::atomic<int64_t> dropped_{0};
  std::atomic<bool> stopped_{false};
  std::mutex stopMu_;
  jobpool::Pool pool_;
};

// The actor of an event: the signed-in user of ctx, or none.
std::optional<notify::ActorRef> EventActor(const base::Context& ctx);

// The process's file events; null drops them.
void SetFileEvents(std::shared_ptr<FileEvents> events);
// Emit on the process's file events.
void EmitFileEvent(const base::Context& ctx, notify::Event e);

}  // namespace tavmo::handlers::kit
