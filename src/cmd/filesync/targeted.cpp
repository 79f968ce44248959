// Targeted passes: when live sync knows which folders changed, only those
// folders' direct children are listed on both sides and planned against
// their baseline rows. Where a folder among them is made, deleted or meets
// a file, the pass widens to that folder's subtree; where the pass cannot
// see enough (no baseline, a single-file pair, no local folder), the full
// pass runs instead. The lock, the ledger with its checkpoints, the apply
// step and the finish are the full pass's own.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/defer.h"
#include "base/errno.h"
#include "base/strings.h"
#include "cmd/filesync/errors.h"
#include "cmd/filesync/fs_impl.h"
#include "cmd/filesync/names.h"
#include "cmd/filesync/pass_impl.h"

namespace tavmo::filesync {

Baseline rowsIn(const Baseline& base, std::string_view folder) {
  Baseline out;
  for (const auto& [rel, row] : base) {
    if (relDir(rel) == folder) out.emplace(rel, row);
  }
  return out;
}

bool syncable(std::string_view rel) {
  if (rel.empty()) return true;
  for (const std::string& seg : base::Split(rel, "/")) {
    if (seg == ".." || skipName(seg)) return false;
  }
  return true;
}

std::vector<std::string> cleanDirs(const std::vector<std::string>& folders) {
  std::vector<std::string> out;
  for (const std::string& f : folders) {
    std::string p = base::CleanPath("/" + base::ReplaceAll(f, "\\", "/"));
    std::string rel(base::Trim(p, "/"));
    if (rel == ".") rel.clear();
    if (!syncable(rel) || std::find(out.begin(), out.end(), rel) != out.end()) continue;
    out.push_back(std::move(rel));
  }
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    int da = a.empty() ? -1 : relDepth(a), db = b.empty() ? -1 : relDepth(b);
    return da != db ? da < db : a < b;
  });
  return out;
}

bool isMissingDir(const base::Error& err) {
  const base::Errno* e = base::As<base::Errno>(err);
  if (e != nullptr && (e->Code == ENOENT || e->Code == ENOTDIR)) return true;
  return base::ToLower(err.message()).find("not a directory") != std::string::npos;
}

namespace {

// Whether rel lies in (or is) a folder of covered.
bool coveredBy(const std::vector<std::string>& covered, const std::string& rel) {
  for (const std::string& c : covered) {
    if (c.empty() || c == rel || rel.starts_with(c + "/")) return true;
  }
  return false;
}

bool widens(const std::vector<Action>& actions) {
  return std::any_of(actions.begin(), actions.end(), [](const Action& a) {
    return a.Kind == kMkdirLocal || a.Kind == kMkdirRemote || a.LocalSig == "dir" || a.RemoteSig == "dir";
  });
}

// Every key and Rel of s below folder.
Snapshot under(const std::string& folder, Snapshot s) {
  if (folder.empty()) return s;
  Snapshot out;
  for (auto& [rel, n] : s) {
    n.Rel = folder + "/" + rel;
    out.emplace(n.Rel, std::move(n));
  }
  return out;
}

}  // namespace

