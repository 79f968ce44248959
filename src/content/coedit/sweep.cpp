// The sweep: members whose page went silent leave, idle sessions are
// forgotten with their blobs.
#include <string>
#include <vector>

#include "content/coedit/coedit.h"
#include "catalogue/db/store.h"

namespace tavmo::coedit {
namespace {

constexpr int64_t kSweepBatch = 200;
constexpr auto kSweepEvery = std::chrono::seconds(15);

}  // namespace

bool Relay::forgettable(const model::CoEditSession& s, int64_t now) const {
  if (s.Members > 0) return false;
  if (!s.HasBase || s.SealedKey.empty()) return now - s.CreatedMs >= opt_.NotReadyTTL.count();
  if (s.SavedThrough < s.ChangesHead) return now - s.ActiveMs >= opt_.UnsavedRetention.count();
  return now - s.ActiveMs >= opt_.SavedIdle.count();
}

void Relay::ended(std::string_view sid) {
  dropBlobs(sid);
  end(sid, {}, "closed");
  forgetCursors(sid, {});
}

std::vector<std::string> Relay::Sweep(const base::Context& ctx) {
  const int64_t now = nowMs();
  auto stale = store_->ListStaleCoEditMembers(ctx, now - opt_.MemberTTL.count(), kSweepBatch);
  if (!stale) {
    opt_.Log.Warn("coedit: stale members not read", {{"err", stale.error()}});
  } else {
    for (const auto& m : *stale) {
      auto st = Leave(ctx, m.SID, m.Client, "timeout");
      if (!st && !base::Is(st.error(), kErrNotMember) && !base::Is(st.error(), kErrNoSession)) {
        opt_.Log.Warn("coedit: a member whose page went away was not dropped",
                      {{"sid", m.SID}, {"client", m.Client}, {"err", st.error()}});
      }
    }
  }

  auto idle = store_->ListIdleCoEditSessions(ctx, kSweepBatch);
  if (!idle) {
    opt_.Log.Warn("coedit: idle sessions not read", {{"err", idle.error()}});
    return {};
  }
  std::vector<std::string> dropped;
  for (const auto& s : *idle) {
    if (!forgettable(s, now)) continue;
    bool gone = false;
    auto st = change(ctx, s.SID, [&](const base::Context& tx, model::CoEditSession& cur, Then&) -> base::Result<bool> {
      gone = false;
      if (!forgettable(cur, now)) return false;
      model::CoEditSession last = cur;
      bool moved = TRY(store_->UpdateCoEditSession(tx, last, cur.Rev));
      if (!moved) return base::Fail(kErrLostRace);
      TRY(store_->DeleteCoEditSession(tx, cur.SID));
      gone = true;
      return false;
    });
    if (!st) {
      if (!base::Is(st.error(), kErrNoSession)) {
        opt_.Log.Warn("coedit: an idle session was not forgotten", {{"sid", s.SID}, {"err", st.error()}});
      }
      continue;
    }
    if (gone) dropped.push_back(s.SID);
  }
  for (const auto& sid : dropped) ended(sid);
  pruneCursors(opt_.Timers->Now());
  return dropped;
}

void Relay::Run(const base::Context& ctx) {
  while (!ctx.WaitFor(kSweepEvery)) (void)Sweep(ctx);
}

}  // namespace tavmo::coedit
