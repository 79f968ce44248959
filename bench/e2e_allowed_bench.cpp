// "May I encrypt here?" for a listing: POST /api/files/e2e/allowed with 100
// folders, answered by the handler over a SQLite catalogue under the
// policy "approval" (each folder looked up for an approval), as a person
// who holds files.encrypt. Side by side in one run:
//   - the endpoint, which reads the person's facts once per storage;
//   - the reference: the same 100 folders asked one by one (AnswerForKind).
// Prints both medians and the endpoint's median over the goal (20 ms).
//
// bench-deps: tavmo_handlers_e2epolicyapi tavmo_e2epolicy tavmo_db tavmo_db_drivers_sqlite tavmo_pathkey tavmo_auth tavmo_lib_http tavmo_lib_sql
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/e2epolicy/e2epolicy.h"
#include "access/e2epolicy/requests.h"
#include "base/context.h"
#include "bench_store.h"
#include "big_file.h"
#include "httpapi/handlers/e2epolicyapi/e2epolicyapi.h"
#include "kit/pathkey/pathkey.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "result_line.h"
#include "signin/auth/user.h"

namespace {

using Clock = std::chrono::steady_clock;

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  namespace e2e = tavmo::e2epolicy;
  tavmo::bench::TempDir tmp("e2e-allowed");
  if (tmp.path.empty()) return 1;
  tavmo::base::Context ctx;
  auto cat = tavmo::bench::OpenCatalogue(ctx, tmp.path);
  if (!cat) return 1;
  const int64_t sid = cat->storage.ID;
  nlohmann::json items = nlohmann::json::array();
  std::vector<std::string> rels;
  for (int i = 0; i < 100; ++i) {
    std::string rel = "team/f" + std::to_string(i);
    tavmo::model::Node n;
    n.StorageID = sid;
    n.Path = "/" + rel;
    n.PathHash = tavmo::pathkey::Hash(sid, n.Path);
    n.StorageKey = rel;
    n.Name = "f" + std::to_string(i);
    n.Type = "dir";
    n.SeenAt = tavmo::base::Now();
    if (!cat->store->CreateNode(ctx, n)) return 1;
    items.push_back({{"path", "bench://" + rel}, {"kind", "folder"}});
    rels.push_back(rel);
  }
  if (!cat->store->UpsertSetting(ctx, e2e::SettingPolicy, "approval")) return 1;
  auto person = cat->store->CreateUser(ctx, "ann@bench.test", "", "user", "en", "UTC");
  if (!person) return 1;

  e2e::Options o;
  o.Store = cat->store;
  auto policy = e2e::New(o);
  e2e::RequestsOptions ro;
  ro.Store = cat->store;
  ro.Policy = policy;
  auto files = std::make_shared<tavmo::handlers::e2epolicyapi::E2EPolicyFiles>();
  files->Store = cat->store;
  files->Policy = policy;
  files->Requests = std::make_shared<e2e::Requests>(ro);
  const std::string body = nlohmann::json{{"items", items}}.dump();

  auto endpoint = [&] {
    auto r = tavmo::http::NewRequest("POST", "/api/files/e2e/allowed", body);
    r = r.WithContext(tavmo::auth::WithUser(r.Context(), *person));
    auto rec = tavmo::http::Serve(
        [&](tavmo::http::ResponseWriter& w, tavmo::http::Request& rq) { files->Allowed(w, rq); }, std::move(r));
    return rec.code == 200 && rec.body.find("\"request\"") != std::string::npos;
  };
  auto oneByOne = [&] {
    int asked = 0;
    for (const auto& rel : rels) asked += policy->AnswerForKind(ctx, &*person, &cat->storage, rel, "folder").Answer == "request";
    return asked == 100;
  };
  if (!endpoint() || !oneByOne()) {
    std::fprintf(stderr, "the answers are not \"request\" for every folder\n");
    return 1;
  }
  std::vector<double> ours, ref;
  for (int round = 0; round < 60; ++round) {
    auto t0 = Clock::now();
    endpoint();
    auto t1 = Clock::now();
    oneByOne();
    auto t2 = Clock::now();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    ref.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  const double p50 = medianMs(ours), refP50 = medianMs(ref);
  std::printf("e2e allowed, 100 folders: endpoint p50 %.2f ms, one by one p50 %.2f ms, ratio %.2f\n", p50, refP50,
              refP50 > 0 ? p50 / refP50 : 0);
  tavmo::bench::ResultLine("e2e allowed 100 items p50 / 20 ms", p50 / 20.0, "<= 1.0", 1.0, true);
  return 0;
}
