#include "httpapi/metrics/metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "backends/rowgate/rowgate.h"
#include "backends/throughput/throughput.h"

namespace tavmo::metrics {

namespace {

prometheus::Labels labelsOf(const std::vector<std::string>& names, std::initializer_list<std::string_view> values) {
  prometheus::Labels l;
  size_t i = 0;
  for (std::string_view v : values) {
    if (i >= names.size()) break;
    l.emplace(names[i++], std::string(v));
  }
  return l;
}

prometheus::ClientMetric metricGauge(prometheus::ClientMetric::Label l, double v) {
  prometheus::ClientMetric m;
  m.label.push_back(std::move(l));
  m.gauge.value = v;
  return m;
}

prometheus::ClientMetric metricCounter(prometheus::ClientMetric::Label l, double v) {
  prometheus::ClientMetric m;
  m.label.push_back(std::move(l));
  m.counter.value = v;
  return m;
}

double secondsOf(base::Duration d) { return std::chrono::duration<double>(d).count(); }

class ThroughputCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    prometheus::MetricFamily f{"tavmo_storage_throughput_bytes_per_second",
                               "Rolling transfer rate per storage, from internal/throughput (the same signal "
                               "internal/filecache uses to call a storage slow).",
                               prometheus::MetricType::Gauge,
                               {}};
    for (const auto& st : throughput::Snapshot()) {
      prometheus::ClientMetric m;
      m.label = {{"direction", st.Dir}, {"storage", StorageLabel(st.StorageID)}};
      m.gauge.value = st.BytesPerSec;
      f.metric.push_back(std::move(m));
    }
    return {std::move(f)};
  }
};

class RowgateCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    using prometheus::MetricType;
    std::vector<prometheus::MetricFamily> f = {
        {"tavmo_rowgate_oldest_change_seconds",
         "How long the oldest two-step change holding a storage's row gate has held it (0 with none): the storage's "
         "scan has waited that long.",
         MetricType::Gauge, {}},
        {"tavmo_rowgate_changes", "Two-step changes (rename, move, delete, restore) holding a storage's row gate now.",
         MetricType::Gauge, {}},
        {"tavmo_rowgate_long_changes_total",
         "Changes that held a storage's row gate for rowgate.LongHold (a minute) or more.", MetricType::Counter, {}},
        {"tavmo_rowgate_deferred_judgements_total",
         "Storage scan judgements (a directory, a tombstone batch, a lazy folder) deferred because the row gate stayed "
         "held - by a change, or by another judgement - for all of their wait.",
         MetricType::Counter, {}},
        {"tavmo_rowgate_fences",
         "Prefixes of a storage fenced now by long changes (a folder moved or trashed object by object on an object "
         "store): the scan leaves them alone and goes on everywhere else.",
         MetricType::Gauge, {}},
        {"tavmo_rowgate_oldest_fence_seconds",
         "How long the oldest fence on a storage has stood (0 with none): its prefixes have not been scanned for that "
         "long.",
         MetricType::Gauge, {}},
        {"tavmo_rowgate_waiting_changes",
         "Changes waiting for a storage's row gate now, or announced by the operations queue for a job it put back "
         "(rowgate.Want): no new scan judgement starts while it is above zero.",
         MetricType::Gauge, {}},
        {"tavmo_rowgate_lapsed_wants_total",
         "Jobs the operations queue announced for a storage's row gate that were not run before the announcement ran "
         "out (rowgate.WantFor): the scan went on without them.",
         MetricType::Counter, {}},
    };
    for (const auto& s : rowgate::Snapshot()) {
      prometheus::ClientMetric::Label l{"storage", StorageLabel(s.StorageID)};
      f[0].metric.push_back(metricGauge(l, secondsOf(s.OldestChange)));
      f[1].metric.push_back(metricGauge(l, s.Changes));
      f[2].metric.push_back(metricCounter(l, static_cast<double>(s.LongChanges)));
      f[3].metric.push_back(metricCounter(l, static_cast<double>(s.DeferredJudgements)));
      f[4].metric.push_back(metricGauge(l, s.Fences));
      f[5].metric.push_back(metricGauge(l, secondsOf(s.OldestFence)));
      f[6].metric.push_back(metricGauge(l, s.Waiting));
      f[7].metric.push_back(metricCounter(l, static_cast<double>(s.LapsedWants)));
    }
    return f;
  }
};

