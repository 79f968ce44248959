#include "httpapi/handlers/usageapi/usageapi.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "lib/http/request.h"

namespace tavmo::handlers::usageapi {

namespace {

using ojson = nlohmann::ordered_json;

constexpr int64_t kDefaultDays = 30;
constexpr int64_t kMostDays = 400;

}  // namespace

usageSpan usageRange(const http::Request& r, base::Time now) {
  usageSpan out;
  base::Time today = *usage::ParseDay(usage::DayText(now));
  std::string from = r.QueryValue("from"), to = r.QueryValue("to");
  if (!from.empty() || !to.empty()) {
    auto f = usage::ParseDay(from);
    if (!f) {
      out.error = "from must be a date, YYYY-MM-DD";
      return out;
    }
    base::Time t = today;
    if (!to.empty()) {
      auto parsed = usage::ParseDay(to);
      if (!parsed) {
        out.error = "to must be a date, YYYY-MM-DD";
        return out;
      }
      t = *parsed;
    }
    if (t < *f) std::swap(*f, t);
    out.from = *f;
    out.to = t;
    return out;
  }
  int64_t days = kDefaultDays;
  if (std::string d = r.QueryValue("days"); !d.empty()) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
    if (ec == std::errc::result_out_of_range && end == d.data() + d.size() && d.front() != '-') {
      v = kMostDays;
    } else if (ec != std::errc() || end != d.data() + d.size() || v < 1) {
      out.error = "days must be a positive number";
      return out;
    }
    days = std::min(v, kMostDays);
  }
  out.to = today;
  out.from = today - std::chrono::seconds(86400 * (days - 1));
  return out;
}

void Usage::Report(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(
          w, r, "storage usage and cost apply to the whole instance and are managed by the platform operator")) {
    return;
  }
  if (!Service) {
    kit::WriteJSON(w, 503, ojson{{"error", "usage reporting is not wired on this instance"}});
    return;
  }
  usageSpan span = usageRange(r, Now ? Now() : base::Now());
  if (!span.error.empty()) {
    kit::WriteJSON(w, 400, ojson{{"error", span.error}});
    return;
  }
  base::Context ctx = r.Context();
  std::string lang = r.Query().Has("lang") ? r.QueryValue("lang") : kit::RequestLang(r);
  if (!lang.empty()) ctx = usage::WithLanguage(ctx, lang);
  auto [report, st] = Service->MakeReport(ctx, span.from, span.to);
  if (!st) {
    kit::WriteJSON(w, 502, ojson{{"error", st.error().message()},
                                 {"hint", "check Settings → Usage: the report storage must exist and be readable"},
                                 {"settings", usage::SettingsJSON(Service->ReadSettings(ctx))}});
    return;
  }
  kit::WriteJSON(w, 200, usage::ReportJSON(report));
}

void RegisterUsage(routes::HandlerSet& set, std::shared_ptr<const Usage> u) {
  set.Set("Usage.Report", [u](http::ResponseWriter& w, http::Request& r) { u->Report(w, r); });
}

}  // namespace tavmo::handlers::usageapi
