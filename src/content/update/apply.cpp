#include "content/update/apply.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/defer.h"
#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "content/archivecli/streams.h"
#include "content/update/service.h"
#include "content/zipstream/zipread.h"
#include "lib/crypto/hash.h"
#include "lib/http/client.h"
#include "lib/proc/proc.h"
#include "signin/auth/token.h"

namespace tavmo::update {
namespace {

namespace fs = std::filesystem;

base::Logger applyLog() { return base::DefaultLogger(); }

std::string envValue(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? v : "";
}

std::string baseName(std::string_view name) {
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

base::Result<std::string> readMember(base::Reader& r, const std::string& name) {
  base::LimitReader limited(r, static_cast<int64_t>(kMaxReleaseBytes) + 1);
  std::string bytes = TRY(base::ReadAll(limited));
  if (bytes.size() > kMaxReleaseBytes) return base::Fail(base::Errorf("{} is larger than 256 MiB", base::Quote(name)));
  return bytes;
}

base::Result<std::string> extractTarGz(std::string_view archive, const std::string& name) {
  auto stream = archivecli::openStreamOver(std::make_unique<base::StringReader>(std::string(archive)), "gz");
  if (!stream) return base::Fail(base::Wrap(stream.error(), "archive is not gzip"));
  archivecli::tarReader tar(**stream);
  for (;;) {
    auto next = TRY(tar.Next());
    if (!next) break;
    if (next->kind() == archivecli::tarKind::regular && baseName(next->name) == name) return readMember(tar, name);
  }
  TRY((*stream)->failed());
  return base::Fail(base::Errorf("archive does not contain {}", base::Quote(name)));
}

base::Result<std::string> extractZip(std::string_view archive, const std::string& name) {
  int fd = ::memfd_create("tavmo-update-archive", MFD_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("memfd_create", "archive", errno));
  auto f = base::File::FromFD(::dup(fd), "archive");
  auto written = f->Write(archive);
  (void)f->Close();
  if (!written) {
    ::close(fd);
    return base::Fail(written.error());
  }
  auto zip = zipstream::Archive::FromFD(fd, "archive");
  if (!zip) return base::Fail(base::Wrap(zip.error(), "archive is not a zip"));
  const auto& entries = (*zip)->Entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].IsDir() || baseName(entries[i].Name) != name) continue;
    auto member = TRY((*zip)->Open(i));
    return readMember(*member, name);
  }
  return base::Fail(base::Errorf("archive does not contain {}", base::Quote(name)));
}

// Writes bytes to path, new (O_EXCL) with mode, and syncs them.
base::Status writeNew(const fs::path& path, std::string_view bytes, int mode) {
  auto f = TRY(base::File::Open(path, base::File::kWrite | base::File::kCreate | base::File::kExclusive, mode));
  auto st = f->Write(bytes);
  if (st) st = f->Sync();
  auto closed = f->Close();
  if (st && !closed) st = closed;
  return st;
}

base::Status copyFile(const fs::path& from, const fs::path& to) {
  auto bytes = TRY(base::ReadFile(from));
  std::error_code ec;
  fs::remove(to, ec);
  return writeNew(to, bytes, 0755);
}

void syncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

// One installation at a time: within the process, and across processes
// through a lock file beside the executable.
std::mutex& installMutex() {
  static std::mutex m;
  return m;
}

class installLock {
 public:
  static base::Result<std::unique_ptr<installLock>> Take(const fs::path& dir) {
    auto l = std::unique_ptr<installLock>(new installLock());
    l->guard_ = std::unique_lock(installMutex(), std::try_to_lock);
    if (!l->guard_.owns_lock()) return base::Fail("another installation of an update is running");
    fs::path file = dir / ".tavmo-update.lock";
    l->fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (l->fd_ < 0) return base::Fail(base::ErrnoError("open", file.string(), errno));
    if (::flock(l->fd_, LOCK_EX | LOCK_NB) != 0) {
      return base::Fail("another installation of an update is running (" + file.string() + " is locked)");
    }
    return l;
  }
  ~installLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the flock
  }

 private:
  installLock() = default;
  std::unique_lock<std::mutex> guard_;
  int fd_ = -1;
};

}  // namespace

