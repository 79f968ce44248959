#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "base/defer.h"
#include "base/log.h"
#include "base/strings.h"
#include "content/antivirus/antivirus.h"
#include "content/enginebin/enginebin.h"
#include "lib/proc/proc.h"

namespace tavmo::antivirus {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A byte count seeded as whole MB rounded up; anything but a positive
// integer is not seeded.
std::optional<int64_t> bytesAsMB(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 0) return std::nullopt;
  return (v + (1 << 20) - 1) >> 20;
}

Specs makeSpecs() {
  Specs s;
  s.Enabled = dbsetting::BoolSpec("antivirus.enabled", "TAVMO_CLAMAV", true);
  s.Mode.Key = "antivirus.mode";
  s.Mode.EnvVar = "TAVMO_CLAMAV_MODE";
  s.Mode.Default = "binary";
  s.Mode.Normalize = [](std::string_view v) { return base::ToLower(base::TrimSpace(v)); };
  s.Mode.Check = dbsetting::OneOf({"binary", "daemon"});
  s.Addr.Key = "antivirus.clamd_addr";
  s.Addr.EnvVar = "TAVMO_CLAMAV_ADDR";
  s.Addr.Check = [](std::string_view v) -> base::Status {
    if (base::TrimSpace(v).empty()) return base::Ok();
    auto a = ParseAddr(v);
    if (!a) return base::Fail(a.error());
    return base::Ok();
  };
  s.SaveWindowMinutes = dbsetting::Bounded("antivirus.save_scan_window_minutes", "TAVMO_CLAMAV_SAVE_WINDOW_MINUTES",
                                           30, 2, 60, "minutes");
  s.MaxScanMB = dbsetting::Bounded("antivirus.max_scan_mb", "TAVMO_CLAMAV_MAX", 100, 1, 10240, "MB");
  s.MaxScanMB.SeedParse = bytesAsMB;
  return s;
}

// A stored value that reads and is not blank.
bool hasRow(const base::Context& ctx, dbsetting::Getter* g, std::string_view key) {
  if (!g) return false;
  auto v = g->GetSetting(ctx, key);
  return v && !base::TrimSpace(*v).empty();
}

bool resolveEnabled(const base::Context& ctx, dbsetting::Getter* g) {
  const auto& s = SettingSpecs();
  if (hasRow(ctx, g, s.Enabled.Key)) return s.Enabled.Resolve(ctx, g);
  if (auto [on, ok] = dbsetting::ParseBool(env("TAVMO_CLAMAV")); ok) return on;
  return true;
}

std::string resolveMode(const base::Context& ctx, dbsetting::Getter* g) {
  const auto& s = SettingSpecs();
  if (hasRow(ctx, g, s.Mode.Key)) {
    auto [v, err] = s.Mode.ResolveStrict(ctx, g);
    return err ? "binary" : v;
  }
  std::string m = base::ToLower(base::TrimSpace(env("TAVMO_CLAMAV_MODE")));
  if (m == "binary" || m == "daemon") return m;
  if (base::TrimSpace(env("TAVMO_CLAMAV_ADDR")).empty() && !hasRow(ctx, g, s.Addr.Key)) return "binary";
  return "daemon";
}

std::pair<std::string, std::optional<base::Error>> resolveAddr(const base::Context& ctx, dbsetting::Getter* g) {
  const auto& s = SettingSpecs();
  if (hasRow(ctx, g, s.Addr.Key)) return s.Addr.ResolveStrict(ctx, g);
  std::string raw = env("TAVMO_CLAMAV_ADDR");
  if (raw.empty()) return {"", std::nullopt};
  if (auto a = ParseAddr(raw); !a) return {raw, a.error()};
  return {std::string(base::TrimSpace(raw)), std::nullopt};
}

struct bootRecord {
  std::shared_mutex mu;
  Resolution res;
  bool recorded = false;
};
bootRecord& boot() {
  static bootRecord* b = new bootRecord();
  return *b;
}

std::string baseName(const std::string& p) { return std::filesystem::path(p).filename().string(); }

std::string firstLine(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (auto nl = t.find('\n'); nl != std::string_view::npos) t = t.substr(0, nl);
  return std::string(t);
}

