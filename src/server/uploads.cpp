#include "server/uploads.h"

#include "access/perm/loader.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_hooks.h"
#include "server/storage_cache.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "httpapi/handlers/fm/services.h"
#include "httpapi/metrics/metrics.h"

namespace tavmo::server {

namespace {

// The rule settings of an account, from the permission loader.
class uploadRules final : public db::RuleSettingsSource {
 public:
  explicit uploadRules(std::shared_ptr<perm::Loader> loader) : loader_(std::move(loader)) {}
  base::Result<model::PermRuleSettings> RuleSettings(const base::Context& ctx, const model::User& account) override {
    auto r = TRY(loader_->Load(ctx, &account));
    if (!r || r->admin()) return model::PermRuleSettings{};
    return r->Settings;
  }

 private:
  std::shared_ptr<perm::Loader> loader_;
};

// Staged-upload figures in the metrics registry.
class stagedMetrics final : public stagedupload::Meter {
 public:
  void Begun() override { metrics::Get().StagedUploadsBegun.Add({}); }
  void Committed() override { metrics::Get().StagedUploadsCommitted.Add({}); }
  void Failed() override { metrics::Get().StagedUploadsFailed.Add({}); }
  void Aborted() override { metrics::Get().StagedUploadsAborted.Add({}); }
  void ChunkRetried() override { metrics::Get().StagedUploadChunkRetries.Add({}); }
  void BytesStaged(int64_t bytes) override {
    metrics::Get().StagedUploadBytesStaged.Add({}, static_cast<double>(bytes));
  }
  void GuardRefused(std::string_view guard) override { metrics::Get().GuardRefusals.Add({guard}); }
  void AddInFlight(int64_t delta) override {
    metrics::Get().StagedUploadsInFlight.Add({}, static_cast<double>(delta));
  }
  void AddStagingBytes(int64_t delta) override { metrics::Get().StagingBytes.Add({}, static_cast<double>(delta)); }
  void Swept(int64_t uploads, int64_t bytes, int64_t rows, int64_t orphans) override {
    const auto& m = metrics::Get();
    m.StagedUploadsInFlight.Set({}, static_cast<double>(uploads));
    m.StagingBytes.Set({}, static_cast<double>(bytes));
    m.StagingSweeps.Add({});
    m.StagingSwept.Add({"row"}, static_cast<double>(rows));
    m.StagingSwept.Add({"orphan"}, static_cast<double>(orphans));
  }
};

}  // namespace

std::shared_ptr<quota::Service> NewUploadQuota(std::shared_ptr<db::Store> store) {
  auto rules = std::make_shared<uploadRules>(perm::NewLoader(store));
  return std::make_shared<quota::Service>(store, rules);
}

void Uploads::Start(const base::Context& root) {
  if (!Staged) return;
  loops_.Go("staged-upload-sweeper", [s = Staged, root, every = SweepInterval] { s->RunSweeper(root, every); });
}

void Uploads::Stop() { loops_.Wait(); }

std::unique_ptr<Uploads> NewUploads(const config::Config& cfg, std::shared_ptr<db::Store> store,
                                    std::shared_ptr<staging::Area> area, std::shared_ptr<ops::Service> ops,
                                    std::shared_ptr<StorageCache> storages, std::shared_ptr<search::Index> index, std::shared_ptr<thumb::Pipeline> thumbs) {
  auto out = std::make_unique<Uploads>();
  out->SweepInterval = cfg.Upload.SweepInterval;
  stagedupload::Service::Options o;
  o.Quota = NewUploadQuota(store);
  o.Store = std::move(store);
  o.Area = std::move(area);
  o.Ops = ops;
  o.Drivers = [storages](int64_t id) { return storages->Resolve(id); };
  o.Catalogue.Index = std::move(index);
  o.Catalogue.Scan = [](const base::Context& ctx, const model::Node& node) {
    handlers::fm::EnqueueAntivirusScan(ctx, &node);
  };
  o.Catalogue.Thumbs = std::move(thumbs);
  o.Meter = std::make_shared<stagedMetrics>();
  o.ChunkSize = cfg.Upload.ChunkSize;
  o.TTL = cfg.Upload.StagingTTL;
  out->Staged = std::make_shared<stagedupload::Service>(std::move(o));
  if (ops) ops->SetUploadCommitter(out->Staged);
  return out;
}

}  // namespace tavmo::server
