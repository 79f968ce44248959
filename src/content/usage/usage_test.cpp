#include "content/usage/usage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "backends/storage/drivers/local/local.h"
#include "content/usage/csv.h"

namespace tavmo::usage {
namespace {

base::Time day(const char* s) { return *ParseDay(s); }

TEST(UsageCSV, QuotingAndRefusals) {
  CSVReader r("a, \"b,c\",\"say \"\"hi\"\"\"\r\n\r\n\"two\nlines\",x\nlast");
  auto one = r.Next();
  ASSERT_TRUE(one && *one);
  EXPECT_EQ(**one, (std::vector<std::string>{"a", "b,c", "say \"hi\""}));
  auto two = r.Next();
  ASSERT_TRUE(two && *two);
  EXPECT_EQ(**two, (std::vector<std::string>{"two\nlines", "x"}));
  auto three = r.Next();
  ASSERT_TRUE(three && *three);
  EXPECT_EQ(**three, std::vector<std::string>{"last"});
  auto end = r.Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);

  for (const char* bad : {"a\"b,c\n", "\"open,c\n", "\"closed\"x,c\n"}) {
    CSVReader b(bad);
    EXPECT_FALSE(b.Next()) << bad;
  }
  // A trailing comma is one more empty field.
  CSVReader e("a,\n");
  EXPECT_EQ(*e.Next().value(), (std::vector<std::string>{"a", ""}));
}

TEST(UsageParse, ColumnsAndRows) {
  const std::string file =
      " Date ,BUCKET_ID,bucket_name,storage_byte_hours,stored_gb,uploaded_gb,downloaded_bytes,"
      "downloaded_favored_bytes,api_txn_class_a,api_txn_class_d,reporting_location\n"
      "2026-12-01,b1,photos,48000000000,5,0.5,1000,200,7,3000.9,eu\n"
      ",,,,,,,,1,2\n"
      "not a date,b2,docs,0,5,,x,,,\n";
  auto rows = B2::parse(file, day("2026-12-09"));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 3u);
  const Day& a = (*rows)[0];
  EXPECT_EQ(DayText(a.date), "2026-12-01");
  EXPECT_EQ(a.scope, "bucket");
  EXPECT_EQ(a.bucket, "photos");
  EXPECT_EQ(a.location, "eu");
  EXPECT_EQ(a.stored_bytes, 5000000000);
  EXPECT_EQ(a.uploaded_bytes, 500000000);
  EXPECT_EQ(a.downloaded_bytes, 1000);
  EXPECT_EQ(a.free_egress_bytes, 200);
  EXPECT_EQ(a.ops_d, 3000);  // a decimal count is truncated
  EXPECT_EQ((*rows)[1].scope, "account");
  EXPECT_EQ(DayText((*rows)[1].date), "2026-12-09") << "an empty date is the day read";
  EXPECT_EQ(DayText((*rows)[2].date), "2026-12-09");
  EXPECT_EQ((*rows)[2].downloaded_bytes, 0);

  auto missing = B2::parse("date,bucket_id\n", day("2026-12-01"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing column \"storage_byte_hours\" - is this a B2 usage report?");
  auto broken = B2::parse("date,bucket_id,storage_byte_hours\n2026-12-01,\"b,1\n", day("2026-12-01"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("read row: ")) << broken.error().message();
}

Day row(const char* date, const char* scope, const char* bucket, int64_t stored, double byte_hours = 0) {
  Day d;
  d.date = day(date);
  d.provider = "b2";
  d.source = "provider";
  d.scope = scope;
  d.bucket = bucket;
  d.stored_bytes = stored;
  d.byte_hours = byte_hours;
  return d;
}

TEST(UsageSums, TotalsBucketsTrend) {
  std::vector<Day> rows = {
      row("2026-12-01", "bucket", "a", 5000000000, 48000000000),  // byte hours win: 2 GB
      row("2026-12-01", "bucket", "b", 1000000000),
      row("2026-12-02", "bucket", "a", 3000000000),
      row("2026-12-02", "account", "", 0),
  };
  rows[3].ops_d = 40;
  rows[0].ops_a = 2;
  rows[2].downloaded_bytes = 7;
  Totals t = SumBuckets(rows);
  EXPECT_EQ(t.days, 2);
  EXPECT_DOUBLE_EQ(t.avg_stored_bytes, 3e9);
  EXPECT_EQ(t.peak_stored_bytes, 3000000000);
  EXPECT_EQ(t.ops_a, 2);
  EXPECT_EQ(t.ops_d, 0);
  EXPECT_EQ(t.account_ops["D"], 40);
  EXPECT_EQ(t.account_ops_total, 40);
  EXPECT_EQ(t.downloaded_bytes, 7);

  auto b = PerBucket(rows);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].label, "a");
  EXPECT_DOUBLE_EQ(b[0].avg_stored_bytes, 2.5e9);
  EXPECT_EQ(b[1].label, "b");
  EXPECT_DOUBLE_EQ(b[1].avg_stored_bytes, 0.5e9) << "divided by the days of all buckets";

