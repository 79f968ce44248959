#include "cmd/tavmo/sync_watch.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "base/strings.h"
#include "cmd/filesync/snapshot.h"
#include "cmd/tavmo/sync_report.h"

namespace tavmo::cmd {

namespace fs = std::filesystem;

namespace {

std::string parentOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string baseOf(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool under(const std::string& path, const std::string& root) {
  if (root == "/") return path.starts_with("/");
  return path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/';
}

// Counts root and what lies below it (never-synced folders not counted nor
// entered, links not followed) until the count passes most.
int64_t countTree(const std::string& root, int64_t most) {
  int64_t n = 1;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  if (ec) return n;
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    bool dir = it->is_directory(sec) && !it->is_symlink(sec);
    if (dir && filesync::IgnoredName(it->path().filename().string())) {
      it.disable_recursion_pending();
      continue;
    }
    if (++n > most) return n;
  }
  return n;
}

}  // namespace

watchBudget& watchBudgetSetting() {
  static watchBudget b;
  return b;
}

void applyWatchBudgetEnv(const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  std::optional<std::string> v = lookup("TAVMO_SYNC_WATCH_BUDGET");
  if (!v) return;
  std::string_view t = base::TrimSpace(*v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty() || n <= 0) return;
  watchBudgetSetting().items = n;
  watchBudgetSetting().counting = true;
}

int64_t effectiveWatchBudget() {
  int64_t budget = watchBudgetSetting().items;
  std::ifstream in("/proc/sys/fs/inotify/max_user_watches");
  int64_t kernel = 0;
  if (in >> kernel && kernel > 0 && kernel < budget) budget = kernel;
  return budget;
}

base::Result<std::unique_ptr<localWatcher>> localWatcher::New(std::string storeDir, changeFn onChange,
                                                              std::function<void()> onPairs, reportFn report) {
  std::unique_ptr<fswatch::Watcher> w = TRY(fswatch::Watcher::New());
  if (!storeDir.empty()) {
    storeDir = base::CleanPath(storeDir);
    std::error_code ec;
    fs::create_directories(storeDir, ec);
    if (!ec) {
      ::chmod(storeDir.c_str(), 0700);
      (void)w->Add(storeDir);
    }
  }
  return std::unique_ptr<localWatcher>(
      new localWatcher(std::move(w), std::move(storeDir), std::move(onChange), std::move(onPairs), std::move(report)));
}

localWatcher::localWatcher(std::unique_ptr<fswatch::Watcher> w, std::string storeDir, changeFn onChange,
                           std::function<void()> onPairs, reportFn report)
    : w_(std::move(w)),
      storeDir_(std::move(storeDir)),
      onChange_(std::move(onChange)),
      onPairs_(std::move(onPairs)),
      report_(std::move(report)) {}

void localWatcher::Sync(const std::vector<filesync::Pair>& pairs) {
  std::map<std::string, watchedPair> wanted;
  for (const filesync::Pair& p : pairs) {
    if (p.Paused) continue;
    std::string local = base::CleanPath(p.Local);
    watchedPair w{p.ID, local, ""};
    if (p.File) w = watchedPair{p.ID, parentOf(local), baseOf(local)};
    wanted[p.ID] = w;
  }
  std::vector<watchedPair> toWatch, toUnwatch;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, w] : wanted) {
      auto old = pairs_.find(id);
      if (old == pairs_.end() || !(old->second == w) || failed_.contains(id)) toWatch.push_back(w);
    }
    for (const auto& [id, old] : pairs_) {
      auto now = wanted.find(id);
      if (now == wanted.end() || !(now->second == old)) toUnwatch.push_back(old);
    }
    std::erase_if(failed_, [&](const auto& kv) { return !wanted.contains(kv.first); });
    std::erase_if(told_, [&](const auto& kv) { return !wanted.contains(kv.first); });
    pairs_ = wanted;
  }
  for (const watchedPair& w : toUnwatch) unwatchTree(w);
  for (const watchedPair& w : toWatch) {
    bool missing = false;
    base::Status st = watchTree(w, missing);
    bool hadFailed = false, wasTold = false, tell = false;
    std::string before;
    {
      std::lock_guard lock(mu_);
      auto f = failed_.find(w.id);
      hadFailed = f != failed_.end();
      if (hadFailed) before = f->second;
      wasTold = told_[w.id];
      if (st) {
        failed_.erase(w.id);
        told_.erase(w.id);
      } else {
        failed_[w.id] = st.error().message();
        tell = !missing && (!hadFailed || before != st.error().message());
        if (tell) told_[w.id] = true;
      }
    }
    if (!st) {
      if (tell && report_) report_(w.id, st.error());
      continue;
    }
    if (hadFailed) {
      if (wasTold && report_) report_(w.id, std::nullopt);
      if (onChange_) onChange_(w.id, "");
    }
  }
}

