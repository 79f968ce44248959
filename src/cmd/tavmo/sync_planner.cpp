#include "cmd/tavmo/sync_planner.h"

#include <algorithm>

#include "cmd/cliclient/apierror.h"

namespace tavmo::cmd {

bool samePair(const filesync::Pair& a, const filesync::Pair& b) {
  return a.ID == b.ID && a.Local == b.Local && a.Remote == b.Remote && a.Account == b.Account &&
         a.Paused == b.Paused && a.File == b.File && a.HoldNew == b.HoldNew;
}

base::Result<planAnswer> watchPlanner::fullWalk(const planProbes& probes) const {
  planAnswer a{true, std::nullopt, ""};
  if (!probes.changes) return a;
  auto pos = probes.changes("");
  if (!pos) {
    if (cliclient::IsUnauthorized(pos.error())) return base::Fail(pos.error());
    return a;
  }
  a.cursor = pos->cursor;
  return a;
}

base::Result<planAnswer> watchPlanner::plan(const filesync::Pair& p, base::Time now, const planProbes& probes) {
  auto it = state.find(p.ID);
  if (it == state.end() || !samePair(it->second.pair, p)) return fullWalk(probes);
  pairWatch& w = it->second;
  if (fullEvery > base::Duration::zero() && now - w.lastRun >= fullEvery) return fullWalk(probes);
  if (probes.fingerprint) {
    auto fp = probes.fingerprint();
    if (!fp || *fp != w.localFP) return fullWalk(probes);
  } else if (!w.localFP.empty()) {
    return fullWalk(probes);
  }
  const bool failedWhileAway = !w.clean && !base::IsZero(probes.backSince) && w.lastTry >= probes.backSince;
  const bool due = failedWhileAway || now - w.lastTry >= w.idle;
  if (w.clean || !due) {
    if (probes.live) {
      if (probes.changes) {
        auto pos = probes.changes("");
        if (!pos && cliclient::IsUnauthorized(pos.error())) return base::Fail(pos.error());
        if (pos && !pos->cursor.empty()) {
          w.cursors.push_back(pos->cursor);
          if (w.cursors.size() > 3) w.cursors.erase(w.cursors.begin(), w.cursors.end() - 3);
        }
      }
      return planAnswer{};
    }
    if (!w.cursors.empty() && probes.changes) {
      auto since = probes.changes(w.cursors.front());
      if (since) {
        if (since->changed) return planAnswer{true, std::nullopt, since->cursor};
        return planAnswer{};
      }
      if (cliclient::IsUnauthorized(since.error())) return base::Fail(since.error());
    }
    if (due) return fullWalk(probes);
    return planAnswer{};
  }
  if (!w.retry.empty()) return planAnswer{true, w.retry, ""};
  return fullWalk(probes);
}

void watchPlanner::backOff(pairWatch& w) const {
  base::Duration next = w.idle * 2;
  if (next <= base::Duration::zero()) next = tick;
  w.idle = std::min(next, maxIdle);
}

void watchPlanner::ran(const filesync::Pair& p, base::Time now, const std::string& cursor, const filesync::Result& r,
                       const std::optional<base::Error>& err, const std::string& fingerprint) {
  auto [it, fresh] = state.try_emplace(p.ID);
  pairWatch& w = it->second;
  if (fresh) w.idle = tick;
  w.pair = p;
  w.lastRun = w.lastTry = now;
  w.cursors.clear();
  if (!cursor.empty()) w.cursors.push_back(cursor);
  w.localFP = fingerprint;
  w.clean = !err && r.Errors.empty();
  w.retry = err ? std::vector<std::string>{} : r.Retry;
  if (w.clean && r.Planned > 0) {
    w.idle = tick;
  } else {
    backOff(w);
  }
}

void watchPlanner::ranTargeted(const filesync::Pair& p, base::Time now, const std::vector<std::string>& folders,
                               const filesync::Result& r, const std::optional<base::Error>& err,
                               const std::string& fingerprint) {
  auto it = state.find(p.ID);
  if (it == state.end()) return;
  pairWatch& w = it->second;
  if (!fingerprint.empty()) w.localFP = fingerprint;
  if (err || !r.Errors.empty()) {
    w.clean = false;
    for (const std::string& f : r.Retry) {
      if (std::find(w.retry.begin(), w.retry.end(), f) == w.retry.end()) w.retry.push_back(f);
    }
    w.lastTry = now;
    backOff(w);
    return;
  }
  std::erase_if(w.retry, [&](const std::string& f) { return std::find(folders.begin(), folders.end(), f) != folders.end(); });
  if (w.retry.empty() && !w.clean) {
    w.clean = true;
    w.idle = tick;
  }
}

}  // namespace tavmo::cmd
