// Two small guards between people and an app. The call gate bounds how
// many interactive calls (view and page events, the setup screen, the
// app's own interface) one app runs at once: a caller waits a short while
// for a place and is then told the app is busy. The actor checks answer,
// for host functions acting on a person's behalf, whether that person may
// edit or download a path of the call's storage.
//
// A gate is safe for concurrent use; the checks keep no state.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "access/acl/acl.h"
#include "apps/runtime/scope.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/model/accounts.h"

namespace tavmo::runtime {

// How long a caller waits for a place.
inline constexpr base::Duration kGateWait = std::chrono::seconds(3);
// Places of an app's gate when the registry sets none.
inline constexpr int64_t kDefaultCalls = 8;

class CallGate : public std::enable_shared_from_this<CallGate> {
 public:
  // places: 0 or less gives kDefaultCalls.
  static std::shared_ptr<CallGate> New(int64_t places);

  // A taken place, freed once when it goes (or by Free).
  class Place {
   public:
    Place() = default;
    explicit Place(std::shared_ptr<CallGate> gate) : gate_(std::move(gate)) {}
    Place(Place&& other) noexcept : gate_(std::move(other.gate_)) {}
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    ~Place() { Free(); }
    void Free();

   private:
    std::shared_ptr<CallGate> gate_;
  };

  // A place, waiting up to wait for one; "busy" when the wait passes or
  // ctx ends first.
  base::Result<Place> Enter(const base::Context& ctx, base::Duration wait = kGateWait);
  int64_t Places() const { return places_; }
  int64_t InUse() const;

 private:
  explicit CallGate(int64_t places) : places_(places) {}
  void free();

  const int64_t places_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t used_ = 0;
};

// A place in the app's gate; a place that holds nothing when the app has
// no gate.
base::Result<CallGate::Place> EnterCall(const AppHost& app, const base::Context& ctx);

// The user's access set on the storage: none for a user of no id, without
// a catalogue, for a storage that cannot be read or a set that cannot be
// loaded.
std::optional<acl::Set> ActorSet(const CallServices& s, const base::Context& ctx, const model::User* user,
                                 int64_t storage_id);
// Whether the user holds editor or owner at the path; a lock of the app
// app_id on the path does not count against it.
bool ActorHoldsEditor(const CallServices& s, const base::Context& ctx, const model::User* user, int64_t storage_id,
                      std::string_view path, int64_t app_id);
// Whether the user may read and download the path.
bool ActorMayDownload(const CallServices& s, const base::Context& ctx, const model::User* user, int64_t storage_id,
                      std::string_view path);

}  // namespace tavmo::runtime
