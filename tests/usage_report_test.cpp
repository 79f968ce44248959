// The usage report through the real executable: sample daily reports of
// the object store in a local storage "reports" (tests/support/
// usage_samples.py), the usage settings, and GET /api/admin/usage with
// its range rules, its notes in English and Turkish, the cache, a report
// storage that does not exist (502 with the hint, nothing cached), a
// tenant's administrator (403) and an instance without the settings.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/catalogue_sql.h"
#include "support/command.h"
#include "support/protocol_suite.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kUrRoot = "root@usage.test";
constexpr const char* kUrPassword = "usage report password 1";

class UsageReport : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new fs::path(testproc::FreshDir("usage_report"));
    for (const char* d : {"data", "reports"}) fs::create_directories(*work_ / d);
    std::string script = (fs::path(__FILE__).parent_path() / "support" / "usage_samples.py").string();
    auto made = testcmd::Run({"python3", script, (*work_ / "reports").string(), "--prefix", "usage", "--from",
                              "2026-12-01", "--days", "3", "--account", "42"},
                             "", 60s);
    ASSERT_EQ(made.code, 0) << made.out;
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_EMAIL=") + kUrRoot,
                                    std::string("TAVMO_ADMIN_PASSWORD=") + kUrPassword, "TAVMO_MULTI_TENANT=true",
                                    "TAVMO_TENANT_DOMAIN=tenants.test"};
    proc_ = new testproc::Process(TAVMO_BIN, testproc::Options{env, {"serve"}, "usage_report", std::nullopt,
                                                               *work_ / "data"});
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Log();
    root_ = new std::string(testproto::SignInCookie(proc_->port(), kUrRoot, kUrPassword));
    auto st = call(*root_, "POST", "/api/admin/storages",
                   {{"name", "reports"}, {"driver", "local"}, {"config", {{"path", (*work_ / "reports").string()}}}});
    ASSERT_EQ(st.status, 200) << st.body;
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
    delete root_;
    if (work_) fs::remove_all(*work_);
    delete work_;
  }

  static testproc::Answer call(const std::string& auth, const std::string& method, const std::string& path,
                               const json& body = nullptr, const std::string& host = "") {
    std::string h = host.empty() ? "127.0.0.1:" + std::to_string(proc_->port()) : host;
    return testproc::SendAs(proc_->port(), h, method, path,
                            auth + (body.is_null() ? "" : "Content-Type: application/json\r\n"),
                            body.is_null() ? "" : body.dump());
  }
  static void set(const std::string& key, const std::string& value) {
    std::string out = testproc::CatalogueSQL(*work_ / "data/instance.sqlite",
                                             "INSERT OR REPLACE INTO settings (setting_key, value) VALUES (?, ?)",
                                             {key, value});
    ASSERT_EQ(out.rfind("error", 0), std::string::npos) << out;
  }
  static json report(const std::string& query, int want = 200) {
    auto a = call(*root_, "GET", "/api/admin/usage" + query);
    EXPECT_EQ(a.status, want) << query << ": " << a.body;
    return json::parse(a.body, nullptr, false);
  }

  static inline fs::path* work_ = nullptr;
  static inline testproc::Process* proc_ = nullptr;
  static inline std::string* root_ = nullptr;
};

TEST_F(UsageReport, A_NotConfigured) {
  json r = report("?days=7");
  EXPECT_EQ(r["configured"], false);
  EXPECT_TRUE(r["buckets"].is_null());
  EXPECT_TRUE(r["trend"].is_null());
  EXPECT_EQ(r["totals"]["days"], 0);
}

TEST_F(UsageReport, B_RangeRefusals) {
  for (const char* q : {"?days=0", "?days=-3", "?days=x"}) {
    EXPECT_EQ(report(q, 400)["error"], "days must be a positive number") << q;
  }
  EXPECT_EQ(report("?to=2026-01-31", 400)["error"], "from must be a date, YYYY-MM-DD");
  EXPECT_EQ(report("?from=2026-01-01&to=31.01.2026", 400)["error"], "to must be a date, YYYY-MM-DD");
  EXPECT_EQ(report("?from=2026-02-30", 400)["error"], "from must be a date, YYYY-MM-DD");
  // 1000 days count as 400 ending today; a range given backwards is put in order.
  json wide = report("?days=1000");
  auto dayNumber = [](const std::string& s) {
    std::chrono::year_month_day d{std::chrono::year(std::stoi(s.substr(0, 4))),
                                  std::chrono::month(std::stoi(s.substr(5, 2))),
                                  std::chrono::day(std::stoi(s.substr(8, 2)))};
    return std::chrono::sys_days(d).time_since_epoch().count();
  };
  EXPECT_EQ(dayNumber(wide["to"]) - dayNumber(wide["from"]), 399) << wide["from"] << " " << wide["to"];
  json swapped = report("?from=2026-02-10&to=2026-02-01");
  EXPECT_EQ(swapped["from"], "2026-02-01");
  EXPECT_EQ(swapped["to"], "2026-02-10");
}

