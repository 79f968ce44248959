#include "httpapi/metrics/metrics.h"
#include "httpapi/metrics/plugin_ops.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include <re2/re2.h>

#include "base/strings.h"
#include "lib/http/recorder.h"
#include "backends/rowgate/rowgate.h"
#include "backends/throughput/throughput.h"

namespace tavmo::metrics {
namespace {

// A strict reader of the text exposition format: every line is a HELP or
// TYPE comment or a sample of a declared family.
struct ExpositionSample {
  std::string name;
  std::map<std::string, std::string> labels;
  double value = 0;
};

std::vector<ExpositionSample> parseExposition(const std::string& text, std::map<std::string, std::string>* types) {
  static const RE2 help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .*)");
  static const RE2 type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
  static const RE2 sample(R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? ([-+]?(?:[0-9.eE+-]+|Inf|NaN))(?: -?[0-9]+)?)");
  static const RE2 label(R"(([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)\",?)");
  std::vector<ExpositionSample> out;
  for (const auto& line : base::Split(text, "\n")) {
    if (line.empty()) continue;
    std::string name, kind, labels, value;
    if (RE2::FullMatch(line, help, &name)) continue;
    if (RE2::FullMatch(line, type, &name, &kind)) {
      EXPECT_EQ(types->count(name), 0u) << "declared twice: " << name;
      (*types)[name] = kind;
      continue;
    }
    if (!RE2::FullMatch(line, sample, &name, &labels, &value)) {
      ADD_FAILURE() << "not an exposition line: " << line;
      continue;
    }
    std::string family = name;
    for (std::string suffix : {"_bucket", "_sum", "_count"}) {
      if (!types->count(family) && family.ends_with(suffix)) family = family.substr(0, family.size() - suffix.size());
    }
    EXPECT_TRUE(types->count(family)) << "sample before its TYPE: " << line;
    ExpositionSample s{name, {}, std::stod(value == "+Inf" ? "inf" : value)};
    re2::StringPiece in(labels);
    std::string k, v;
    while (RE2::Consume(&in, label, &k, &v)) s.labels[k] = v;
    EXPECT_TRUE(in.empty()) << "bad labels: " << line;
    out.push_back(std::move(s));
  }
  return out;
}

const ExpositionSample* findSample(const std::vector<ExpositionSample>& all, const std::string& name,
                                   const std::map<std::string, std::string>& labels) {
  for (const auto& s : all)
    if (s.name == name && s.labels == labels) return &s;
  return nullptr;
}

TEST(MetricsExposition, FirstScrapeParsesWithZeroSeries) {
  auto w = http::Serve(Handler(), http::NewRequest("GET", "/metrics"));
  ASSERT_EQ(w.code, 200);
  EXPECT_EQ(w.Result().Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_TRUE(base::Contains(w.body, "\ntavmo_guard_refusals_total{guard=\"disk\"} 0\n")) << w.body;
  std::map<std::string, std::string> types;
  auto samples = parseExposition(w.body, &types);
  for (std::string guard : {"disk", "quota"}) {
    auto* s = findSample(samples, "tavmo_guard_refusals_total", {{"guard", guard}});
    ASSERT_TRUE(s) << guard;
    EXPECT_EQ(s->value, 0);
  }
  for (std::string cause : {"unreachable", "misconfigured"})
    EXPECT_TRUE(findSample(samples, "tavmo_captcha_fallback_total", {{"cause", cause}}));
  EXPECT_TRUE(findSample(samples, "tavmo_staging_swept_total", {{"kind", "orphan"}}));
  EXPECT_TRUE(findSample(samples, "tavmo_cache_bytes", {}));
  for (const auto& s : samples) EXPECT_NE(s.name, "tavmo_cache_events_total");
  EXPECT_EQ(types["tavmo_guard_refusals_total"], "counter");
  EXPECT_EQ(types["tavmo_cache_bytes"], "gauge");
  EXPECT_TRUE(findSample(samples, "process_resident_memory_bytes", {}));
  EXPECT_GT(findSample(samples, "process_open_fds", {})->value, 0);
}

TEST(MetricsExposition, TransfersRowGatesAndGuards) {
  Get().GuardRefusals.Add({"quota"});
  throughput::Observe(77, throughput::kRead, 65535, std::chrono::milliseconds(250));
  throughput::Observe(77, throughput::kRead, 1 << 20, std::chrono::seconds(2));
  auto release = rowgate::Move(78);
  std::map<std::string, std::string> types;
  auto samples = parseExposition(Gather(), &types);
  release();

  EXPECT_EQ(findSample(samples, "tavmo_guard_refusals_total", {{"guard", "quota"}})->value, 1);
  auto* bytes = findSample(samples, "tavmo_transfer_bytes_total", {{"storage", "77"}, {"direction", "read"}});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->value, 65535 + (1 << 20));  // the small transfer counts here
  auto* count = findSample(samples, "tavmo_transfer_duration_seconds_count", {{"storage", "77"}, {"direction", "read"}});
  ASSERT_TRUE(count);
  EXPECT_EQ(count->value, 2);
  EXPECT_EQ(findSample(samples, "tavmo_transfer_duration_seconds_bucket",
                       {{"storage", "77"}, {"direction", "read"}, {"le", "0.5"}})->value,
            1);
  auto* rate = findSample(samples, "tavmo_storage_throughput_bytes_per_second", {{"storage", "77"}, {"direction", "read"}});
  ASSERT_TRUE(rate);
  EXPECT_DOUBLE_EQ(rate->value, (1 << 20) / 2.0);  // only the sampled transfer
  auto* changes = findSample(samples, "tavmo_rowgate_changes", {{"storage", "78"}});
  ASSERT_TRUE(changes);
  EXPECT_EQ(changes->value, 1);
  EXPECT_TRUE(findSample(samples, "tavmo_rowgate_lapsed_wants_total", {{"storage", "78"}}));
  EXPECT_EQ(types["tavmo_rowgate_long_changes_total"], "counter");
  EXPECT_EQ(types["tavmo_transfer_duration_seconds"], "histogram");
}

// What the plug-in drivers count lands in the three plug-in series.
TEST(MetricsExposition, PluginDriverCounts) {
  auto ops = PluginOps();
  ops->Count("s3x", "list", "ok");
  ops->Count("s3x", "list", "busy");
  ops->Observe("s3x", "list", 0.07);
  ops->AddInFlight("s3x", 1);
  ops->AddInFlight("s3x", 1);
  ops->AddInFlight("s3x", -1);
  std::map<std::string, std::string> types;
  auto samples = parseExposition(Gather(), &types);
  EXPECT_EQ(findSample(samples, "tavmo_plugin_ops_total", {{"plugin", "s3x"}, {"op", "list"}, {"outcome", "busy"}})->value,
            1);
  EXPECT_EQ(findSample(samples, "tavmo_plugin_op_duration_seconds_bucket",
                       {{"plugin", "s3x"}, {"op", "list"}, {"le", "0.1"}})->value,
            1);
  EXPECT_EQ(findSample(samples, "tavmo_plugin_op_duration_seconds_bucket",
                       {{"plugin", "s3x"}, {"op", "list"}, {"le", "0.025"}})->value,
            0);
  EXPECT_EQ(findSample(samples, "tavmo_plugin_in_flight", {{"plugin", "s3x"}})->value, 1);
  EXPECT_EQ(PluginOps(), ops);
}

}  // namespace
}  // namespace tavmo::metrics