  auto tr = Trend(rows);
  ASSERT_EQ(tr.size(), 2u);
  EXPECT_EQ(tr[0].date, "2026-12-01");
  EXPECT_DOUBLE_EQ(tr[0].stored_bytes, 3e9);
  EXPECT_DOUBLE_EQ(tr[1].stored_bytes, 3e9);

  Totals none = SumBuckets({});
  EXPECT_EQ(none.days, 0);
  EXPECT_TRUE(PerBucket({}).empty());
  EXPECT_TRUE(Trend({}).empty());
}

TEST(UsageSums, EstimateWithTheDefaultPrices) {
  Pricing p = DefaultPricing("b2");
  EXPECT_TRUE(p.note.starts_with("https://") && p.note.ends_with(", read 2026-09-11")) << p.note;
  Totals t;
  t.days = 30;
  t.avg_stored_bytes = 15e9;
  t.downloaded_bytes = 20e9;
  Cost c = Estimate(p, t);
  EXPECT_NEAR(c.billable_gb_months, 5.0 * 720 / 730, 1e-9);
  EXPECT_NEAR(c.storage_cost, 0.00695 * 5.0 * 720 / 730, 1e-12);
  EXPECT_FALSE(c.storage_covered);
  EXPECT_NEAR(c.allowance_gb, 3.0 * 15 * 720 / 730, 1e-9);
  EXPECT_EQ(c.billable_gb, 0);
  EXPECT_TRUE(c.egress_covered);

  Totals ops;
  ops.days = 10;
  ops.ops_d = 20000;
  ops.account_ops["D"] = 10000;
  Cost oc = Estimate(p, ops);
  EXPECT_EQ(oc.free_ops, 25000);
  EXPECT_EQ(oc.billable_ops, 5000);
  EXPECT_NEAR(oc.ops_cost, 0.002, 1e-12);
  EXPECT_NEAR(oc.total, 0.002, 1e-12);

  Cost zero = Estimate(p, Totals{});
  EXPECT_EQ(zero.currency, "USD");
  EXPECT_EQ(zero.total, 0);
  EXPECT_FALSE(zero.egress_covered);
}

// Report files in a local folder read through the local driver.
class UsageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tavmo-usage-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto d = std::make_shared<storage::local::Driver>();
    ASSERT_TRUE(d->Init(base::Background(), storage::Config{{"path", dir.string()}}));
    b2.Driver = d;
    b2.Prefix = "/usage/";
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void write(const std::string& rel, const std::string& body) {
    std::filesystem::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << body;
  }
  std::filesystem::path dir;
  B2 b2;
};

constexpr const char* kHeader = "date,bucket_id,bucket_name,storage_byte_hours,stored_gb\n";

