#include "server/unclean_stop.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/time.h"
#include "catalogue/db/store.h"
#include "content/sync/worker.h"

namespace tavmo::server {

namespace {

std::filesystem::path markOf(const std::string& data_dir) { return std::filesystem::path(data_dir) / kRunningMark; }

// A scan of a large storage may take long; it is cut off after this.
constexpr base::Duration kScanLimit = std::chrono::hours(6);

}  // namespace

bool LastStopUnclean(const std::string& data_dir) {
  std::error_code ec;
  return std::filesystem::exists(markOf(data_dir), ec);
}

void MarkRunning(const std::string& data_dir, base::Logger log) {
  std::ofstream out(markOf(data_dir), std::ios::trunc);
  out << "pid " << ::getpid() << "\nstarted " << base::FormatRFC3339(base::Now()) << "\n";
  if (!out) log.Warn("start: the running mark could not be written; an unclean stop will go unnoticed",
                     {{"path", markOf(data_dir).string()}});
}

void MarkStopped(const std::string& data_dir, base::Logger log) {
  std::error_code ec;
  std::filesystem::remove(markOf(data_dir), ec);
  if (ec) log.Warn("shutdown: the running mark could not be removed", {{"err", ec.message()}});
}

int ScanLocalStorages(const base::Context& ctx, db::Store& store, sync::Worker& sync, base::Logger log) {
  auto storages = store.ListEnabledStorages(ctx);
  if (!storages) {
    log.Warn("start: the storages to scan after an unclean stop could not be listed", {{"err", storages.error()}});
    return 0;
  }
  int started = 0;
  for (const auto& st : *storages) {
    if (st.Driver != "local" || !sync.Known(st.ID)) continue;
    auto began = sync.StartScan(st.ID, kScanLimit);
    if (!began) {
      log.Warn("start: scan after an unclean stop not started", {{"storage", st.Name}, {"err", began.error()}});
      continue;
    }
    // false: a pass already runs, which judges the same files.
    ++started;
  }
  return started;
}

}  // namespace tavmo::server
