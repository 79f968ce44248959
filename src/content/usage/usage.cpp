#include "content/usage/usage.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/strings.h"
#include "content/usage/csv.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::usage {

namespace {

using ojson = nlohmann::ordered_json;

constexpr int64_t kDaySeconds = 86400;
constexpr double kGB = 1e9;
const base::ValueKey<std::string> kLangKey{"usage.lang"};

base::Time midnight(base::Time t) {
  int64_t s = base::UnixSeconds(t);
  int64_t d = s >= 0 ? s / kDaySeconds : -((-s + kDaySeconds - 1) / kDaySeconds);
  return base::FromUnixSeconds(d * kDaySeconds);
}

std::optional<int64_t> wholeNumber(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

int64_t truncated(double v) {
  if (!(v == v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

int64_t integerValue(std::string_view s) {
  if (auto i = wholeNumber(s)) return *i;
  if (auto d = decimal(s)) return truncated(*d);
  return 0;
}

double decimalValue(std::string_view s) { return decimal(s).value_or(0); }

// The rows of the source the sums use: the provider's when there are any,
// else those of the first row's source.
std::vector<const Day*> chosen(const std::vector<Day>& rows) {
  std::vector<const Day*> out;
  if (rows.empty()) return out;
  std::string src = rows.front().source;
  for (const Day& d : rows)
    if (d.source == "provider") src = "provider";
  for (const Day& d : rows)
    if (d.source == src) out.push_back(&d);
  return out;
}

double storedAmount(const Day& d) { return d.byte_hours > 0 ? d.byte_hours / 24 : static_cast<double>(d.stored_bytes); }

ojson pricingJSON(const Pricing& p) {
  ojson j{{"currency", p.currency},
          {"storage_per_gb_month", p.storage_per_gb_month},
          {"free_storage_gb", p.free_storage_gb},
          {"egress_per_gb", p.egress_per_gb},
          {"free_egress_multiple", p.free_egress_multiple},
          {"class_a_per_10k", p.class_a_per_10k},
          {"class_b_per_10k", p.class_b_per_10k},
          {"class_c_per_10k", p.class_c_per_10k},
          {"class_d_per_10k", p.class_d_per_10k},
          {"free_class_per_day", p.free_class_per_day}};
  if (!p.note.empty()) j["note"] = p.note;
  return j;
}

ojson dayJSON(const Day& d) {
  ojson j{{"date", base::FormatRFC3339(d.date)}, {"provider", d.provider}, {"source", d.source}, {"scope", d.scope}};
  if (!d.bucket.empty()) j["bucket"] = d.bucket;
  if (!d.location.empty()) j["location"] = d.location;
  j["stored_bytes"] = d.stored_bytes;
  j["byte_hours"] = d.byte_hours;
  j["uploaded_bytes"] = d.uploaded_bytes;
  j["deleted_bytes"] = d.deleted_bytes;
  j["downloaded_bytes"] = d.downloaded_bytes;
  j["free_egress_bytes"] = d.free_egress_bytes;
  j["ops_a"] = d.ops_a;
  j["ops_b"] = d.ops_b;
  j["ops_c"] = d.ops_c;
  j["ops_d"] = d.ops_d;
  return j;
}

ojson totalsJSON(const Totals& t) {
  ojson ops = ojson::object();
  for (const auto& [k, v] : t.account_ops) ops[k] = v;
  return ojson{{"days", t.days},
               {"avg_stored_bytes", t.avg_stored_bytes},
               {"peak_stored_bytes", t.peak_stored_bytes},
               {"uploaded_bytes", t.uploaded_bytes},
               {"deleted_bytes", t.deleted_bytes},
               {"downloaded_bytes", t.downloaded_bytes},
               {"free_egress_bytes", t.free_egress_bytes},
               {"ops_a", t.ops_a},
               {"ops_b", t.ops_b},
               {"ops_c", t.ops_c},
               {"ops_d", t.ops_d},
               {"account_ops", ops},
               {"account_ops_total", t.account_ops_total}};
}

ojson costJSON(const Cost& c) {
  return ojson{{"currency", c.currency},
               {"days", c.days},
               {"avg_stored_gb", c.avg_stored_gb},
               {"billable_gb_months", c.billable_gb_months},
               {"storage_cost", c.storage_cost},
               {"free_storage_gb", c.free_storage_gb},
               {"storage_covered", c.storage_covered},
               {"downloaded_gb", c.downloaded_gb},
               {"provider_free_gb", c.provider_free_gb},
               {"allowance_gb", c.allowance_gb},
               {"billable_gb", c.billable_gb},
               {"egress_cost", c.egress_cost},
               {"egress_covered", c.egress_covered},
               {"billable_ops", c.billable_ops},
               {"free_ops", c.free_ops},
               {"ops_cost", c.ops_cost},
               {"total", c.total}};
}

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string baseName(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

// ---- dates, prices and settings ---------------------------------------------------

std::string DayText(base::Time t) {
  base::Civil c = base::ToCivil(midnight(t));
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::optional<base::Time> ParseDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  int y = std::stoi(std::string(s.substr(0, 4))), m = std::stoi(std::string(s.substr(5, 2))),
      d = std::stoi(std::string(s.substr(8, 2)));
  if (m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
  base::Time t = base::FromCivil({y, m, d, 0, 0, 0, 0});
  base::Civil back = base::ToCivil(t);
  if (back.year != y || back.month != m || back.day != d) return std::nullopt;  // 2026-02-30
  return t;
}

Pricing DefaultPricing(std::string_view provider) {
  Pricing p;
  p.currency = "USD";
  if (provider != "b2") return p;
  p.storage_per_gb_month = 0.00695;
  p.free_storage_gb = 10;
  p.egress_per_gb = 0.01;
  p.free_egress_multiple = 3;
  p.class_d_per_10k = 0.004;
  p.free_class_per_day = 2500;
  p.note = "https://www.backblaze.com/cloud-storage/pricing, read 2026-09-11";
  return p;
}

std::optional<Pricing> DecodePricing(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  Pricing p;
  auto num = [&](const char* key, double& out) {
    if (!j.contains(key) || j[key].is_null()) return true;
    if (!j[key].is_number()) return false;
    out = j[key].get<double>();
    return true;
  };
  if (j.contains("currency") && !j["currency"].is_null()) {
    if (!j["currency"].is_string()) return std::nullopt;
    p.currency = j["currency"].get<std::string>();
  }
  if (j.contains("note") && !j["note"].is_null()) {
    if (!j["note"].is_string()) return std::nullopt;
    p.note = j["note"].get<std::string>();
  }
  if (!num("storage_per_gb_month", p.storage_per_gb_month) || !num("free_storage_gb", p.free_storage_gb) ||
      !num("egress_per_gb", p.egress_per_gb) || !num("free_egress_multiple", p.free_egress_multiple) ||
      !num("class_a_per_10k", p.class_a_per_10k) || !num("class_b_per_10k", p.class_b_per_10k) ||
      !num("class_c_per_10k", p.class_c_per_10k) || !num("class_d_per_10k", p.class_d_per_10k)) {
    return std::nullopt;
  }
  if (j.contains("free_class_per_day") && !j["free_class_per_day"].is_null()) {
    if (!j["free_class_per_day"].is_number_integer()) return std::nullopt;
    p.free_class_per_day = j["free_class_per_day"].get<int64_t>();
  }
  return p;
}

const SettingSpecList& SettingSpecs() {
  static const SettingSpecList* specs = [] {
    auto* s = new SettingSpecList();
    auto text = [](dbsetting::StringSpec& spec, const char* key, const char* env) {
      spec.Key = key;
      spec.EnvVar = env;
    };
    text(s->Provider, "usage.provider", "TAVMO_USAGE_PROVIDER");
    s->Provider.Normalize = [](std::string_view v) { return base::ToLower(base::TrimSpace(v)); };
    s->Provider.Check = [](std::string_view v) -> base::Status {
      if (v.empty() || v == "b2") return base::Ok();
      return base::Fail(base::Errorf("unknown usage provider {} (known: {})", base::Quote(v), "b2"));
    };
    text(s->ReportStorage, "usage.report_storage", "TAVMO_USAGE_REPORT_STORAGE");
    text(s->AccountID, "usage.account_id", "TAVMO_USAGE_ACCOUNT_ID");
    text(s->Prefix, "usage.prefix", "TAVMO_USAGE_PREFIX");
    text(s->Pricing, "usage.pricing", "TAVMO_USAGE_PRICING");
    s->Pricing.Check = [](std::string_view v) -> base::Status {
      if (base::TrimSpace(v).empty()) return base::Ok();
      auto j = nlohmann::json::parse(v, nullptr, false);
      if (j.is_discarded()) return base::Fail(base::Errorf("pricing must be a JSON object: not JSON"));
      if (!j.is_object()) return base::Fail(base::Errorf("pricing must be a JSON object: not an object"));
      if (!DecodePricing(v)) return base::Fail(base::Errorf("pricing must be a JSON object: a price has the wrong type"));
      return base::Ok();
    };
    return s;
  }();
  return *specs;
}

ojson SettingsJSON(const Settings& s) {
  return ojson{{"provider", s.provider},         {"report_storage", s.report_storage},
               {"account_id", s.account_id},     {"prefix", s.prefix},
               {"pricing", pricingJSON(s.pricing)}, {"pricing_is_default", s.pricing_is_default}};
}

ojson ReportJSON(const Report& r) {
  ojson j{{"settings", SettingsJSON(r.settings)}, {"configured", r.configured}, {"from", r.from}, {"to", r.to}};
  if (r.days) {
    ojson days = ojson::array();
    for (const Day& d : *r.days) days.push_back(dayJSON(d));
    j["days"] = std::move(days);
  } else {
    j["days"] = nullptr;
  }
  j["totals"] = totalsJSON(r.totals);
  j["cost"] = costJSON(r.cost);
  if (r.buckets) {
    ojson b = ojson::array();
    for (const BucketTotal& t : *r.buckets) {
      ojson row{{"label", t.label}, {"bucket", t.bucket}};
      if (!t.location.empty()) row["location"] = t.location;
      row["avg_stored_bytes"] = t.avg_stored_bytes;
      row["uploaded_bytes"] = t.uploaded_bytes;
      row["downloaded_bytes"] = t.downloaded_bytes;
      row["ops"] = t.ops;
      b.push_back(std::move(row));
    }
    j["buckets"] = std::move(b);
  } else {
    j["buckets"] = nullptr;
  }
  if (r.trend) {
    ojson t = ojson::array();
    for (const TrendPoint& p : *r.trend) t.push_back(ojson{{"date", p.date}, {"stored_bytes", p.stored_bytes}});
    j["trend"] = std::move(t);
  } else {
    j["trend"] = nullptr;
  }
  if (!r.notes.empty()) j["notes"] = r.notes;
  return j;
}

// ---- sums -----------------------------------------------------------------------------

Totals SumBuckets(const std::vector<Day>& rows) {
  Totals t;
  std::map<std::string, double> perDate;
  for (const Day* d : chosen(rows)) {
    if (d->scope == "account") {
      t.account_ops["A"] += d->ops_a;
      t.account_ops["B"] += d->ops_b;
      t.account_ops["C"] += d->ops_c;
      t.account_ops["D"] += d->ops_d;
      continue;
    }
    perDate[DayText(d->date)] += storedAmount(*d);
    t.uploaded_bytes += d->uploaded_bytes;
    t.deleted_bytes += d->deleted_bytes;
    t.downloaded_bytes += d->downloaded_bytes;
    t.free_egress_bytes += d->free_egress_bytes;
    t.ops_a += d->ops_a;
    t.ops_b += d->ops_b;
    t.ops_c += d->ops_c;
    t.ops_d += d->ops_d;
  }
  t.days = static_cast<int>(perDate.size());
  double sum = 0, peak = 0;
  for (const auto& [date, v] : perDate) {
    sum += v;
    peak = std::max(peak, v);
  }
  t.avg_stored_bytes = t.days ? sum / t.days : 0;
  t.peak_stored_bytes = truncated(peak);
  t.account_ops_total = t.account_ops["A"] + t.account_ops["B"] + t.account_ops["C"] + t.account_ops["D"];
  return t;
}

std::vector<BucketTotal> PerBucket(const std::vector<Day>& rows) {
  std::vector<BucketTotal> out;
  std::map<std::string, size_t> index;
  std::set<std::string> dates;
  for (const Day* d : chosen(rows)) {
    if (d->scope == "account") continue;
    dates.insert(DayText(d->date));
    std::string key = d->bucket + "|" + d->location;
    auto it = index.find(key);
    if (it == index.end()) {
      BucketTotal b;
      b.label = d->bucket.empty() ? "-" : d->bucket;
      if (!d->location.empty()) b.label += " (" + d->location + ")";
      b.bucket = d->bucket;
      b.location = d->location;
      it = index.emplace(key, out.size()).first;
      out.push_back(std::move(b));
    }
    BucketTotal& b = out[it->second];
    b.avg_stored_bytes += storedAmount(*d);
    b.uploaded_bytes += d->uploaded_bytes;
    b.downloaded_bytes += d->downloaded_bytes;
    b.ops += d->ops_a + d->ops_b + d->ops_c + d->ops_d;
  }
  for (auto& b : out) b.avg_stored_bytes /= static_cast<double>(dates.size());
  std::stable_sort(out.begin(), out.end(), [](const BucketTotal& a, const BucketTotal& b) {
    if (a.avg_stored_bytes != b.avg_stored_bytes) return a.avg_stored_bytes > b.avg_stored_bytes;
    return a.label < b.label;
  });
  return out;
}

std::vector<TrendPoint> Trend(const std::vector<Day>& rows) {
  std::map<std::string, double> perDate;
  for (const Day* d : chosen(rows))
    if (d->scope != "account") perDate[DayText(d->date)] += storedAmount(*d);
  std::vector<TrendPoint> out;
  for (const auto& [date, v] : perDate) out.push_back({date, v});
  return out;
}

Cost Estimate(const Pricing& p, const Totals& t) {
  Cost c;
  c.currency = p.currency;
  c.days = t.days;
  if (t.days == 0) return c;
  double months = 24.0 * t.days / 730.0;
  c.avg_stored_gb = t.avg_stored_bytes / kGB;
  c.free_storage_gb = p.free_storage_gb;
  double excess = std::max(0.0, c.avg_stored_gb - c.free_storage_gb);
  c.billable_gb_months = months * excess;
  c.storage_cost = p.storage_per_gb_month * c.billable_gb_months;
  c.storage_covered = excess == 0 && c.avg_stored_gb > 0;
  c.downloaded_gb = static_cast<double>(t.downloaded_bytes) / kGB;
  c.provider_free_gb = static_cast<double>(t.free_egress_bytes) / kGB;
  double net = std::max(0.0, c.downloaded_gb - c.provider_free_gb);
  c.allowance_gb = p.free_egress_multiple * c.avg_stored_gb * months;
  c.billable_gb = std::max(0.0, net - c.allowance_gb);
  c.egress_cost = p.egress_per_gb * c.billable_gb;
  c.egress_covered = net > 0 && c.billable_gb == 0;
  auto account = [&](const char* k) {
    auto it = t.account_ops.find(k);
    return it == t.account_ops.end() ? int64_t{0} : it->second;
  };
  const std::tuple<double, int64_t> classes[] = {{p.class_a_per_10k, t.ops_a + account("A")},
                                                 {p.class_b_per_10k, t.ops_b + account("B")},
                                                 {p.class_c_per_10k, t.ops_c + account("C")},
                                                 {p.class_d_per_10k, t.ops_d + account("D")}};
  for (const auto& [price, count] : classes) {
    if (!(price > 0) || count <= 0) continue;
    int64_t billable = std::max<int64_t>(0, count - p.free_class_per_day * t.days);
    c.free_ops += count - billable;
    c.billable_ops += billable;
    c.ops_cost += price * static_cast<double>(billable) / 10000.0;
  }
  c.total = c.storage_cost + c.egress_cost + c.ops_cost;
  return c;
}

// ---- the provider's reports -------------------------------------------------------

std::string B2::Path(base::Time day) const {
  std::string prefix = trimSlashes(Prefix);
  return (prefix.empty() ? "" : prefix + "/") + fmt::format("{}/usage.account-{}.csv", DayText(day), AccountID);
}

base::Result<std::vector<std::string>> B2::usageFiles(const base::Context& ctx, base::Time day) const {
  std::string prefix = trimSlashes(Prefix);
  std::string folder = prefix.empty() ? DayText(day) : prefix + "/" + DayText(day);
  auto listed = Driver->List(ctx, folder);
  if (!listed && (!base::Is(listed.error(), storage::ErrNotFound) || AccountID.empty())) {
    return base::Fail(listed.error());
  }
  std::vector<std::string> paths;
  if (listed) {
    std::string dir = folder;
    if (!dir.empty() && dir.back() == '/') dir.pop_back();
    for (const auto& o : *listed) {
      std::string name = o.Name.empty() ? baseName(o.Path) : o.Name;
      if (!name.starts_with("usage.") || !name.ends_with(".csv")) continue;
      if (name.starts_with("usage.audit-") || name.ends_with(".reportingLocations.csv")) continue;
      paths.push_back(dir + "/" + name);
    }
    std::sort(paths.begin(), paths.end());
  }
  if (!paths.empty() || AccountID.empty()) return paths;
  return std::vector<std::string>{Path(day)};
}

base::Result<std::vector<Day>> B2::parse(std::string_view text, base::Time day) {
  CSVReader r(text);
  auto header = r.Next();
  if (!header) return base::Fail(base::Wrap(header.error(), "read header"));
  if (!*header) return base::Fail(base::Errorf("read header: the file is empty"));
  std::map<std::string, size_t> col;
  for (size_t i = 0; i < (*header)->size(); i++) col[base::ToLower(base::TrimSpace((**header)[i]))] = i;
  for (const char* need : {"date", "bucket_id", "storage_byte_hours"}) {
    if (!col.contains(need)) {
      return base::Fail(base::Errorf("missing column {} - is this a B2 usage report?", base::Quote(need)));
    }
  }
  std::vector<Day> out;
  for (;;) {
    auto line = r.Next();
    if (!line) return base::Fail(base::Wrap(line.error(), "read row"));
    if (!*line) break;
    const auto& f = **line;
    auto value = [&](const char* name) -> std::string {
      auto it = col.find(name);
      if (it == col.end() || it->second >= f.size()) return "";
      return std::string(base::TrimSpace(f[it->second]));
    };
    Day d;
    d.date = ParseDay(value("date")).value_or(midnight(day));
    d.provider = "b2";
    d.source = "provider";
    d.scope = value("bucket_id").empty() ? "account" : "bucket";
    d.bucket = value("bucket_name");
    d.location = value("reporting_location");
    d.stored_bytes = truncated(decimalValue(value("stored_gb")) * kGB);
    d.byte_hours = decimalValue(value("storage_byte_hours"));
    d.uploaded_bytes = truncated(decimalValue(value("uploaded_gb")) * kGB);
    d.deleted_bytes = truncated(decimalValue(value("deleted_gb")) * kGB);
    d.downloaded_bytes = integerValue(value("downloaded_bytes"));
    d.free_egress_bytes = integerValue(value("downloaded_favored_bytes"));
    d.ops_a = integerValue(value("api_txn_class_a"));
    d.ops_b = integerValue(value("api_txn_class_b"));
    d.ops_c = integerValue(value("api_txn_class_c"));
    d.ops_d = integerValue(value("api_txn_class_d"));
    out.push_back(std::move(d));
  }
  return out;
}

base::Result<std::vector<Day>> B2::fetchDay(const base::Context& ctx, base::Time day) const {
  std::vector<Day> rows;
  for (const std::string& path : TRY(usageFiles(ctx, day))) {
    auto body = Driver->Read(ctx, path);
    if (!body) {
      if (base::Is(body.error(), storage::ErrNotFound)) continue;
      return base::Fail(body.error());
    }
    // A hostile bucket could hold a file of any size: read at most the cap.
    auto text = base::ReadAll(**body, kMaxReportBytes);
    (void)(*body)->Close();
    if (!text) {
      return base::Fail(base::Errorf("{}: the report file is larger than {} MiB or cannot be read ({})", path,
                                     kMaxReportBytes >> 20, text.error().message()));
    }
    auto parsed = parse(*text, day);
    if (!parsed) return base::Fail(base::Wrapf(parsed.error(), "{}", path));
    for (Day& d : *parsed) rows.push_back(std::move(d));
  }
  if (rows.empty()) return base::Fail(storage::ErrNotFound);
  return rows;
}

base::Result<std::vector<Day>> B2::Fetch(const base::Context& ctx, base::Time from, base::Time to) {
  if (!Driver) return base::Fail(base::Errorf("usage/b2: no storage driver"));
  base::Time lo = std::min(from, to), hi = std::max(from, to);
  std::vector<Day> rows;
  for (base::Time day = midnight(lo); day <= hi; day += std::chrono::seconds(kDaySeconds)) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    auto got = fetchDay(ctx, day);
    if (!got) {
      if (base::Is(got.error(), storage::ErrNotFound)) continue;
      return base::Fail(base::Wrapf(got.error(), "usage/b2: {}", DayText(day)));
    }
    for (Day& d : *got) rows.push_back(std::move(d));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Day& a, const Day& b) {
    if (a.date != b.date) return a.date < b.date;
    if (a.scope != b.scope) return a.scope == "account";
    return a.bucket < b.bucket;
  });
  return rows;
}

// ---- the service ------------------------------------------------------------------------

base::Context WithLanguage(const base::Context& ctx, std::string_view lang) {
  return base::WithValue(ctx, kLangKey, std::string(lang));
}

Service::Service(std::shared_ptr<dbsetting::Getter> get, StorageLookup lookup, base::Duration ttl,
                 std::function<base::Time()> now)
    : get_(std::move(get)), lookup_(std::move(lookup)), ttl_(ttl), now_(std::move(now)) {
  if (!now_) now_ = base::Now;
}

Settings Service::ReadSettings(const base::Context& ctx) const {
  const SettingSpecList& specs = SettingSpecs();
  dbsetting::Getter* g = get_.get();
  Settings s;
  s.provider = specs.Provider.Resolve(ctx, g);
  s.report_storage = specs.ReportStorage.Resolve(ctx, g);
  s.account_id = specs.AccountID.Resolve(ctx, g);
  s.prefix = specs.Prefix.Resolve(ctx, g);
  std::string pricing = specs.Pricing.Resolve(ctx, g);
  auto decoded = base::TrimSpace(pricing).empty() ? std::nullopt : DecodePricing(pricing);
  s.pricing = decoded ? *decoded : DefaultPricing(s.provider);
  s.pricing_is_default = !decoded;
  return s;
}

base::Result<std::unique_ptr<Source>> Service::source(const base::Context& ctx, const Settings& s) const {
  if (!lookup_) return base::Fail(base::Errorf("usage: no storage lookup wired"));
  auto drv = lookup_(ctx, s.report_storage);
  if (!drv) return base::Fail(base::Wrapf(drv.error(), "usage: report storage {}", base::Quote(s.report_storage)));
  if (s.provider == "b2") {
    auto b = std::make_unique<B2>();
    b->Driver = *drv;
    b->AccountID = s.account_id;
    b->Prefix = s.prefix;
    return std::unique_ptr<Source>(std::move(b));
  }
  return base::Fail(base::Errorf("usage: unknown provider {}", base::Quote(s.provider)));
}

base::Result<std::pair<std::vector<Day>, bool>> Service::days(const base::Context& ctx, const Settings& s,
                                                              base::Time from, base::Time to) {
  std::string key = fmt::format("{}|{}|{}|{}", s.provider, s.report_storage, DayText(from), DayText(to));
  {
    std::lock_guard lk(mu_);
    if (auto it = cache_.find(key); it != cache_.end() && now_() - it->second.first < ttl_) {
      return std::make_pair(it->second.second, true);
    }
  }
  auto src = TRY(source(ctx, s));
  auto rows = TRY(src->Fetch(ctx, from, to));
  std::lock_guard lk(mu_);
  cache_[key] = {now_(), rows};
  return std::make_pair(std::move(rows), false);
}

std::pair<Report, base::Status> Service::MakeReport(const base::Context& ctx, base::Time from, base::Time to) {
  Report r;
  r.settings = ReadSettings(ctx);
  r.configured = r.settings.Configured();
  r.from = DayText(from);
  r.to = DayText(to);
  r.totals = Totals{};
  r.cost.currency = r.settings.pricing.currency;
  if (!r.configured) return {std::move(r), base::Ok()};
  auto got = days(ctx, r.settings, from, to);
  if (!got) return {std::move(r), base::Fail(got.error())};
  auto& [rows, cached] = *got;
  r.totals = SumBuckets(rows);
  r.buckets = PerBucket(rows);
  r.trend = Trend(rows);
  r.cost = Estimate(r.settings.pricing, r.totals);
  std::string lang = "en";
  if (const std::string* l = base::Value(ctx, kLangKey); l != nullptr && !l->empty()) lang = *l;
  if (cached) r.notes.push_back(srvtext::Text(lang, "server.usage.note.cached"));
  if (rows.empty()) r.notes.push_back(srvtext::Text(lang, "server.usage.note.no_report"));
  if (r.settings.pricing_is_default) {
    r.notes.push_back(srvtext::Text(lang, "server.usage.note.default_prices", {{"source", r.settings.pricing.note}}));
  }
  if (!rows.empty()) r.days = std::move(rows);
  return {std::move(r), base::Ok()};
}

}  // namespace tavmo::usage
