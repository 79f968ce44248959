// The server's metrics: one registry of our own with every metric the
// subsystems update, two collectors that read live state (storage
// throughput and row gates), process figures from /proc, and the handler
// that serves them in the Prometheus text exposition format.
//
// The registry is made and filled once, at the first call of Get (the
// server calls it before it is built); the metric objects are safe for
// concurrent updates and scrapes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/handler.h"

namespace prometheus {
template <typename T>
class Family;
class Counter;
class Gauge;
class Histogram;
}  // namespace prometheus

namespace tavmo::metrics {

// A metric family with its label names; values are given in that order.
class CounterVec {
 public:
  CounterVec(prometheus::Family<prometheus::Counter>* f, std::vector<std::string> labels)
      : f_(f), labels_(std::move(labels)) {}
  void Add(std::initializer_list<std::string_view> values, double v = 1) const;
  // The series, made at zero when absent.
  void Touch(std::initializer_list<std::string_view> values) const { Add(values, 0); }

 private:
  prometheus::Family<prometheus::Counter>* f_;
  std::vector<std::string> labels_;
};

class GaugeVec {
 public:
  GaugeVec(prometheus::Family<prometheus::Gauge>* f, std::vector<std::string> labels)
      : f_(f), labels_(std::move(labels)) {}
  void Set(std::initializer_list<std::string_view> values, double v) const;
  void Add(std::initializer_list<std::string_view> values, double v) const;

 private:
  prometheus::Family<prometheus::Gauge>* f_;
  std::vector<std::string> labels_;
};

class HistogramVec {
 public:
  HistogramVec(prometheus::Family<prometheus::Histogram>* f, std::vector<std::string> labels, std::vector<double> buckets)
      : f_(f), labels_(std::move(labels)), buckets_(std::move(buckets)) {}
  void Observe(std::initializer_list<std::string_view> values, double v) const;

 private:
  prometheus::Family<prometheus::Histogram>* f_;
  std::vector<std::string> labels_;
  std::vector<double> buckets_;
};

// Every metric the subsystems update. Metrics without labels take {}.
struct Set {
  GaugeVec StagedUploadsInFlight;
  GaugeVec StagingBytes;
  CounterVec StagedUploadsBegun;
  CounterVec StagedUploadBytesStaged;
  CounterVec StagedUploadsCommitted;
  CounterVec StagedUploadsFailed;
  CounterVec StagedUploadChunkRetries;
  CounterVec StagedUploadsAborted;
  CounterVec StagingSweeps;
  CounterVec StagingSwept;          // kind
  CounterVec GuardRefusals;         // guard
  CounterVec CaptchaFallback;       // cause
  HistogramVec TransferDuration;    // storage, direction
  CounterVec TransferBytes;         // storage, direction
  CounterVec CacheEvents;           // result
  GaugeVec CacheBytes;
  GaugeVec QuotaUsageBytes;
  CounterVec QuotaAccountedBytes;   // direction
  CounterVec PluginOps;             // plugin, op, outcome
  HistogramVec PluginOpDuration;    // plugin, op
  GaugeVec PluginInFlight;          // plugin
  CounterVec PluginRestarts;        // plugin
  GaugeVec PluginUp;                // plugin
  GaugeVec LazyFolders;             // storage, state
  GaugeVec LazyWatches;             // storage
  CounterVec LazyReconciles;        // storage, reason
  CounterVec LazyHeldBack;          // storage
};

// The registered metrics.
const Set& Get();

// The storage label: the id in decimal.
std::string StorageLabel(int64_t storage_id);

// Everything registered, in the text exposition format.
std::string Gather();

// Serves Gather with the exposition format's content type.
http::Handler Handler();

}  // namespace tavmo::metrics