// The spool keeps this much of its file system free.
constexpr int64_t kSpoolReserve = int64_t(64) << 20;

base::Status roomIn(const std::string& dir, int64_t more) {
  struct statvfs v {};
  if (::statvfs(dir.c_str(), &v) != 0) return base::Ok();  // unknown: the writes will tell
  int64_t free = static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
  if (free - more < kSpoolReserve)
    return base::Fail(base::Error(fmt::format("not enough free space in {} ({} bytes free)", dir, free)));
  return base::Ok();
}

}  // namespace

const Specs& SettingSpecs() {
  static const Specs* s = new Specs(makeSpecs());
  return *s;
}

bool Resolution::Available() const {
  if (!Enabled || Err) return false;
  return Mode == "daemon" ? !Address.empty() : !Bin.empty();
}

void SeedSettings(const base::Context& ctx, dbsetting::Store* store) {
  const auto& s = SettingSpecs();
  dbsetting::SeedAll(ctx, store, {&s.Enabled, &s.Mode, &s.Addr, &s.SaveWindowMinutes, &s.MaxScanMB});
  if (env("TAVMO_CLAMAV_MODE").empty() && !env("TAVMO_CLAMAV_ADDR").empty()) {
    if (auto st = s.Mode.SeedValueFrom(ctx, store, "daemon", "derived"); !st)
      base::DefaultLogger().Warn("antivirus: seeding the daemon mode failed", {{"err", st.error().message()}});
  }
}

Resolution Resolve(const base::Context& ctx, dbsetting::Getter* settings) {
  Resolution r;
  r.Enabled = resolveEnabled(ctx, settings);
  if (!r.Enabled) return r;
  r.Mode = resolveMode(ctx, settings);
  if (r.Mode == "daemon") {
    auto [addr, err] = resolveAddr(ctx, settings);
    r.Addr = addr;
    if (err) {
      r.Err = *err;
      return r;
    }
    if (r.Addr.empty()) {
      r.Err = base::Error(kErrNoAddress);
      return r;
    }
    auto at = ParseAddr(r.Addr);
    if (!at) {
      r.Err = at.error();
      return r;
    }
    r.Network = at->Network;
    r.Address = at->Address;
    return r;
  }
  r.Bin = ResolveBin();
  return r;
}

Configured ConfiguredOf(const base::Context& ctx, dbsetting::Getter* settings) {
  Configured c;
  c.Enabled = resolveEnabled(ctx, settings);
  c.Mode = resolveMode(ctx, settings);
  c.Addr = resolveAddr(ctx, settings).first;
  return c;
}

std::string ResolveBin() {
  if (const char* given = std::getenv("TAVMO_CLAMAV_BIN"); given && *given) {
    std::string name = given;
    if (name.find('/') == std::string::npos) return enginebin::OnPath(name);
    struct stat st {};
    if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(name.c_str(), X_OK) == 0) return name;
    return "";
  }
  for (const char* name : {"clamdscan", "clamscan"}) {
    if (auto p = enginebin::OnPath(name); !p.empty()) return p;
  }
  return "";
}

void SetBoot(const Resolution& r) {
  auto& b = boot();
  std::unique_lock lock(b.mu);
  b.res = r;
  b.recorded = true;
}

std::pair<Resolution, bool> Boot() {
  auto& b = boot();
  std::shared_lock lock(b.mu);
  return {b.res, b.recorded};
}

bool RestartPending(const Resolution& current) {
  auto [was, recorded] = Boot();
  if (!recorded) return false;
  if (was.Enabled != current.Enabled) return true;
  if (!was.Enabled) return false;
  return was.Mode != current.Mode || was.Addr != current.Addr || was.Bin != current.Bin;
}

base::Result<Verdict> Scanner::Scan(const base::Context& ctx, base::Reader& src) const {
  if (!res_.Available()) return base::Fail(res_.Err ? *res_.Err : base::Error(kErrNoScanner));
  if (res_.Mode == "daemon") return clamdScan(ctx, DialAddr{res_.Network, res_.Address}, timeout_, src);
  return scanExec(ctx, src);
}

std::string Scanner::spoolDir() const {
  if (!spool_.empty()) return spool_;
  return std::filesystem::temp_directory_path().string();
}