base::Status localWatcher::watchTree(const watchedPair& p, bool& missing) {
  missing = false;
  struct stat st {};
  if (::lstat(p.root.c_str(), &st) != 0) {
    missing = errno == ENOENT || errno == ENOTDIR;
    return base::Fail(base::ErrnoError("watch", p.root, errno));
  }
  if (!p.file.empty()) return w_->Add(p.root);
  if (watchBudgetSetting().counting) {
    const int64_t budget = effectiveWatchBudget();
    if (countTree(p.root, budget) > budget) {
      return base::Fail(base::Errorf("{}: more than {} items (on macOS every file costs a descriptor; "
                                     "TAVMO_SYNC_WATCH_BUDGET)",
                                     errTooLargeToWatch.message(), budget)
                            .WithSentinel(errTooLargeToWatch));
    }
  }
  return addDirs(p.root, true);
}

base::Status localWatcher::addDirs(const std::string& dir, bool isRoot) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (isRoot) return base::Fail(base::ErrnoError("watch", dir, errno));
    return base::Ok();
  }
  if (!S_ISDIR(st.st_mode)) {
    if (isRoot) return base::Fail(base::Errorf("watch {}: not a folder", dir));
    return base::Ok();
  }
  TRY(w_->Add(dir));
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return base::Ok();
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (it->is_symlink(sec) || !it->is_directory(sec)) {
      if (it->is_symlink(sec)) it.disable_recursion_pending();
      continue;
    }
    if (filesync::IgnoredName(it->path().filename().string())) {
      it.disable_recursion_pending();
      continue;
    }
    TRY(w_->Add(it->path().string()));
  }
  return base::Ok();
}

void localWatcher::unwatchTree(const watchedPair& p) {
  for (const std::string& path : w_->Paths()) {
    if (path == storeDir_) continue;
    if (path == p.root || under(path, p.root)) w_->Remove(path);
  }
}

void localWatcher::Run(const base::Context& ctx) {
  base::CancelRegistration reg = ctx.OnCancel([w = w_.get()] { w->Wake(); });
  while (!ctx.Done()) {
    fswatch::Event ev;
    base::Error err("");
    fswatch::Got got = w_->Next(ev, err, std::chrono::seconds(-1));
    if (got == fswatch::Got::Closed) break;
    if (got == fswatch::Got::Event) {
      handle(ev);
    } else if (got == fswatch::Got::Error && base::Is(err, fswatch::kErrOverflow)) {
      std::vector<std::string> ids;
      {
        std::lock_guard lock(mu_);
        for (const auto& [id, w] : pairs_) ids.push_back(id);
      }
      for (const std::string& id : ids) {
        if (onChange_) onChange_(id, "");
      }
    }
  }
  reg.Unregister();
  w_->Close();
}

void localWatcher::handle(const fswatch::Event& ev) {
  const std::string path = base::CleanPath(ev.Path);
  const std::string parent = parentOf(path), name = baseOf(path);
  if (!storeDir_.empty() && parent == storeDir_) {
    if (name == "pairs.json" && onPairs_) onPairs_();
    return;
  }
  if (filesync::IgnoredName(name)) return;
  std::vector<watchedPair> hit;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, w] : pairs_) {
      if (!w.file.empty()) {
        if (parent == w.root && name == w.file) hit.push_back(w);
      } else if (path == w.root || under(path, w.root)) {
        hit.push_back(w);
      }
    }
  }
  for (const watchedPair& w : hit) {
    if (!w.file.empty() || path == w.root) {
      if (onChange_) onChange_(w.id, "");
      continue;
    }
    std::string rel = w.root == "/" ? path.substr(1) : path.substr(w.root.size() + 1);
    bool ignored = false;
    for (const std::string& seg : base::Split(rel, "/")) ignored = ignored || filesync::IgnoredName(seg);
    if (ignored || rel.empty()) continue;
    if (onChange_) onChange_(w.id, parentOf(rel) == "/" ? "" : parentOf(rel));
    struct stat st {};
    if (ev.Has(fswatch::Create) && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      (void)addDirs(path, true);
      if (onChange_) onChange_(w.id, rel);
    }
  }
}

}  // namespace tavmo::cmd
