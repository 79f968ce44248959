// Storage usage, trends and cost estimates from an object store's daily
// usage reports. The reports are CSV files the provider writes into a
// bucket that the operator made one of the server's storages (the report
// storage); Service reads them for a range of days through that storage's
// driver, sums them, breaks them down per bucket, draws the daily trend of
// stored bytes and estimates the cost from a price list. B2 is the one
// provider known.
//
// The settings are typed settings of the catalogue (SettingSpecs) read
// anew for every report. Service keeps fetched rows for its TTL under one
// lock that is never held while report files are read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "edge/dbsetting/dbsetting.h"

namespace tavmo::usage {

// The most of one report file that is read.
inline constexpr size_t kMaxReportBytes = 64 * 1024 * 1024;

struct Pricing {
  std::string currency;
  double storage_per_gb_month = 0;
  double free_storage_gb = 0;
  double egress_per_gb = 0;
  double free_egress_multiple = 0;
  double class_a_per_10k = 0;
  double class_b_per_10k = 0;
  double class_c_per_10k = 0;
  double class_d_per_10k = 0;
  int64_t free_class_per_day = 0;
  std::string note;
};
// The provider's published prices ("b2"); for others USD and zeros.
Pricing DefaultPricing(std::string_view provider);
// A stored price list; nullopt when the text is not a JSON object of it.
std::optional<Pricing> DecodePricing(std::string_view text);

struct Settings {
  std::string provider;
  std::string report_storage;
  std::string account_id;
  std::string prefix;
  Pricing pricing;
  bool pricing_is_default = true;
  bool Configured() const { return !provider.empty() && !report_storage.empty(); }
};

// The five typed settings, with their normalisation and checks.
struct SettingSpecList {
  dbsetting::StringSpec Provider;
  dbsetting::StringSpec ReportStorage;
  dbsetting::StringSpec AccountID;
  dbsetting::StringSpec Prefix;
  dbsetting::StringSpec Pricing;
};
const SettingSpecList& SettingSpecs();

struct Day {
  base::Time date;
  std::string provider;
  std::string source;
  std::string scope;  // "bucket" or "account"
  std::string bucket;
  std::string location;
  int64_t stored_bytes = 0;
  double byte_hours = 0;
  int64_t uploaded_bytes = 0;
  int64_t deleted_bytes = 0;
  int64_t downloaded_bytes = 0;
  int64_t free_egress_bytes = 0;
  int64_t ops_a = 0, ops_b = 0, ops_c = 0, ops_d = 0;
};

struct Totals {
  int days = 0;
  double avg_stored_bytes = 0;
  int64_t peak_stored_bytes = 0;
  int64_t uploaded_bytes = 0;
  int64_t deleted_bytes = 0;
  int64_t downloaded_bytes = 0;
  int64_t free_egress_bytes = 0;
  int64_t ops_a = 0, ops_b = 0, ops_c = 0, ops_d = 0;
  std::map<std::string, int64_t> account_ops{{"A", 0}, {"B", 0}, {"C", 0}, {"D", 0}};
  int64_t account_ops_total = 0;
};

struct Cost {
  std::string currency;
  int days = 0;
  double avg_stored_gb = 0, billable_gb_months = 0, storage_cost = 0, free_storage_gb = 0;
  bool storage_covered = false;
  double downloaded_gb = 0, provider_free_gb = 0, allowance_gb = 0, billable_gb = 0, egress_cost = 0;
  bool egress_covered = false;
  int64_t billable_ops = 0, free_ops = 0;
  double ops_cost = 0, total = 0;
};

struct BucketTotal {
  std::string label;
  std::string bucket;
  std::string location;
  double avg_stored_bytes = 0;
  int64_t uploaded_bytes = 0;
  int64_t downloaded_bytes = 0;
  int64_t ops = 0;
};

struct TrendPoint {
  std::string date;
  double stored_bytes = 0;
};

struct Report {
  Settings settings;
  bool configured = false;
  std::string from, to;
  std::optional<std::vector<Day>> days;
  Totals totals;
  Cost cost;
  std::optional<std::vector<BucketTotal>> buckets;
  std::optional<std::vector<TrendPoint>> trend;
  std::vector<std::string> notes;
};

nlohmann::ordered_json SettingsJSON(const Settings& s);
nlohmann::ordered_json ReportJSON(const Report& r);

// YYYY-MM-DD of t in UTC, and back (the day at midnight UTC).
std::string DayText(base::Time t);
std::optional<base::Time> ParseDay(std::string_view s);

// The pure sums over day rows.
Totals SumBuckets(const std::vector<Day>& rows);
std::vector<BucketTotal> PerBucket(const std::vector<Day>& rows);
std::vector<TrendPoint> Trend(const std::vector<Day>& rows);
Cost Estimate(const Pricing& p, const Totals& t);

class Source {
 public:
  virtual ~Source() = default;
  virtual base::Result<std::vector<Day>> Fetch(const base::Context& ctx, base::Time from, base::Time to) = 0;
  virtual std::string Name() const = 0;
};

// The provider's daily reports under Prefix of the report storage.
class B2 final : public Source {
 public:
  storage::DriverPtr Driver;
  std::string AccountID;
  std::string Prefix;

  base::Result<std::vector<Day>> Fetch(const base::Context& ctx, base::Time from, base::Time to) override;
  std::string Name() const override { return "b2"; }
  // The account's single report file of a day.
  std::string Path(base::Time day) const;
  // The report files of a day, in byte order.
  base::Result<std::vector<std::string>> usageFiles(const base::Context& ctx, base::Time day) const;
  // The rows of one report file's text.
  static base::Result<std::vector<Day>> parse(std::string_view text, base::Time day);

 private:
  base::Result<std::vector<Day>> fetchDay(const base::Context& ctx, base::Time day) const;
};

// The report storage's driver by the storage's name.
using StorageLookup = std::function<base::Result<storage::DriverPtr>(const base::Context&, std::string_view name)>;

// The reader's language for the notes.
base::Context WithLanguage(const base::Context& ctx, std::string_view lang);

class Service {
 public:
  Service(std::shared_ptr<dbsetting::Getter> get, StorageLookup lookup, base::Duration ttl,
          std::function<base::Time()> now = nullptr);

  Settings ReadSettings(const base::Context& ctx) const;
  // from and to are days, in order. An error comes with the report as far
  // as it was filled.
  std::pair<Report, base::Status> MakeReport(const base::Context& ctx, base::Time from, base::Time to);

 private:
  base::Result<std::pair<std::vector<Day>, bool>> days(const base::Context& ctx, const Settings& s, base::Time from,
                                                       base::Time to);
  base::Result<std::unique_ptr<Source>> source(const base::Context& ctx, const Settings& s) const;

  std::shared_ptr<dbsetting::Getter> get_;
  StorageLookup lookup_;
  base::Duration ttl_;
  std::function<base::Time()> now_;
  std::mutex mu_;
  std::map<std::string, std::pair<base::Time, std::vector<Day>>> cache_;
};

}  // namespace tavmo::usage
