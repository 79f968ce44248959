// The call gate and the actor checks (guard.h).
#include "apps/runtime/guard.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "access/acl/acl.h"
#include "apps/runtime/runtime.h"
#include "base/context.h"
#include "base/error.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "files/doorperm/doorperm.h"

namespace tavmo::runtime {

namespace {

base::Error busy() {
  return CallError{"busy", "", "the app is busy; try again in a moment", std::nullopt}.Err();
}

}  // namespace

std::shared_ptr<CallGate> CallGate::New(int64_t places) {
  return std::shared_ptr<CallGate>(new CallGate(places > 0 ? places : kDefaultCalls));
}

CallGate::Place& CallGate::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    Free();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

void CallGate::Place::Free() {
  if (gate_) gate_->free();
  gate_.reset();
}

void CallGate::free() {
  {
    std::lock_guard lock(mu_);
    if (used_ > 0) --used_;
  }
  cv_.notify_one();
}

int64_t CallGate::InUse() const {
  std::lock_guard lock(mu_);
  return used_;
}

base::Result<CallGate::Place> CallGate::Enter(const base::Context& ctx, base::Duration wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  // The context's end wakes the wait (the callback takes the lock, so it is
  // registered before the lock is held).
  std::weak_ptr<CallGate> self = weak_from_this();
  base::CancelRegistration reg = ctx.OnCancel([self] {
    if (auto g = self.lock()) {
      std::lock_guard lock(g->mu_);
      g->cv_.notify_all();
    }
  });
  bool taken = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, until, [&] { return ctx.Done() || used_ < places_; });
    if (!ctx.Done() && used_ < places_) {
      ++used_;
      taken = true;
    }
  }
  reg.Unregister();
  if (!taken) return base::Fail(busy());
  return Place(shared_from_this());
}

base::Result<CallGate::Place> EnterCall(const AppHost& app, const base::Context& ctx) {
  if (!app.Calls) return CallGate::Place();
  return app.Calls->Enter(ctx);
}

std::optional<acl::Set> ActorSet(const CallServices& s, const base::Context& ctx, const model::User* user,
                                 int64_t storage_id) {
  if (user == nullptr || user->ID <= 0 || !s.Store || !s.ACL) return std::nullopt;
  auto st = s.Store->GetStorage(ctx, storage_id);
  if (!st) return std::nullopt;
  auto set = s.ACL->LoadSet(ctx, user, &*st);
  if (!set) return std::nullopt;
  return std::move(*set);
}

bool ActorHoldsEditor(const CallServices& s, const base::Context& ctx, const model::User* user, int64_t storage_id,
                      std::string_view path, int64_t app_id) {
  std::optional<acl::Set> set = ActorSet(s, ctx, user, storage_id);
  if (!set) return false;
  std::string_view rel = base::Trim(path, "/");
  if (set->Effective(rel) >= acl::LevelEditor) return true;
  std::optional<model::AppPluginLock> lock = set->Lock(acl::CleanRel(rel));
  if (lock && lock->PluginID == app_id) return set->EffectiveIgnoringLocks(rel) >= acl::LevelEditor;
  return false;
}

bool ActorMayDownload(const CallServices& s, const base::Context& ctx, const model::User* user, int64_t storage_id,
                      std::string_view path) {
  std::optional<acl::Set> set = ActorSet(s, ctx, user, storage_id);
  return set && doorperm::CanRead(&*set, base::Trim(path, "/"));
}

}  // namespace tavmo::runtime
