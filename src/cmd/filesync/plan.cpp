#include "cmd/filesync/plan.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

namespace tavmo::filesync {

namespace {

const RE2& copyMarkers() {
  static const RE2 re(R"((?:\s*\((?:server|local) copy(?: \d{4}-\d{2}-\d{2} \d{2}-\d{2})?\)(?: \(\d+\))?)+$)");
  return re;
}

// Depth ascending, then bytes.
bool planOrder(const std::string& a, const std::string& b) {
  int da = relDepth(a), db = relDepth(b);
  if (da != db) return da < db;
  return a < b;
}

}  // namespace

bool isDeletion(std::string_view kind) { return kind == kDeleteLocal || kind == kDeleteRemote; }

bool sameFileBySig(const Node& a, const Node& b) {
  return a.Size == b.Size && std::llabs(a.ModMillis - b.ModMillis) <= 2000;
}

std::string_view copyMarkerTail(std::string_view stem) {
  re2::StringPiece in(stem.data(), stem.size());
  re2::StringPiece m;
  if (!copyMarkers().Match(in, 0, in.size(), RE2::UNANCHORED, &m, 1)) return {};
  return std::string_view(m.data(), m.size());
}

std::string conflictName(std::string_view rel, Side side, base::Time t) {
  std::string_view base = relBase(rel);
  size_t dot = base.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? base : base.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
  std::string_view tail = copyMarkerTail(stem);
  if (!tail.empty() && tail.size() < stem.size()) stem = stem.substr(0, stem.size() - tail.size());
  if (base::IsZero(t)) return fmt::format("{} ({} copy){}", stem, side, ext);
  time_t secs = static_cast<time_t>(base::UnixSeconds(t));
  struct tm lt {};
  ::localtime_r(&secs, &lt);
  return fmt::format("{} ({} copy {:04d}-{:02d}-{:02d} {:02d}-{:02d}){}", stem, side, lt.tm_year + 1900, lt.tm_mon + 1,
                     lt.tm_mday, lt.tm_hour, lt.tm_min, ext);
}

std::vector<Action> Plan(const Snapshot& local, const Snapshot& remote, const Baseline& base, bool firstRun,
                         base::Time now) {
  std::vector<std::string> paths;
  paths.reserve(local.size() + remote.size() + base.size());
  for (const auto& [k, _] : local) paths.push_back(k);
  for (const auto& [k, _] : remote) paths.push_back(k);
  for (const auto& [k, _] : base) paths.push_back(k);
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  std::stable_sort(paths.begin(), paths.end(), planOrder);

  std::vector<Action> out;
  for (const std::string& rel : paths) {
    auto li = local.find(rel);
    auto si = remote.find(rel);
    auto bi = base.find(rel);
    const Node* L = li == local.end() ? nullptr : &li->second;
    const Node* S = si == remote.end() ? nullptr : &si->second;
    const BaselineEntry* B = bi == base.end() ? nullptr : &bi->second;
    Action a;
    a.Rel = rel;
    auto act = [&](ActionKind kind, std::string_view reason) {
      a.Kind = std::string(kind);
      a.Reason = std::string(reason);
    };
    auto fromServer = [&] {
      a.RemoteMod = S->ModMillis;
      a.RemoteSize = S->Size;
    };
    auto conflict = [&](bool mixed) {
      act(kConflict, mixed ? "one side has a folder where the other has a file" : "changed in both places");
      a.Mixed = mixed;
      a.ConflictName = conflictName(rel, kSideServer, now);
      if (!mixed) fromServer();
    };
    if (L && L->IsDir && !S) {
      if (!B || firstRun) {
        act(kMkdirRemote, "new folder");  // 1
      } else {
        act(kDeleteLocal, "folder removed on the server");  // 2
      }
    } else if (!L && S && S->IsDir) {
      if (!B || firstRun) {
        act(kMkdirLocal, "new folder on the server");  // 3
      } else {
        act(kDeleteRemote, "folder removed locally");  // 4
      }
    } else if (L && S && L->IsDir && S->IsDir) {
      // 5: nothing
    } else if (L && S && L->IsDir != S->IsDir) {
      conflict(true);  // 6
    } else if (L && S) {
      if (!B) {
        if (!sameFileBySig(*L, *S)) conflict(false);  // 7, 8
      } else {
        bool localChanged = L->Signature() != B->Local;
        bool remoteChanged = S->Signature() != B->Remote;
        if (localChanged && remoteChanged) {
          conflict(false);  // 12
        } else if (localChanged) {
          act(kUpload, "changed locally");  // 10
        } else if (remoteChanged) {
          act(kDownload, "changed on the server");  // 11
          fromServer();
        }  // 9: nothing
      }
    } else if (L) {
      if (!B) {
        act(kUpload, "new file");  // 13
      } else if (firstRun) {
        act(kUpload, "first run - nothing is deleted");  // 14
      } else if (L->Signature() == B->Local) {
        act(kDeleteLocal, "deleted on the server");  // 15
      } else {
        act(kUpload, "deleted on the server but edited here - kept");  // 16
      }
    } else if (S) {
      if (!B) {
        act(kDownload, "new file on the server");  // 17
      } else if (firstRun) {
        act(kDownload, "first run - nothing is deleted");  // 18
      } else if (S->Signature() == B->Remote) {
        act(kDeleteRemote, "deleted locally");  // 19
      } else {
        act(kDownload, "deleted here but edited on the server - kept");  // 20
      }
      if (a.Kind == kDownload) fromServer();
    }  // 21: on neither side, nothing
    if (a.Kind.empty()) continue;
    a.LocalSig = sigOf(L);
    a.RemoteSig = sigOf(S);
    out.push_back(std::move(a));
  }

  // Deletions last, deepest first, so contents go before their folders and
  // nothing goes before every creation and transfer is done.
  std::stable_sort(out.begin(), out.end(), [](const Action& a, const Action& b) {
    bool da = isDeletion(a.Kind), db = isDeletion(b.Kind);
    if (da != db) return !da;
    if (!da) return false;
    return relDepth(a.Rel) > relDepth(b.Rel);
  });
  return out;
}

}  // namespace tavmo::filesync