TEST_F(UsageFiles, DayFilesFallbackAndRange) {
  write("usage/2026-12-01/usage.b.csv", std::string(kHeader) + "2026-12-01,id2,zeta,0,1\n");
  write("usage/2026-12-01/usage.a.csv", std::string(kHeader) + "2026-12-01,id1,alpha,0,2\n,,,,\n");
  write("usage/2026-12-01/usage.audit-x.csv", "not a report");
  write("usage/2026-12-01/usage.x.reportingLocations.csv", "not a report");
  write("usage/2026-12-01/other.csv", "not a report");
  auto files = b2.usageFiles(base::Background(), day("2026-12-01"));
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ(*files, (std::vector<std::string>{"usage/2026-12-01/usage.a.csv", "usage/2026-12-01/usage.b.csv"}));

  // Only ignored names, with an account id: the account's own file.
  write("usage/2026-12-02/usage.audit-y.csv", "x");
  b2.AccountID = "42";
  write("usage/2026-12-02/usage.account-42.csv", std::string(kHeader) + "2026-12-02,id1,alpha,0,3\n");
  std::filesystem::remove(dir / "usage/2026-12-02/usage.account-42.csv");
  files = b2.usageFiles(base::Background(), day("2026-12-02"));
  ASSERT_TRUE(files);
  EXPECT_EQ(*files, std::vector<std::string>{"usage/2026-12-02/usage.account-42.csv"});
  EXPECT_EQ(b2.Path(day("2026-12-02")), "usage/2026-12-02/usage.account-42.csv");
  write("usage/2026-12-03/usage.account-42.csv", std::string(kHeader) + "2026-12-03,id1,alpha,0,3\n");

  // The range, either way round: rows sorted by date, account rows first,
  // then by bucket; days without files add nothing.
  auto rows = b2.Fetch(base::Background(), day("2026-12-04"), day("2026-11-30"));
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> got;
  for (const Day& d : *rows) got.push_back(DayText(d.date) + " " + d.scope + " " + d.bucket);
  EXPECT_EQ(got, (std::vector<std::string>{"2026-12-01 account ", "2026-12-01 bucket alpha", "2026-12-01 bucket zeta",
                                           "2026-12-03 bucket alpha"}));

  // A file without the columns names itself and its day.
  write("usage/2026-12-05/usage.bad.csv", "date,bucket_id\n");
  auto bad = b2.Fetch(base::Background(), day("2026-12-05"), day("2026-12-05"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "usage/b2: 2026-12-05: usage/2026-12-05/usage.bad.csv: missing column \"storage_byte_hours\" - is this a "
            "B2 usage report?");
}

TEST_F(UsageFiles, ServiceCachesByProviderStorageAndRange) {
  write("usage/2026-12-01/usage.a.csv", std::string(kHeader) + "2026-12-01,id1,alpha,0,2\n");
  struct settings final : dbsetting::Getter {
    std::map<std::string, std::string> v;
    base::Result<std::string> GetSetting(const base::Context&, std::string_view key) override {
      auto it = v.find(std::string(key));
      if (it == v.end()) return base::Fail(base::Errorf("no row"));
      return it->second;
    }
  };
  auto s = std::make_shared<settings>();
  int looked = 0;
  base::Time now = base::FromUnixSeconds(1798600000);
  Service svc(
      s,
      [&](const base::Context&, std::string_view name) -> base::Result<storage::DriverPtr> {
        looked++;
        if (name != "reports") return base::Fail(base::Errorf("storage not found"));
        return b2.Driver;
      },
      std::chrono::hours(1), [&] { return now; });

  auto [off, offErr] = svc.MakeReport(base::Background(), day("2026-12-01"), day("2026-12-01"));
  ASSERT_TRUE(offErr);
  EXPECT_FALSE(off.configured);
  auto offJSON = ReportJSON(off);
  EXPECT_TRUE(offJSON["buckets"].is_null());
  EXPECT_TRUE(offJSON["trend"].is_null());

  s->v = {{"usage.provider", " B2 "}, {"usage.report_storage", "nope"}, {"usage.prefix", "usage"},
          {"usage.pricing", "[1]"}};
  auto [failed, err] = svc.MakeReport(base::Background(), day("2026-12-01"), day("2026-12-01"));
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "usage: report storage \"nope\": storage not found");
  EXPECT_TRUE(failed.settings.pricing_is_default) << "a price list that does not decode";

  s->v["usage.report_storage"] = "reports";
  auto [fresh, ok] = svc.MakeReport(base::Background(), day("2026-12-01"), day("2026-12-01"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(fresh.totals.days, 1);
  ASSERT_EQ(fresh.notes.size(), 1u);  // the default prices
  // The prefix moved, within the hour: the cached rows stand.
  s->v["usage.prefix"] = "elsewhere";
  auto [cached, ok2] = svc.MakeReport(usage::WithLanguage(base::Background(), "tr"), day("2026-12-01"), day("2026-12-01"));
  ASSERT_TRUE(ok2);
  EXPECT_EQ(cached.totals.days, 1);
  ASSERT_EQ(cached.notes.size(), 2u);
  EXPECT_EQ(cached.notes[0], "Bu yanıt önbellekten verildi.");
  // After the hour the folder is read again: no report there.
  now += std::chrono::hours(2);
  auto [later, ok3] = svc.MakeReport(base::Background(), day("2026-12-01"), day("2026-12-01"));
  ASSERT_TRUE(ok3);
  EXPECT_EQ(later.totals.days, 0);
  EXPECT_FALSE(later.days.has_value());
  ASSERT_EQ(later.notes.size(), 2u);
  EXPECT_EQ(later.notes[0],
            "The provider has published no report for this range yet - B2 writes each day's file the following day.");
  // A stored price list is used as it is.
  s->v["usage.pricing"] = R"({"currency":"EUR","storage_per_gb_month":1})";
  EXPECT_FALSE(svc.ReadSettings(base::Background()).pricing_is_default);
  EXPECT_EQ(svc.ReadSettings(base::Background()).pricing.currency, "EUR");
  EXPECT_FALSE(SettingSpecs().Provider.Validate("s3"));
  EXPECT_FALSE(SettingSpecs().Pricing.Validate("[]"));
}

}  // namespace
}  // namespace tavmo::usage