std::pair<filesync::Result, base::Status> Engine::RunDirs(const base::Context& ctx,
                                                          const std::vector<std::string>& folders) {
  auto release = holdLock();
  if (!release) return {filesync::Result{}, base::Fail(release.error())};
  base::Defer unlock([&] { (*release)(); });
  if (Pair.File) return runFile(ctx);
  auto loaded = Store->LoadBaseline(Pair.ID);
  if (!loaded) return {filesync::Result{}, base::Fail(loaded.error())};
  struct stat st {};
  bool localDir = ::lstat(Pair.Local.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  if (!loaded->Found || folders.empty() || !localDir) return runFull(ctx);

  auto [pctx, cancel] = newPass(ctx);
  base::Defer stop([&] { cancel(); });
  const base::Time start = now();
  filesync::Result res;
  loadNames();
  ledger l = newLedger(*this, loaded->Rows);

  std::vector<std::string> covered;
  for (const std::string& folder : cleanDirs(folders)) {
    if (coveredBy(covered, folder)) continue;
    auto passed = passFolder(pctx, l, folder, res);
    if (!passed) {
      res.Errors.push_back(fmt::format("folder {}: {}", base::Quote(folder), passed.error().message()));
      res.Retry.push_back(folder);
      if (stopOn(passed.error())) break;
      continue;
    }
    if (*passed) covered.push_back(**passed);
    if (pctx.Done()) break;
  }
  if (auto f = finish(pctx, l, res); !f) return {res, base::Fail(f.error())};
  res.Duration = now() - start;
  if (auto h = halted()) return {res, base::Fail(*h)};
  return {res, base::Ok()};
}

base::Result<std::optional<std::string>> Engine::passFolder(const base::Context& ctx, ledger& l,
                                                            const std::string& folder, filesync::Result& res) {
  const localname::Rules rules = names ? names->rules : nameRules();
  std::string cur = folder;
  bool fitted = false;
  for (;;) {
    // A folder whose spelling here cannot be trusted, or that lies in
    // fitted names, is passed from the first plainly spelled parent, and
    // with its whole subtree: a flat look at the parent would not reach
    // the change that was asked for.
    while (!cur.empty() && (!localSpelled(Pair.Local, cur, rules) || (names && names->covers(cur)))) {
      cur = std::string(relDir(cur));
      fitted = true;
    }
    std::optional<base::Error> localErr, remoteErr;
    Snapshot local, remote;
    if (auto ls = ListLocalDir(Pair.Local, cur); ls) {
      local = std::move(*ls);
      if (auto rs = ListRemoteDir(ctx, *API, Pair.Remote, cur); rs) {
        remote = std::move(*rs);
      } else if (base::Is(rs.error(), ErrRemoteFolderNotFound)) {
        remoteErr = rs.error();
      } else {
        return base::Fail(rs.error());
      }
    } else if (isMissingDir(ls.error())) {
      localErr = ls.error();
    } else {
      return base::Fail(ls.error());
    }
    if (localErr || remoteErr) {
      if (cur.empty()) {
        std::string why = localErr ? localErr->message() : "";
        if (remoteErr) why += (why.empty() ? "" : " ") + remoteErr->message();
        return base::Fail(base::Errorf("the pair's root cannot be listed: {}", why));
      }
      cur = std::string(relDir(cur));
      continue;
    }

    if (fitted) {
      TRY(passSubtree(ctx, l, cur, res));
      return std::optional<std::string>(cur);
    }
    MappedNames mapped = mapNames(local, remote, l.flatRows(cur), false);
    std::vector<Action> actions = Plan(mapped.local, mapped.remote, mapped.base, false, now());
    if (widens(actions)) {
      TRY(passSubtree(ctx, l, cur, res));
      return std::optional<std::string>(cur);
    }
    std::vector<NameReport> refused;
    actions = serverRefused(std::move(actions), refused);
    res.Names.insert(res.Names.end(), mapped.reports.begin(), mapped.reports.end());
    res.Names.insert(res.Names.end(), refused.begin(), refused.end());
    HeldPlan held = TRY(holdPass(std::move(actions), mapped.base, mapped.local, mapped.remote, false, false, res));
    // The folder itself was just listed on the server: uploads into it do
    // not make it again.
    if (!cur.empty()) mapped.remote.emplace(cur, Node{cur, true, 0, 0});
    applyPlan(ctx, l, held.actions, mapped.local, mapped.remote, mapped.base, res, nullptr, held.holding);
    return std::optional<std::string>();
  }
}

base::Status Engine::passSubtree(const base::Context& ctx, ledger& l, const std::string& folder,
                                 filesync::Result& res) {
  std::string localDir = folder.empty() ? Pair.Local : TRY(localPathOf(Pair.Local, folder));
  LocalWalk walked = TRY(WalkLocal(localDir));
  for (const std::string& s : walked.Skipped) res.Skipped.push_back(folder.empty() ? s : folder + "/" + s);
  Snapshot remote = TRY(WalkRemote(ctx, *API, remotePath(folder)));
  Snapshot local = under(folder, std::move(walked.Nodes));
  remote = under(folder, std::move(remote));
  Baseline rows;
  if (folder.empty()) {
    rows = l.rows;
  } else {
    const std::string prefix = folder + "/";
    for (auto it = l.rows.lower_bound(prefix); it != l.rows.end() && it->first.starts_with(prefix); ++it) {
      rows.insert(*it);
    }
  }
  MappedNames mapped = mapNames(local, remote, rows, false);
  res.Names.insert(res.Names.end(), mapped.reports.begin(), mapped.reports.end());
  std::vector<Action> actions = Plan(mapped.local, mapped.remote, mapped.base, false, now());
  actions = serverRefused(std::move(actions), res.Names);
  HeldPlan held = TRY(holdPass(std::move(actions), mapped.base, mapped.local, mapped.remote, false, false, res));
  applyPlan(ctx, l, held.actions, mapped.local, mapped.remote, mapped.base, res, nullptr, held.holding);
  return base::Ok();
}

std::pair<bool, base::Status> Engine::LocalDirChanged(std::string_view folder) const {
  if (Pair.File) return {true, base::Ok()};
  auto loaded = Store->LoadBaseline(Pair.ID);
  if (!loaded) return {true, base::Fail(loaded.error())};
  if (!loaded->Found) return {true, base::Ok()};
  std::vector<std::string> clean = cleanDirs({std::string(folder)});
  if (clean.empty()) return {true, base::Ok()};
  auto listed = ListLocalDir(Pair.Local, clean[0]);
  if (!listed) return {true, base::Ok()};
  Baseline rows = rowsIn(loaded->Rows, clean[0]);
  if (rows.size() != listed->size()) return {true, base::Ok()};
  for (const auto& [rel, n] : *listed) {
    auto it = rows.find(rel);
    if (it == rows.end() || it->second.IsDir != n.IsDir) return {true, base::Ok()};
    if (!n.IsDir && it->second.Local != n.Signature()) return {true, base::Ok()};
  }
  return {false, base::Ok()};
}

}  // namespace tavmo::filesync
