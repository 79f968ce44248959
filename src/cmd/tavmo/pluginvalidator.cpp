#include "cmd/tavmo/pluginvalidator.h"

#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "backends/storageplugin/check.h"
#include "backends/storageplugin/manager.h"
#include "base/strings.h"
#include "cmd/tavmo/serve.h"
#include "kit/version/version.h"
#include "lib/crypto/hash.h"
#include "lib/proc/proc.h"

namespace tavmo::cmd {
namespace fs = std::filesystem;

namespace {

constexpr int64_t kJobFileLimit = 65536;
constexpr base::Duration kHeartbeatEvery = std::chrono::seconds(5);
constexpr base::Duration kResultKeep = std::chrono::hours(1);
// The plug-in's user may run this many processes and hold this many
// descriptors at once.
constexpr int64_t kPluginProcesses = 64;
constexpr int64_t kPluginFiles = 1024;

std::string errnoText(int e) { return std::strerror(e); }

bool jobID(std::string_view s) {
  if (s.size() != 32) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool runName(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && (c == '-' || c == '_'));
    if (!ok) return false;
  }
  return true;
}

std::string timeText(base::Time t) { return base::FormatRFC3339Nano(t); }

// The interfaces other than loopback that are up with an address.
std::vector<std::string> networkUp() {
  std::vector<std::string> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_LOOPBACK) != 0) continue;
    if (a->ifa_addr->sa_family != AF_INET && a->ifa_addr->sa_family != AF_INET6) continue;
    std::string name = a->ifa_name;
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  ::freeifaddrs(list);
  return out;
}

// Whether any process runs as the user now.
bool userBusy(int64_t uid) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return false;
  bool busy = false;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    struct stat st {};
    std::string proc = std::string("/proc/") + e->d_name;
    if (::stat(proc.c_str(), &st) != 0 || int64_t(st.st_uid) != uid) continue;
    // A process that ended and waits to be reaped runs nothing.
    std::string stat;
    if (auto text = pvReadSmall(proc + "/stat", 4096); text) stat = *text;
    size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && (stat[close + 2] == 'Z' || stat[close + 2] == 'X')) {
      continue;
    }
    busy = true;
    break;
  }
  ::closedir(d);
  return busy;
}

