#include "cmd/tavmo/thumb.h"
#include "catalogue/db/store.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "cmd/tavmo/serve.h"
#include "server/server.h"

namespace tavmo::cmd {

base::Status runThumbBackfill(const std::string& config_path, const ThumbBackfillFlags& flags, std::ostream& out) {
  // The search index belongs to the running server; this process leaves it
  // closed unless told otherwise.
  if (std::getenv("TAVMO_SEARCH_ENABLED") == nullptr) ::setenv("TAVMO_SEARCH_ENABLED", "false", 1);
  auto cfg = TRY(loadConfig(config_path));
  setupLogger(cfg);
  // This process serves nothing: its listener takes a free loopback port,
  // so it runs beside a server that holds the configured one.
  cfg.Listen = "127.0.0.1:0";
  base::Context root = SignalContext();
  auto srv = TRY(server::New(root, std::move(cfg)));
  server::BackfillOptions o;
  if (!flags.Storage.empty()) {
    int64_t id = 0;
    const std::string& s = flags.Storage;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), id);
    auto found = ec == std::errc() && end == s.data() + s.size() ? srv->Store()->GetStorage(root, id)
                                                                   : srv->Store()->GetStorageByName(root, s);
    if (!found) return base::Fail(base::Wrapf(found.error(), "--storage {}", s));
    o.StorageIDs = {found->ID};
  }
  o.Limit = flags.Limit;
  o.RetryFailed = flags.RetryFailed;
  o.RetrySkipped = flags.RetrySkipped;
  o.Stale = flags.Stale;
  o.All = flags.Rebuild;
  o.Path = flags.Path;
  o.Concurrency = flags.Concurrency;
  o.ProgressEvery = flags.ProgressEvery;
  std::mutex mu;
  o.OnProgress = [&](const server::BackfillStats& s) {
    std::string line = fmt::format("thumb backfill: processed={} ok={} failed={} skipped={}\n", s.Processed, s.OK,
                                   s.Failed, s.Skipped);
    std::lock_guard lock(mu);
    out << line << std::flush;
  };
  auto [stats, st] = srv->BackfillThumbs(root, o);
  out << fmt::format("{{processed: {}, ok: {}, failed: {}, skipped: {}}}\n", stats.Processed, stats.OK, stats.Failed,
                     stats.Skipped)
      << std::flush;
  return st;
}

}  // namespace tavmo::cmd