base::Result<Verdict> Scanner::scanExec(const base::Context& ctx, base::Reader& src) const {
  std::string dir = spoolDir();
  if (auto st = roomIn(dir, 0); !st) return base::Fail(base::Wrap(st.error(), "antivirus: temp file"));
  std::string path = (std::filesystem::path(dir) / "tavmo-av-XXXXXX").string();
  int fd = ::mkstemp(path.data());
  if (fd < 0) return base::Fail(base::Error(fmt::format("antivirus: temp file: {}", std::strerror(errno))));
  base::Defer removeSpool([&] {
    if (fd >= 0) ::close(fd);
    ::unlink(path.c_str());
  });
  ::fchmod(fd, 0600);
  std::string buf(1 << 16, '\0');
  int64_t written = 0, checked = 0;
  for (;;) {
    auto n = src.Read(buf.data(), buf.size());
    if (!n) return base::Fail(base::Wrap(n.error(), "antivirus: spool"));
    if (*n == 0) break;
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Error(fmt::format("antivirus: spool: {}", std::strerror(errno))));
      }
      off += static_cast<size_t>(w);
    }
    written += static_cast<int64_t>(*n);
    // Leave the spool's file system its reserve while a large file comes in.
    if (written - checked >= (int64_t(8) << 20)) {
      checked = written;
      if (auto st = roomIn(dir, 0); !st) return base::Fail(base::Wrap(st.error(), "antivirus: spool"));
    }
  }
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0)
    return base::Fail(base::Error(fmt::format("antivirus: spool close: {}", std::strerror(errno))));

  std::string name = baseName(res_.Bin);
  proc::Command cmd;
  cmd.Argv = {res_.Bin, "--no-summary"};
  if (name.starts_with("clamdscan")) cmd.Argv.push_back("--fdpass");
  cmd.Argv.push_back(path);
  cmd.Env = enginebin::ChildEnv();
  auto [run_ctx, cancel] = base::WithTimeout(ctx, timeout_);
  base::Defer release([&] { cancel(); });
  proc::Outcome out = proc::Run(run_ctx, cmd);
  std::string output = out.Stdout + out.Stderr;
  if (!out.Err && out.ExitCode == 0) return Verdict{};
  if (!out.Err && out.ExitCode == 1) return Verdict{true, parseSignature(output)};
  if (run_ctx.Done() && !ctx.Done())
    return base::Fail(base::Error(fmt::format("antivirus: scan timed out after {}", base::FormatDuration(timeout_))));
  std::string why = out.Err ? out.Err->message()
                    : out.Signal ? fmt::format("signal: {}", ::strsignal(out.Signal))
                                 : fmt::format("exit status {}", out.ExitCode);
  return base::Fail(base::Error(fmt::format("antivirus: {} failed: {}: {}", name, why, firstLine(output))));
}

base::Status Scanner::Health(const base::Context& ctx) const {
  if (res_.Err) return base::Fail(*res_.Err);
  if (res_.Enabled && res_.Mode == "daemon") {
    if (res_.Address.empty()) return base::Fail(kErrNoAddress);
    return clamdPing(ctx, DialAddr{res_.Network, res_.Address}, std::chrono::seconds(3));
  }
  if (res_.Enabled && res_.Mode == "binary" && !res_.Bin.empty()) {
    struct stat st {};
    if (::stat(res_.Bin.c_str(), &st) == 0) return base::Ok();
    return base::Fail(
        base::Error(fmt::format("antivirus: {} is no longer executable: {}", res_.Bin, std::strerror(errno))));
  }
  return base::Fail(kErrNoScanner);
}

base::Result<std::string> Scanner::Version(const base::Context& ctx) const {
  if (!res_.Available()) return base::Fail(kErrNoScanner);
  if (res_.Mode == "daemon") return clamdVersion(ctx, DialAddr{res_.Network, res_.Address}, std::chrono::seconds(3));
  return BinName();
}

std::string Scanner::BinName() const {
  if (!res_.Available()) return "";
  if (res_.Mode == "daemon") return "clamd";
  std::string name = baseName(res_.Bin);
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

}  // namespace tavmo::antivirus
