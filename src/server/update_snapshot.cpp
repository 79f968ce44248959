#include "server/update_snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/defer.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "lib/proc/proc.h"

extern char** environ;

namespace tavmo::server {
namespace {

// What the log and the error keep of the command's output.
constexpr size_t kPreCommandOutput = 4096;

base::Status runPreCommand(const base::Context& ctx, const std::string& command, std::string_view target) {
  proc::Command cmd;
  cmd.Argv = {"/bin/sh", "-c", command};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) cmd.Env.emplace_back(*e);
  cmd.Env.push_back("TAVMO_UPDATE_TARGET=" + std::string(target));
  cmd.OutputCap = kPreCommandOutput;
  auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::minutes(30));
  base::Defer done{[c = cancel] { c(); }};
  proc::Outcome out = proc::Run(tctx, cmd);
  std::string text = maskPasswords(base::TrimSpace(out.Stdout + out.Stderr));
  if (text.size() > kPreCommandOutput) text = text.substr(0, kPreCommandOutput) + "…";
  if (out.Err || out.ExitCode != 0) {
    std::string cause = out.Err ? out.Err->message()
                        : out.Signal != 0 ? "killed by signal " + std::to_string(out.Signal)
                                          : "exit status " + std::to_string(out.ExitCode);
    return base::Fail(base::Errorf("TAVMO_UPDATE_PRE_COMMAND failed (upgrade aborted): {}: {}", cause, text));
  }
  base::DefaultLogger().Info("update: pre-upgrade command finished", {{"cmd", maskPasswords(command)}, {"out", text}});
  return base::Ok();
}

base::Status snapshotSQLite(const base::Context& ctx, const std::string& dsn, std::string_view target) {
  auto path = sqlitePathFromDSN(dsn);
  if (!path) return base::Fail(base::Errorf("cannot determine sqlite path from DSN {}", base::Quote(maskPasswords(dsn))));
  struct stat db {};
  if (::stat(path->c_str(), &db) != 0) {
    // No catalogue yet: nothing to keep, and opening it would make one.
    base::DefaultLogger().Warn("update: no database snapshot taken", {{"driver", "sqlite"}, {"hint", "no database at " + *path}});
    return base::Ok();
  }
  std::string snap = snapshotPath(*path, target, base::Now());
  auto [tctx, cancel] = base::WithTimeout(ctx, std::chrono::minutes(10));
  base::Defer done{[c = cancel] { c(); }};
  TRY(db::sqlite::SnapshotInto(tctx, dsn, snap));
  struct stat sb {};
  if (::stat(snap.c_str(), &sb) == 0) {
    ::chmod(snap.c_str(), 0600);
    base::DefaultLogger().Info("update: database snapshot taken", {{"path", snap}, {"bytes", int64_t(sb.st_size)}});
  }
  return base::Ok();
}

}  // namespace

std::optional<std::string> sqlitePathFromDSN(std::string_view dsn) {
  std::string_view s = base::TrimSpace(dsn);
  if (s.starts_with("file:")) s.remove_prefix(5);
  if (size_t q = s.find('?'); q != std::string_view::npos) s = s.substr(0, q);
  if (s.empty() || s == ":memory:") return std::nullopt;
  return base::CleanPath(s);
}

std::string snapshotPath(std::string_view path, std::string_view target, base::Time now) {
  std::string_view v = target;
  if (v.starts_with('v')) v.remove_prefix(1);
  base::Civil c = base::ToCivil(now);
  return fmt::format("{}.pre-{}-{:04}{:02}{:02}T{:02}{:02}{:02}Z", path, v, c.year, c.month, c.day, c.hour, c.minute,
                     c.second);
}

std::string maskPasswords(std::string_view text) {
  std::string out(text);
  // key=value forms: password=..., passwd=..., pwd=... up to a separator.
  for (std::string_view key : {"password=", "passwd=", "pwd="}) {
    size_t at = 0;
    for (;;) {
      std::string lower = base::ToLower(out);
      at = lower.find(key, at);
      if (at == std::string::npos) break;
      size_t from = at + key.size();
      size_t to = out.find_first_of(" \t\r\n&;'\"", from);
      if (to == std::string::npos) to = out.size();
      out.replace(from, to - from, "xxxxx");
      at = from + 5;
    }
  }
  // URL forms: scheme://user:password@host.
  for (size_t at = out.find("://"); at != std::string::npos; at = out.find("://", at + 3)) {
    size_t end = out.find_first_of("/ \t\r\n", at + 3);
    size_t atSign = out.find('@', at + 3);
    if (atSign == std::string::npos || (end != std::string::npos && atSign > end)) continue;
    size_t colon = out.find(':', at + 3);
    if (colon == std::string::npos || colon > atSign) continue;
    out.replace(colon + 1, atSign - colon - 1, "xxxxx");
  }
  return out;
}

base::Status snapshotBeforeUpgrade(const base::Context& ctx, std::string_view target, const config::Config& cfg) {
  const char* pre = std::getenv("TAVMO_UPDATE_PRE_COMMAND");
  std::string command(base::TrimSpace(pre ? pre : ""));
  if (!command.empty()) return runPreCommand(ctx, command, target);
  if (base::EqualFold(cfg.DB.Driver, "sqlite")) return snapshotSQLite(ctx, cfg.DB.DSN, target);
  base::DefaultLogger().Warn("update: no database snapshot taken",
                             {{"driver", cfg.DB.Driver},
                              {"hint", "set TAVMO_UPDATE_PRE_COMMAND to a dump command for external databases"}});
  return base::Ok();
}

}  // namespace tavmo::server