base::Result<std::string> extractBinary(std::string_view archive, const Asset& asset) {
  std::string name = asset.Binary;
  if (name.empty()) name = base::EqualFold(asset.OS, "windows") ? "tavmo.exe" : "tavmo";
  if (base::ToLower(asset.URL).ends_with(".zip")) return extractZip(archive, name);
  return extractTarGz(archive, name);
}

base::Status smokeTest(const base::Context& ctx, const std::string& path, std::string_view expected) {
  auto [tctx, cancel] = base::WithTimeout(ctx, base::seconds(30));
  base::Defer done{[c = cancel] { c(); }};
  proc::Command cmd;
  cmd.Argv = {path, "--version"};
  cmd.Env = {"PATH=/usr/bin:/bin"};
  proc::Outcome out = proc::Run(tctx, cmd);
  std::string text(base::TrimSpace(out.Stdout + out.Stderr));
  if (out.Err || out.ExitCode != 0) {
    std::string cause = out.Err ? out.Err->message()
                        : out.Signal != 0 ? "killed by signal " + std::to_string(out.Signal)
                                          : "exit status " + std::to_string(out.ExitCode);
    return base::Fail(base::Errorf("new binary failed its smoke test ({}): {}", cause, text));
  }
  std::string_view want = expected;
  if (want.starts_with('v')) want.remove_prefix(1);
  if (text.find(want) == std::string::npos) {
    return base::Fail(base::Errorf("new binary reports {}, expected {} - refusing to install", base::Quote(text), expected));
  }
  return base::Ok();
}

std::string systemdUnit(const std::function<std::string(std::string_view)>& getenv, std::string_view cgroup) {
  if (getenv("INVOCATION_ID").empty()) return "";
  if (std::string unit = getenv("TAVMO_SYSTEMD_UNIT"); !unit.empty()) return unit;
  for (const std::string& line : base::Split(cgroup, "\n")) {
    size_t at = line.find(".service");
    if (at == std::string::npos || at == 0) continue;
    std::string before = line.substr(0, at);
    size_t cut = before.find_last_of("/:");
    if (cut != std::string::npos) before = before.substr(cut + 1);
    return before + ".service";
  }
  return "";
}

std::string systemdUnit() {
  auto cgroup = base::ReadFile("/proc/self/cgroup");
  return systemdUnit(envValue, cgroup ? *cgroup : "");
}

base::Result<std::string> Service::download(const base::Context& ctx, const Asset& asset) {
  TRY(RequireHTTPS("download", asset.URL));
  http::ClientOptions o = client_->options();
  o.timeout = std::chrono::minutes(15);
  http::Client client(std::move(o));
  http::ClientRequest req;
  req.url = asset.URL;
  req.headers.Set("User-Agent", "tavmo-updater/" + cfg_.CurrentVersion);
  auto res = TRY(client.Do(ctx, std::move(req)));
  if (res.status() != 200) return base::Fail(base::Errorf("download {}: HTTP {}", http::RedactURL(asset.URL), res.status()));
  if (progress_) progress_(0, res.content_length());
  base::LimitReader limited(res.body(), static_cast<int64_t>(kMaxReleaseBytes));
  std::string bytes;
  char buf[64 << 10];
  for (;;) {
    size_t n = TRY(limited.Read(buf, sizeof buf));
    if (n == 0) break;
    bytes.append(buf, n);
    if (progress_) progress_(static_cast<int64_t>(bytes.size()), res.content_length());
  }
  std::string got = crypto::Sha256Hex(bytes);
  if (!base::EqualFold(got, asset.SHA256)) {
    return base::Fail(base::Errorf("checksum mismatch for {}: manifest says {}, download is {}", http::RedactURL(asset.URL),
                                   asset.SHA256, got));
  }
  return bytes;
}