// The process's own figures, read from /proc.
class ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override {
    using prometheus::MetricType;
    std::vector<prometheus::MetricFamily> out;
    auto add = [&](std::string name, std::string help, MetricType type, double v) {
      prometheus::ClientMetric m;
      if (type == MetricType::Counter) m.counter.value = v;
      else m.gauge.value = v;
      out.push_back({std::move(name), std::move(help), type, {m}});
    };
    std::ifstream statf("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(statf)), std::istreambuf_iterator<char>());
    // Fields after the command name, which may hold spaces and parentheses.
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream in(stat.substr(close + 2));
      std::vector<std::string> f;
      for (std::string x; in >> x;) f.push_back(x);
      // f[0] is field 3 (state): utime 14, stime 15, threads 20, start 22, vsize 23, rss 24.
      if (f.size() > 21) {
        const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
        add("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", MetricType::Counter,
            (std::stod(f[11]) + std::stod(f[12])) / ticks);
        add("process_threads", "Number of OS threads in the process.", MetricType::Gauge, std::stod(f[17]));
        add("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::Gauge, std::stod(f[20]));
        add("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::Gauge, std::stod(f[21]) * page);
        if (double boot = bootTime(); boot > 0) {
          add("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
              boot + std::stod(f[19]) / ticks);
        }
      }
    }
    std::error_code ec;
    double fds = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
      fds++;
    add("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, fds);
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0)
      add("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge, static_cast<double>(rl.rlim_cur));
    return out;
  }

 private:
  static double bootTime() {
    std::ifstream in("/proc/stat");
    for (std::string key; in >> key;) {
      if (key == "btime") {
        double v = 0;
        in >> v;
        return v;
      }
      std::string rest;
      std::getline(in, rest);
    }
    return 0;
  }
};

struct State {
  std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
  std::vector<std::shared_ptr<prometheus::Collectable>> collectors;
  std::unique_ptr<Set> set;
};

template <typename B>
auto& build(B&& b, const char* name, const char* help, prometheus::Registry& r) {
  return b.Name(name).Help(help).Register(r);
}

State& state() {
  static State* s = [] {
    auto* st = new State();
    auto& r = *st->registry;
    auto counter = [&](const char* name, const char* help, std::vector<std::string> labels) {
      return CounterVec(&build(prometheus::BuildCounter(), name, help, r), std::move(labels));
    };
    auto gauge = [&](const char* name, const char* help, std::vector<std::string> labels) {
      return GaugeVec(&build(prometheus::BuildGauge(), name, help, r), std::move(labels));
    };
    auto histogram = [&](const char* name, const char* help, std::vector<std::string> labels, std::vector<double> b) {
      return HistogramVec(&build(prometheus::BuildHistogram(), name, help, r), std::move(labels), std::move(b));
    };
    st->set.reset(new Set{
        gauge("tavmo_staged_uploads_in_flight",
              "Staged uploads that have begun and not yet committed, aborted or been swept.", {}),
        gauge("tavmo_staging_bytes", "Bytes currently held in the upload staging area.", {}),
        counter("tavmo_staged_uploads_begun_total", "Staged uploads accepted at begin.", {}),
        counter("tavmo_staged_upload_bytes_staged_total", "Bytes accepted into the staging area.", {}),
        counter("tavmo_staged_uploads_committed_total", "Staged uploads successfully transferred to their storage driver.", {}),
        counter("tavmo_staged_uploads_failed_total", "Staged upload transfers that failed.", {}),
        counter("tavmo_staged_upload_chunk_retries_total", "Chunk uploads that re-sent a part tavmo already held.", {}),
        counter("tavmo_staged_uploads_aborted_total", "Staged uploads aborted by the client.", {}),
        counter("tavmo_staging_sweeps_total", "Staging sweeper passes.", {}),
        counter("tavmo_staging_swept_total", "Staging entries removed by the sweeper, by kind.", {"kind"}),
        counter("tavmo_guard_refusals_total", "Requests refused by a guard, by guard name.", {"guard"}),
        counter("tavmo_captcha_fallback_total", "Bot check forms that fell back to the local proof of work, by cause.",
                {"cause"}),
        histogram("tavmo_transfer_duration_seconds", "Duration of one storage transfer operation.", {"storage", "direction"},
                  {0.1, 0.5, 1, 2, 5, 10, 30, 60, 180, 600, 1200}),
        counter("tavmo_transfer_bytes_total", "Bytes transferred to or from a storage driver.", {"storage", "direction"}),
        counter("tavmo_cache_events_total", "Download cache outcomes, by result.", {"result"}),
        gauge("tavmo_cache_bytes", "Bytes currently held by the download cache.", {}),
        gauge("tavmo_quota_usage_bytes", "Total storage attributed to users (sum of users.usage_bytes).", {}),
        counter("tavmo_quota_accounted_bytes_total", "Bytes accounted to users, by direction (added/released).",
                {"direction"}),
        counter("tavmo_plugin_ops_total", "Storage-plugin operations, by plugin, operation and outcome.",
                {"plugin", "op", "outcome"}),
        histogram("tavmo_plugin_op_duration_seconds", "How long a storage plugin takes to answer, by plugin and operation.",
                  {"plugin", "op"}, {0.005, 0.025, 0.1, 0.5, 1, 5, 30}),
        gauge("tavmo_plugin_in_flight", "Operations currently inside a storage plugin.", {"plugin"}),
        counter("tavmo_plugin_restarts_total", "Times tavmo has restarted a storage plugin after it exited.", {"plugin"}),
        gauge("tavmo_plugin_up", "1 when a storage plugin is running and its driver is registered.", {"plugin"}),
        gauge("tavmo_lazy_folders",
              "Folders of a lazily catalogued storage per catalogue state (uncatalogued, catalogued, watched).",
              {"storage", "state"}),
        gauge("tavmo_lazy_watches", "Visited folders currently watched for changes on a lazily catalogued storage.",
              {"storage"}),
        counter("tavmo_lazy_reconciles_total",
                "Folder reconciles of the lazy catalogue, by reason (open, watch, fill, refresh, pair).", {"storage", "reason"}),
        counter("tavmo_lazy_held_back_total", "Catalogue deletions the lazy catalogue's per-folder guard held back.",
                {"storage"}),
    });
    st->collectors = {std::make_shared<ThroughputCollector>(), std::make_shared<RowgateCollector>(),
                      std::make_shared<ProcessCollector>()};
    // Label-free metrics and the named series show from the first scrape.
    const Set& m = *st->set;
    for (const auto* g : {&m.StagedUploadsInFlight, &m.StagingBytes, &m.CacheBytes, &m.QuotaUsageBytes}) g->Add({}, 0);
    for (const auto* c : {&m.StagedUploadsBegun, &m.StagedUploadBytesStaged, &m.StagedUploadsCommitted,
                          &m.StagedUploadsFailed, &m.StagedUploadChunkRetries, &m.StagedUploadsAborted, &m.StagingSweeps})
      c->Touch({});
    m.GuardRefusals.Touch({"disk"});
    m.GuardRefusals.Touch({"quota"});
    m.CaptchaFallback.Touch({"unreachable"});
    m.CaptchaFallback.Touch({"misconfigured"});
    m.StagingSwept.Touch({"row"});
    m.StagingSwept.Touch({"orphan"});
    throughput::Subscribe([&m](int64_t storage, const throughput::Direction& dir, int64_t bytes, base::Duration dur) {
      std::string id = StorageLabel(storage);
      m.TransferDuration.Observe({id, dir}, std::chrono::duration<double>(dur).count());
      m.TransferBytes.Add({id, dir}, static_cast<double>(bytes));
    });
    return st;
  }();
  return *s;
}

}  // namespace

void CounterVec::Add(std::initializer_list<std::string_view> values, double v) const {
  f_->Add(labelsOf(labels_, values)).Increment(v);
}

void GaugeVec::Set(std::initializer_list<std::string_view> values, double v) const {
  f_->Add(labelsOf(labels_, values)).Set(v);
}

void GaugeVec::Add(std::initializer_list<std::string_view> values, double v) const {
  f_->Add(labelsOf(labels_, values)).Increment(v);
}

void HistogramVec::Observe(std::initializer_list<std::string_view> values, double v) const {
  f_->Add(labelsOf(labels_, values), prometheus::Histogram::BucketBoundaries(buckets_)).Observe(v);
}

const Set& Get() { return *state().set; }

std::string StorageLabel(int64_t storage_id) { return std::to_string(storage_id); }

std::string Gather() {
  State& st = state();
  std::vector<prometheus::MetricFamily> families = st.registry->Collect();
  for (const auto& c : st.collectors) {
    // A collector that fails does not fail the scrape.
    try {
      auto more = c->Collect();
      families.insert(families.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    } catch (const std::exception&) {
    }
  }
  return prometheus::TextSerializer().Serialize(families);
}

http::Handler Handler() {
  return [](http::ResponseWriter& w, http::Request&) {
    std::string body = Gather();
    w.Header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write(body);
  };
}

}  // namespace tavmo::metrics