// Kills every process of the user (what a plug-in may have left outside its
// group), from a child that becomes that user.
void killUser(int64_t uid) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::syscall(SYS_setresuid, uid, uid, uid) == 0) ::kill(-1, SIGKILL);
    ::_exit(0);
  }
  if (pid > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // The killed take a moment to die; the next run (or the next start of
  // the validator) finds the user idle.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       userBusy(uid) && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// lstat of a name in a folder, without following a link.
bool statAt(const std::string& dir, const std::string& name, struct stat& st) {
  return ::fstatat(AT_FDCWD, (dir + "/" + name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The first folder on the way to path that the user (uid, gid) cannot pass
// through; empty when every one lets it.
std::string closedOnTheWay(const std::string& path, int64_t uid, int64_t gid) {
  fs::path at = fs::path(path);
  std::vector<fs::path> chain;
  for (fs::path p = at; !p.empty(); p = p.parent_path()) {
    chain.push_back(p);
    if (p == p.root_path()) break;
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    struct stat st {};
    if (::stat(it->c_str(), &st) != 0) return it->string();
    bool pass = int64_t(st.st_uid) == uid   ? (st.st_mode & S_IXUSR) != 0
                : int64_t(st.st_gid) == gid ? (st.st_mode & S_IXGRP) != 0
                                            : (st.st_mode & S_IXOTH) != 0;
    if (!pass) return it->string();
  }
  return "";
}

// The validator's state: the spool, the options, the seen ids and the busy id.
class validator {
 public:
  explicit validator(pvOptions o) : o_(std::move(o)), in_(o_.Spool + "/in"), out_(o_.Spool + "/out") {}

  base::Status serve(const base::Context& ctx);
  nlohmann::ordered_json run(const base::Context& ctx, const std::string& id);
  std::vector<std::string> waiting();
  void beat();
  void prune();

 private:
  nlohmann::ordered_json start(const std::string& id) const;

  pvOptions o_;
  std::string in_, out_;
  std::set<std::string> seen_;
  std::mutex beatMu_;
  std::mutex busyMu_;
  std::string busy_;
};

nlohmann::ordered_json validator::start(const std::string& id) const {
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  r["protocol"] = 1;
  r["id"] = id;
  r["sha256"] = "";
  r["tavmo_version"] = version::String();
  r["platform"] = storageplugin::buildPlatform();
  r["ok"] = false;
  r["started_at"] = timeText(base::Now());
  return r;
}

std::vector<std::string> validator::waiting() {
  std::vector<std::string> out;
  DIR* d = ::opendir(in_.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(".json")) continue;
    std::string id(name.substr(0, name.size() - 5));
    if (jobID(id) && !seen_.contains(id)) out.push_back(id);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void validator::beat() {
  std::lock_guard lock(beatMu_);
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  s["protocol"] = 1;
  s["tavmo_version"] = version::String();
  s["platform"] = storageplugin::buildPlatform();
  s["heartbeat_at"] = timeText(base::Now());
  {
    std::lock_guard b(busyMu_);
    if (!busy_.empty()) s["busy"] = busy_;
  }
  if (auto st = pvWriteJSON(o_.Spool + "/status.json", s); !st) {
    o_.Log.Warn("plugin-validator: the heartbeat could not be written", {{"err", st.error()}});
  }
}

void validator::prune() {
  base::Time now = base::Now();
  if (DIR* d = ::opendir(out_.c_str())) {
    std::vector<std::string> old;
    while (struct dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st {};
      if (!statAt(out_, name, st)) continue;
      base::Time mtime{std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
      if (now - mtime > kResultKeep) old.push_back(name);
    }
    ::closedir(d);
    for (const auto& name : old) {
      std::error_code ec;
      fs::remove_all(fs::path(out_) / name, ec);
    }
  }
  for (auto it = seen_.begin(); it != seen_.end();) {
    struct stat st {};
    if (!statAt(in_, *it + ".json", st) && errno == ENOENT) {
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
}

nlohmann::ordered_json validator::run(const base::Context& ctx, const std::string& id) {
  nlohmann::ordered_json r = start(id);
  auto refuse = [&r](std::string_view code, std::string message) {
    r["ok"] = false;
    r["code"] = std::string(code);
    r["message"] = std::move(message);
    r["ended_at"] = timeText(base::Now());
    return r;
  };
  const std::string jobPath = in_ + "/" + id + ".json", binPath = in_ + "/" + id + ".bin";
  struct stat js {}, bs {};
  if (!statAt(in_, id + ".json", js) || !statAt(in_, id + ".bin", bs)) {
    return refuse("job_invalid", "the job's files are not both there");
  }
  if (!S_ISREG(js.st_mode) || !S_ISREG(bs.st_mode)) return refuse("job_invalid", "a job file is not a regular file");
  if (o_.StoreUID >= 0 && (int64_t(js.st_uid) != o_.StoreUID || int64_t(bs.st_uid) != o_.StoreUID)) {
    return refuse("job_invalid", "a job file is not the store's (--store-uid)");
  }
  auto text = pvReadSmall(jobPath, kJobFileLimit);
  if (!text) return refuse("job_invalid", "the job does not read: " + text.error().message());

  std::string pinned, name;
  {
    auto j = nlohmann::json::parse(*text, nullptr, false);
    bool ok = j.is_object();
    auto field = [&](const char* k, bool (nlohmann::json::*is)() const noexcept) {
      auto it = j.find(k);
      if (it != j.end() && !it->is_null() && !((*it).*is)()) ok = false;
    };
    if (ok) {
      field("protocol", &nlohmann::json::is_number_integer);
      field("id", &nlohmann::json::is_string);
      field("sha256", &nlohmann::json::is_string);
      field("name", &nlohmann::json::is_string);
      field("version", &nlohmann::json::is_string);
      field("created_at", &nlohmann::json::is_string);
    }
    if (ok && j.contains("created_at") && j["created_at"].is_string() &&
        !base::ParseRFC3339(j["created_at"].get<std::string>())) {
      ok = false;
    }
    if (!ok || j.value("protocol", int64_t(0)) != 1 || j.value("id", std::string()) != id) {
      return refuse("job_invalid", "the job is not one this validator reads");
    }
    pinned = base::ToLower(base::TrimSpace(j.value("sha256", std::string())));
    name = j.value("name", std::string());
  }
  if (!jobID(pinned.substr(0, 32)) || pinned.size() != 64 || !jobID(pinned.substr(32))) {
    return refuse("job_invalid", "the job pins no sha256");
  }
  r["sha256"] = pinned;

  std::string tmpl = o_.WorkRoot + "/tvpv-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return refuse("validator_error", "mkdtemp " + tmpl + ": " + errnoText(errno));
  const std::string folder = tmpl;
  struct remover {
    std::string path;
    int64_t uid;
    ~remover() {
      // What the plug-in's user left running goes first, then its files.
      if (uid >= 0) killUser(uid);
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } cleanup{folder, o_.PluginUID};

  const std::string exe = folder + "/plugin";
  auto digest = pvCopyHashed(binPath, exe, o_.MaxBinary);
  if (!digest) return refuse("job_invalid", "the build could not be copied: " + digest.error().message());
  if (*digest != pinned) {
    r["sha256"] = *digest;
    return refuse("sha256_mismatch", "the build handed over is " + *digest + ", the job pins " + pinned);
  }
  const std::string sock = folder + "/run";
  if (::chmod(exe.c_str(), 0555) != 0) return refuse("validator_error", "chmod " + exe + ": " + errnoText(errno));
  if (::chmod(folder.c_str(), 0711) != 0) return refuse("validator_error", "chmod " + folder + ": " + errnoText(errno));
  if (::mkdir(sock.c_str(), 0700) != 0) return refuse("validator_error", "mkdir " + sock + ": " + errnoText(errno));
  if (o_.PluginUID >= 0 && ::lchown(sock.c_str(), uid_t(o_.PluginUID), gid_t(o_.PluginGID)) != 0) {
    return refuse("validator_error",
                  "the run's socket directory could not be handed to the plugin's user: " + errnoText(errno));
  }

  std::string runAs = runName(name) ? name : "plugin";
  auto [jctx, jcancel] = base::WithTimeout(ctx, o_.JobTimeout);
  const int64_t uid = o_.PluginUID, gid = o_.PluginGID;
  auto tune = [uid, gid](proc::Command& cmd) {
    // Nothing of this process's environment reaches the plug-in.
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    for (const auto& e : cmd.Env)
      if (e.starts_with("TAVMO_PLUGIN_")) env.push_back(e);
    cmd.Env = std::move(env);
    if (uid >= 0) {
      cmd.Uid = uid;
      cmd.Gid = gid;
      cmd.MaxProcesses = kPluginProcesses;
    }
    cmd.MaxOpenFiles = kPluginFiles;
    cmd.KillGroupAtExit = true;
  };
  storageplugin::CheckResult c =
      storageplugin::CheckBinary(jctx, exe, folder, runAs, o_.Log, tune, base::Duration::zero());
  const bool outOfTime = jctx.Done() && !ctx.Done();
  jcancel();
  if (!c.OK && c.Code == "timeout" && outOfTime) {
    c.Message = "the run took longer than the job may (--job-timeout " + base::FormatDuration(o_.JobTimeout) + ")";
  }
  nlohmann::ordered_json cj = c;
  r["ok"] = c.OK;
  for (const char* k : {"code", "message", "describe", "conformance"}) {
    if (cj.contains(k)) r[k] = cj[k];
  }
  r["ended_at"] = timeText(base::Now());
  return r;
}

base::Status validator::serve(const base::Context& ctx) {
  if (auto st = pvPrepareWorkRoot(o_.WorkRoot); !st) return base::Fail(base::Wrap(st.error(), "plugin-validator: --work-dir"));
  // The plug-in runs from a folder below the work root as its own user.
  if (std::string closed = closedOnTheWay(o_.WorkRoot, o_.PluginUID, o_.PluginGID); !closed.empty()) {
    return base::Fail(base::Errorf(
        "plugin-validator: --work-dir: the plugin's user cannot reach {} ({} is closed to it)", o_.WorkRoot, closed));
  }
  for (const std::string& d : {in_, out_}) {
    std::error_code ec;
    fs::create_directories(d, ec);
    if (!ec) fs::permissions(d, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) return base::Fail(base::Errorf("plugin-validator: {}: {}", d, ec.message()));
  }
  if (o_.StoreUID >= 0) {
    // in/ is the store's; out/ is this command's own.
    if (::lchown(in_.c_str(), uid_t(o_.StoreUID), gid_t(-1)) != 0) {
      return base::Fail(base::Errorf("plugin-validator: handing in/ to the store's user: {}", errnoText(errno)));
    }
    if (::lchown(out_.c_str(), ::geteuid(), ::getegid()) != 0) {
      return base::Fail(base::Errorf("plugin-validator: taking out/: {}", errnoText(errno)));
    }
  }
  std::vector<std::string> up = networkUp();
  o_.Log.Info("plugin-validator: ready", {{"spool", o_.Spool},
                                          {"tavmo", version::String()},
                                          {"platform", storageplugin::buildPlatform()},
                                          {"plugin_uid", o_.PluginUID},
                                          {"store_uid", o_.StoreUID},
                                          {"work_dir", o_.WorkRoot},
                                          {"network", up.empty() ? std::string("none") : base::Join(up, ",")}});
  if (!up.empty()) {
    o_.Log.Warn("plugin-validator: a network interface other than loopback is up; the validator's container should "
                "have none",
                {{"interfaces", base::Join(up, ",")}});
  }
  beat();

  // The heartbeat task and the loop's waits end with the context, or when
  // the loop is done.
  std::mutex waitMu;
  std::condition_variable waitCv;
  bool stopping = false;
  auto over = [&] { return stopping || ctx.Done(); };
  base::CancelRegistration wake = ctx.OnCancel([&] {
    std::lock_guard l(waitMu);
    waitCv.notify_all();
  });
  std::thread heart;
  if (!o_.Once) {
    heart = std::thread([&] {
      std::unique_lock l(waitMu);
      while (!waitCv.wait_for(l, kHeartbeatEvery, over)) {
        l.unlock();
        beat();
        l.lock();
      }
    });
  }
  struct ender {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& stopping;
    std::thread& heart;
    base::CancelRegistration& wake;
    ~ender() {
      {
        std::lock_guard l(mu);
        stopping = true;
      }
      cv.notify_all();
      if (heart.joinable()) heart.join();
      wake.Unregister();
    }
  } end{waitMu, waitCv, stopping, heart, wake};

  for (;;) {
    for (const std::string& id : waiting()) {
      seen_.insert(id);
      {
        std::lock_guard b(busyMu_);
        busy_ = id;
      }
      beat();
      nlohmann::ordered_json result = run(ctx, id);
      {
        std::lock_guard b(busyMu_);
        busy_.clear();
      }
      beat();
      if (auto st = pvWriteJSON(out_ + "/" + id + ".json", result); !st) {
        o_.Log.Warn("plugin-validator: the result could not be written", {{"job", id}, {"err", st.error()}});
      }
      o_.Log.Info("plugin-validator: job done",
                  {{"job", id}, {"ok", result["ok"].get<bool>()}, {"code", result.value("code", std::string())}});
      if (ctx.Done()) break;
    }
    if (ctx.Done()) break;
    prune();
    if (o_.Once) break;
    std::unique_lock l(waitMu);
    if (waitCv.wait_for(l, std::chrono::seconds(1), over)) break;
  }
  return base::Ok();
}

}  // namespace

base::Status pvPrepareWorkRoot(const std::string& root) {
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return base::Fail(base::Errorf("{}: {}", root, ec.message()));
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return base::Fail(base::Errorf("{}: {}", root, errnoText(errno)));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("{} is not a directory", root));
  // A shared folder such as /tmp is refused before its mode is touched.
  if ((st.st_mode & (S_ISVTX | S_IWOTH)) != 0) {
    return base::Fail(base::Errorf(
        "{} is a shared directory (world-writable or sticky, like /tmp); give a directory of this command's own", root));
  }
  if (st.st_uid != ::geteuid()) {
    return base::Fail(base::Errorf("{} belongs to another user; give a directory of this command's own", root));
  }
  struct statvfs vfs {};
  if (::statvfs(root.c_str(), &vfs) == 0 && (vfs.f_flag & ST_NOEXEC) != 0) {
    return base::Fail(base::Errorf("{} is on a file system mounted noexec; the plugin under test runs from it", root));
  }
  if (::chmod(root.c_str(), 0711) != 0) return base::Fail(base::Errorf("chmod {}: {}", root, errnoText(errno)));
  return base::Ok();
}

base::Result<std::string> pvCopyHashed(const std::string& src, const std::string& dst, int64_t largest) {
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return base::Fail(base::Errorf("open {}: {}", src, errnoText(errno)));
  struct closer {
    int fd;
    ~closer() {
      if (fd >= 0) ::close(fd);
    }
  } inClose{in};
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return base::Fail(base::Errorf("{} is not a regular file", src));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (out < 0) return base::Fail(base::Errorf("create {}: {}", dst, errnoText(errno)));
  crypto::Hasher h = crypto::Hasher::Sha256();
  int64_t total = 0;
  std::string failure;
  std::vector<char> buf(1 << 16);
  while (total <= largest) {
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), largest + 1 - total));
    ssize_t n = ::read(in, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = "read " + src + ": " + errnoText(errno);
      break;
    }
    if (n == 0) break;
    (void)h.Write(std::string_view(buf.data(), size_t(n)));
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = "write " + dst + ": " + errnoText(errno);
        break;
      }
      off += w;
    }
    if (!failure.empty()) break;
    total += n;
  }
  if (::close(out) != 0 && failure.empty()) failure = "close " + dst + ": " + errnoText(errno);
  if (!failure.empty()) return base::Fail(base::Error(failure));
  if (total > largest) return base::Fail(base::Errorf("larger than {} MiB", largest >> 20));
  if (total == 0) return base::Fail(base::Error("empty"));
  return base::HexEncode(h.Sum());
}

base::Result<std::string> pvReadSmall(const std::string& path, int64_t largest) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Errorf("open {}: {}", path, errnoText(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(base::Errorf("{} is not a regular file", path));
  }
  std::string out;
  char buf[16384];
  std::string failure;
  while (int64_t(out.size()) <= largest) {
    ssize_t n = ::read(fd, buf, size_t(std::min<int64_t>(sizeof buf, largest + 1 - int64_t(out.size()))));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = "read " + path + ": " + errnoText(errno);
      break;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  if (!failure.empty()) return base::Fail(base::Error(failure));
  if (int64_t(out.size()) > largest) return base::Fail(base::Errorf("larger than {} KiB", largest >> 10));
  return out;
}

base::Status pvWriteJSON(const std::string& path, const nlohmann::ordered_json& value) {
  const std::string partial = path + ".partial";
  std::string text = value.dump();
  // A partial file left behind, or a link planted in its place, goes first.
  ::unlink(partial.c_str());
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::Errorf("create {}: {}", partial, errnoText(errno)));
  std::string failure;
  for (size_t off = 0; off < text.size();) {
    ssize_t w = ::write(fd, text.data() + off, text.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      failure = "write " + partial + ": " + errnoText(errno);
      break;
    }
    off += size_t(w);
  }
  if (failure.empty() && ::fchmod(fd, 0644) != 0) failure = "chmod " + partial + ": " + errnoText(errno);
  if (::close(fd) != 0 && failure.empty()) failure = "close " + partial + ": " + errnoText(errno);
  if (failure.empty() && ::rename(partial.c_str(), path.c_str()) != 0) {
    failure = "rename " + partial + ": " + errnoText(errno);
  }
  if (!failure.empty()) {
    ::unlink(partial.c_str());
    return base::Fail(base::Error(failure));
  }
  return base::Ok();
}

base::Status pvCheckOptions(pvOptions& o) {
  auto refuse = [](std::string message) { return base::Fail(base::Error("plugin-validator: " + message)); };
  if (base::TrimSpace(o.Spool).empty()) return refuse("--spool is required");
  if (o.PluginGID < 0) o.PluginGID = o.PluginUID;
  if (o.InsecureDev) {
    return refuse("--insecure-dev works outside Linux only; here the plugin under test runs as --plugin-uid");
  }
  if (o.PluginUID < 0) return refuse("--plugin-uid is required on Linux: the user a plugin under test runs as");
  if (o.PluginUID == 0) return refuse("--plugin-uid must not be 0: a plugin under test never runs as root");
  if (o.PluginUID == int64_t(::geteuid())) {
    return refuse("--plugin-uid must not be this command's own user: the plugin under test would reach its results");
  }
  if (o.StoreUID < 0) return refuse("--store-uid is required on Linux: in/ is handed to the store's user");
  if (o.PluginUID == o.StoreUID) return refuse("--plugin-uid must not be the store's user (--store-uid)");
  if (o.PluginGID == 0) return refuse("--plugin-gid must not be 0");
  if (userBusy(o.PluginUID)) {
    return refuse("--plugin-uid " + std::to_string(o.PluginUID) +
                  " is running processes already; give a user nothing else uses");
  }
  if (base::TrimSpace(o.WorkRoot).empty()) {
    return refuse("--work-dir is required on Linux: a directory of this command's own (a tmpfs mounted exec, mode 0711)");
  }
  if (o.JobTimeout <= base::Duration::zero()) return refuse("--job-timeout must be above zero");
  // The plug-in is started by its absolute path from its own folder.
  std::error_code ec;
  o.WorkRoot = fs::absolute(std::string(base::TrimSpace(o.WorkRoot)), ec).lexically_normal().string();
  if (o.WorkRoot.size() > 1 && o.WorkRoot.ends_with('/')) o.WorkRoot.pop_back();
  o.Spool = fs::absolute(std::string(base::TrimSpace(o.Spool)), ec).lexically_normal().string();
  if (o.MaxBinary <= 0) return refuse("--max-binary-mb must be above zero");
  return base::Ok();
}

base::Status runPluginValidator(const base::Context& ctx, pvOptions o) {
  TRY(pvCheckOptions(o));
  validator v(std::move(o));
  return v.serve(ctx);
}

std::shared_ptr<CLI::App> pluginValidatorCmd(CommandRun& run) {
  auto cmd = std::make_shared<CLI::App>(
      "Run storage plugin conformance checks an app store leaves in a spool directory", "plugin-validator");
  cmd->footer(
      "Run storage plugin conformance checks an app store leaves in a spool directory.\n"
      "For the store's isolated validator container: no network, the plugin under test\n"
      "started as an unprivileged user (--plugin-uid), the spool's in/ owned by the store.");
  struct flags {
    std::string spool, work;
    int64_t pluginUID = -1, pluginGID = -1, storeUID = -1, maxMB = 512;
    std::string timeout = "3m0s";
    bool once = false, insecure = false;
    std::vector<std::string> words;
  };
  auto f = std::make_shared<flags>();
  cmd->add_option("--spool", f->spool, "the spool directory shared with the store (required)")->required();
  cmd->add_option("--work-dir", f->work,
                  "a directory of this command's own where each run gets a private one (required on Linux: a tmpfs "
                  "mounted exec, mode 0711 - never a shared directory such as /tmp)");
  cmd->add_option("--plugin-uid", f->pluginUID,
                  "the user a plugin under test runs as (required on Linux: not 0, not this command's user, not "
                  "--store-uid, used by nothing else)");
  cmd->add_option("--plugin-gid", f->pluginGID, "the group a plugin under test runs as (Linux; not 0; default: the uid)");
  cmd->add_option("--store-uid", f->storeUID, "the store's user: in/ is handed to it, and only its job files are run");
  cmd->add_option("--max-binary-mb", f->maxMB, "the largest build a job may hand over");
  cmd->add_option("--job-timeout", f->timeout, "how long one run may take, start and probes together");
  cmd->add_flag("--once", f->once, "run the jobs waiting now and exit");
  cmd->add_flag("--insecure-dev", f->insecure,
                "outside Linux only: start anyway, the plugin under test running as this command's own user "
                "(development only, no isolation)");
  cmd->add_option("args", f->words)->group("");
  cmd->callback([&run, f] {
    run.fn = [f](std::ostream&, std::ostream&) -> base::Status {
      pvOptions o;
      o.Spool = f->spool;
      o.WorkRoot = f->work;
      o.PluginUID = f->pluginUID;
      o.PluginGID = f->pluginGID;
      o.StoreUID = f->storeUID;
      o.MaxBinary = f->maxMB * 1048576;
      auto d = base::ParseDuration(f->timeout);
      if (!d) return base::Fail(base::Wrap(d.error(), "plugin-validator: --job-timeout"));
      o.JobTimeout = *d;
      o.Once = f->once;
      o.InsecureDev = f->insecure;
      o.Log = base::Logger(base::NewTextHandler(base::StderrSink(), base::Level::kInfo));
      base::Context ctx = SignalContext();
      return runPluginValidator(ctx, std::move(o));
    };
  });
  return cmd;
}

}  // namespace tavmo::cmd