TEST_F(UsageReport, C_TheSampleReports) {
  set("usage.provider", "b2");
  set("usage.report_storage", "reports");
  set("usage.prefix", "usage");
  set("usage.account_id", "42");
  json r = report("?from=2026-12-01&to=2026-12-03");
  EXPECT_EQ(r["configured"], true);
  EXPECT_EQ(r["from"], "2026-12-01");
  EXPECT_EQ(r["totals"]["days"], 3);
  ASSERT_EQ(r["trend"].size(), 3u) << r.dump();
  EXPECT_EQ(r["trend"][0]["date"], "2026-12-01");
  EXPECT_DOUBLE_EQ(r["trend"][0]["stored_bytes"].get<double>(), 14.5e9);
  EXPECT_DOUBLE_EQ(r["trend"][2]["stored_bytes"].get<double>(), 18.5e9);
  EXPECT_EQ(r["totals"]["account_ops"]["D"], 9000);
  ASSERT_EQ(r["buckets"].size(), 2u);
  EXPECT_EQ(r["buckets"][0]["label"], "photos (us-west)");
  EXPECT_EQ(r["cost"]["currency"], "USD");
  EXPECT_EQ(r["settings"]["pricing_is_default"], true);
  ASSERT_EQ(r["notes"].size(), 1u) << r.dump();
  EXPECT_TRUE(r["notes"][0].get<std::string>().starts_with("Prices are tavmo's defaults (https://")) << r["notes"];

  json again = report("?from=2026-12-01&to=2026-12-03&lang=tr");
  ASSERT_EQ(again["notes"].size(), 2u) << again.dump();
  EXPECT_EQ(again["notes"][0], "Bu yanıt önbellekten verildi.");
  EXPECT_TRUE(again["notes"][1].get<std::string>().starts_with("Fiyatlar tavmo'nun varsayılanlarıdır")) << again["notes"];
  // No report in a range of other days.
  json none = report("?from=2025-01-01&to=2025-01-02");
  EXPECT_EQ(none["totals"]["days"], 0);
  EXPECT_TRUE(none["trend"].is_array());
  EXPECT_NE(none.value("notes", json::array()).dump().find("no report"), std::string::npos) << none.dump();
}

TEST_F(UsageReport, D_AWrongReportStorage) {
  set("usage.report_storage", "nope");
  json r = report("?from=2026-11-01&to=2026-11-02", 502);
  EXPECT_EQ(r["hint"], "check Settings → Usage: the report storage must exist and be readable");
  EXPECT_EQ(r["settings"]["report_storage"], "nope");
  EXPECT_NE(r.value("error", "").find("\"nope\""), std::string::npos) << r.dump();
  // Nothing was cached: with the setting mended the files are read.
  set("usage.report_storage", "reports");
  json ok = report("?from=2026-11-01&to=2026-12-01");
  EXPECT_EQ(ok["totals"]["days"], 1);
  EXPECT_EQ(ok.value("notes", json::array()).dump().find("cache"), std::string::npos) << ok.dump();
}

TEST_F(UsageReport, E_ATenantsAdministrator) {
  auto t = call(*root_, "POST", "/api/admin/providers", {{"slug", "acme"}, {"name", "acme"}, {"auth_type", "local"}});
  ASSERT_EQ(t.status, 201) << t.body;
  int64_t acme = json::parse(t.body)["id"];
  auto made = call(*root_, "POST", "/api/admin/users",
                   {{"email", "boss@acme.test"}, {"password", kUrPassword}, {"role", "admin"}, {"provider_id", acme}});
  ASSERT_EQ(made.status, 200) << made.body;
  auto in = testproc::SendAs(proc_->port(), "acme.tenants.test", "POST", "/api/auth/login",
                             "Content-Type: application/json\r\n",
                             json{{"email", "boss@acme.test"}, {"password", kUrPassword}}.dump());
  ASSERT_EQ(in.status, 200) << in.body;
  std::string boss = "Cookie: tavmo_session=" + json::parse(in.body).value("token", "") + "\r\n";
  auto a = call(boss, "GET", "/api/admin/usage", nullptr, "acme.tenants.test");
  EXPECT_EQ(a.status, 403) << a.body;
  EXPECT_EQ(json::parse(a.body, nullptr, false).value("error", ""), "supertenant_only") << a.body;
}

}  // namespace