void Service::restart(const base::Context& ctx) {
  std::string unit = systemdUnit();
  if (unit.empty()) {
    applyLog().Info("new version installed - restart tavmo to activate it");
    return;
  }
  applyLog().Info("restarting via systemd", {{"unit", unit}});
  proc::Command cmd;
  cmd.Argv = {"systemctl", "restart", unit};
  cmd.Env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  proc::Outcome out = proc::Run(ctx, cmd);
  if (out.Err || out.ExitCode != 0) {
    std::string err = out.Err ? out.Err->message() : "exit status " + std::to_string(out.ExitCode);
    applyLog().Warn("systemctl restart failed - restart manually",
                    {{"unit", unit}, {"err", err}, {"out", out.Stdout + out.Stderr}});
  }
}

base::Status Service::Apply(const base::Context& ctx, const Release& target) {
  if (auth::TokenFrom(ctx) != nullptr) {
    return base::Fail("an update is installed from a signed-in session, never with an API token");
  }
  TRY(install_.Refusal());
  auto asset = target.AssetFor(BuildOS(), BuildArch());
  if (!asset) return base::Fail(base::Errorf("release {} has no build for {}/{}", target.Version, BuildOS(), BuildArch()));
  if (base::TrimSpace(asset->SHA256).empty()) {
    return base::Fail(base::Errorf("release {} asset has no sha256 - refusing to install unverified bytes", target.Version));
  }
  std::string exe = cfg_.Executable.empty() ? resolveExe() : cfg_.Executable;
  if (exe.empty()) return base::Fail(base::Wrap(base::Error("cannot find executable path"), "cannot locate running binary"));
  std::error_code ec;
  fs::path resolved = fs::canonical(exe, ec);
  if (ec) return base::Fail(base::Wrap(base::ErrnoError("resolve", exe, ec.value()), "cannot locate running binary"));
  const fs::path dir = resolved.parent_path();
  auto lock = installLock::Take(dir);
  if (!lock) return base::Fail(lock.error());

  auto record = [&](const base::Error& e) {
    recordApplyError(e.message());
    return base::Fail(e);
  };
  auto bytes = download(ctx, *asset);
  if (!bytes) return record(bytes.error());
  auto binary = extractBinary(*bytes, *asset);
  if (!binary) return record(binary.error());
  bytes->clear();

  // The staging file: a leftover of a run that died is ours to remove
  // while we hold the lock.
  const fs::path staging = dir / (".tavmo-update-" + target.Version);
  fs::remove(staging, ec);
  if (auto st = writeNew(staging, *binary, 0700); !st) {
    fs::remove(staging, ec);
    recordApplyError(st.error().message());
    return base::Fail(base::Wrap(st.error(), "cannot stage new binary in " + dir.string()));
  }
  base::Defer dropStaging{[&] {
    std::error_code e2;
    fs::remove(staging, e2);
  }};
  if (auto st = smokeTest(ctx, staging.string(), target.Version); !st) return record(st.error());
  if (preApply_) {
    if (auto st = preApply_(ctx, target); !st) {
      recordApplyError(st.error().message());
      return base::Fail(base::Wrap(st.error(), "pre-upgrade step failed, nothing was changed"));
    }
  }
  const fs::path backup = resolved.string() + ".bak-" + cfg_.CurrentVersion;
  if (auto st = copyFile(resolved, backup); !st) {
    applyLog().Warn("could not keep a backup of the current binary", {{"err", st.error()}});
  }
  if (::chmod(staging.c_str(), 0755) != 0 || ::rename(staging.c_str(), resolved.c_str()) != 0) {
    base::Error e = base::ErrnoError("rename", staging.string(), errno);
    recordApplyError(e.message());
    return base::Fail(base::Wrap(e, "cannot replace binary (restore from " + backup.string() + " if needed)"));
  }
  syncDir(dir);
  update::State copy;
  {
    std::unique_lock l(mu_);
    state_.LastApplied = target.Version;
    state_.LastAppliedAt = base::Now();
    state_.LastApplyError.clear();
    copy = state_;
  }
  saveState(copy);
  applyLog().Info("tavmo upgraded on disk",
                  {{"from", cfg_.CurrentVersion}, {"to", target.Version}, {"backup", backup.string()}});
  restart(ctx);
  return base::Ok();
}

}  // namespace tavmo::update
