// The antivirus at start: its settings seeded and resolved once (the boot
// record the administration compares with), and, when a scanner is there
// and the job queue runs, the scan job on the main job pool with its three
// entry points: written files, saves after the save window, and files the
// catalogue sync finds.
#include <filesystem>

#include "backends/queue/worker.h"
#include "catalogue/db/store.h"
#include "content/antivirus/antivirus.h"
#include "content/antivirus/scan_job.h"
#include "content/antivirus/watch.h"
#include "content/enginebin/enginebin.h"
#include "content/notify/notices.h"
#include "content/sync/worker.h"
#include "edge/dbsetting/dbsetting.h"
#include "server/server.h"
#include "server/storage_cache.h"

namespace tavmo::server {

namespace {

constexpr int64_t kMiB = int64_t(1) << 20;
constexpr auto kScanLimit = std::chrono::seconds(60);

base::Logger Log() { return base::DefaultLogger(); }

}  // namespace

AntivirusHooks Server::startAntivirus(const base::Context& root, const config::Config& cfg) {
  auto settings = std::make_shared<dbsetting::StoreOf<db::Store>>(store_);
  antivirus::SeedSettings(root, settings.get());
  antivirus::Resolution res = antivirus::Resolve(root, settings.get());
  antivirus::SetBoot(res);
  if (!res.Enabled) {
    Log().Info("antivirus: off (antivirus.enabled)");
    return {};
  }
  if (!res.Available()) {
    Log().Warn("antivirus: no scanner; files are not scanned",
               {{"mode", res.Mode}, {"reason", res.Err ? res.Err->message() : base::Error(antivirus::kErrNoScanner).message()}});
    return {};
  }
  if (!queue_ || !qpool_) {
    Log().Warn("antivirus: the job queue is off; files are not scanned", {{"mode", res.Mode}});
    return {};
  }
  auto scanner = std::make_shared<antivirus::Scanner>(res, kScanLimit);
  std::filesystem::path spool = std::filesystem::path(cfg.DataDir) / "tmp";
  std::error_code ec;
  std::filesystem::create_directories(spool, ec);
  scanner->SetSpoolDir(spool.string());
  // clamdscan without its daemon scans nothing; clamscan, when installed,
  // scans meanwhile.
  std::shared_ptr<antivirus::Scanner> fallback;
  if (res.Mode == "binary" && std::filesystem::path(res.Bin).filename().string().starts_with("clamdscan")) {
    if (std::string clamscan = enginebin::OnPath("clamscan"); !clamscan.empty() && clamscan != res.Bin) {
      antivirus::Resolution alt = res;
      alt.Bin = clamscan;
      fallback = std::make_shared<antivirus::Scanner>(alt, kScanLimit);
      fallback->SetSpoolDir(spool.string());
    }
  }
  avWatch_ = std::make_shared<antivirus::Watch>(scanner, fallback);
  const auto& specs = antivirus::SettingSpecs();
  int64_t maxBytes = specs.MaxScanMB.Resolve(root, settings.get()) * kMiB;
  av_ = std::make_shared<antivirus::AntivirusScanner>(
      std::make_shared<antivirus::AVNodeStoreOf<db::Store>>(store_),
      [storages = storages_](int64_t id) { return storages->Resolve(id); }, bodies_, avWatch_, notify_, index_,
      maxBytes, [settings, &specs] { return specs.MaxScanMB.Resolve(base::Background(), settings.get()) * kMiB; });
  av_->SetQueue(queue_);
  std::weak_ptr<antivirus::Watch> watch = avWatch_;
  std::weak_ptr<antivirus::AntivirusScanner> job = av_;
  av_->OnWaiting([watch](int64_t n) {
    if (auto w = watch.lock()) w->AddWaiting(n);
  });
  // Once per outage: the administrators are told, and the files left
  // waiting by an earlier run are counted.
  avWatch_->OnOutage([watch, job, notify = notify_](const std::string& reason) {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(30));
    if (notify) {
      if (auto sent = notify->Send(ctx, notify::AntivirusUnavailable(reason)); !sent)
        Log().Warn("antivirus: the outage notice was not sent", {{"err", sent.error()}});
    }
    auto w = watch.lock();
    auto j = job.lock();
    if (w && j) {
      // Files marked waiting while the count ran are added as they are
      // marked; the count must not set them back.
      if (auto n = j->CountWaiting(ctx)) w->CountedWaiting(*n);
    }
    cancel();
  });
  // A scanner answers (again): what waited is scanned, after newer files.
  avWatch_->OnBack([watch, job] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::minutes(5));
    auto w = watch.lock();
    auto j = job.lock();
    if (w && j) {
      auto n = j->ReleaseWaiting(ctx);
      if (!n) {
        Log().Warn("antivirus: the files that waited for a scanner were not queued", {{"err", n.error()}});
      } else {
        w->SetWaiting(0);
        if (*n > 0) Log().Info("antivirus: scanning the files that waited for a scanner", {{"files", *n}});
      }
    }
    cancel();
  });
  qpool_->Register(std::string(antivirus::kJobType),
                   [av = av_](const base::Context& ctx, const queue::Op& op) { return av->Handle(ctx, op); });
  Log().Info("antivirus: scanning written files",
             {{"mode", res.Mode}, {"scanner", res.Mode == "daemon" ? res.Addr : res.Bin}, {"max_scan_mb", maxBytes / kMiB}});
  AntivirusHooks hooks;
  hooks.Scan = [av = av_, q = queue_](const base::Context& ctx, const model::Node& node) {
    av->enqueue(ctx, q.get(), &node, 0);
  };
  hooks.AfterSave = [av = av_, q = queue_, settings, &specs](const base::Context& ctx, const model::Node& node) {
    auto window = std::chrono::minutes(specs.SaveWindowMinutes.Resolve(ctx, settings.get()));
    av->EnqueueAfterSave(ctx, q.get(), &node, window);
  };
  if (sync_) {
    sync_->AttachAntivirus([av = av_, q = queue_](const base::Context& ctx, const model::Node& node) {
      av->enqueue(ctx, q.get(), &node, -1);
    });
  }
  return hooks;
}

}  // namespace tavmo::server
