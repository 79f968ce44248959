// The starred list beside the store's plain listing, in one run: 10,000
// starred files read through GET /api/files/manager/star/list (20 pages of
// 500 rows, each page's rows built and written as JSON) against the store's
// plain listing of the folder holding the same 10,000 files
// (ListNodesByParent). Rounds alternate ours and the reference
// (TAVMO_BENCH_ROUNDS, default 3) and print each ratio and the median.
//
// bench-deps: tavmo_handlers_meta tavmo_handlers_fm tavmo_db_drivers_sqlite tavmo_db tavmo_storage_drivers_local tavmo_filebody tavmo_lib_http tavmo_auth tavmo_pathkey

#include <algorithm>
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_catalogue.h"
#include "best_time.h"
#include "big_file.h"
#include "kit/pathkey/pathkey.h"
#include "lib/http/recorder.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/meta/meta.h"

namespace {

using namespace tavmo;

constexpr int kStarred = 10000;
constexpr int kPage = 500;

}  // namespace

int main() {
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  base::Context ctx = base::Background();
  bench::TempDir tmp("starred");
  auto catalogue = bench::OpenCatalogue(ctx, tmp.path);
  if (!catalogue) return 1;
  std::shared_ptr<db::Store> store = catalogue->store;
  const model::Storage st = catalogue->storage;
  auto user = store->CreateUser(ctx, "bench@starred.test", "", "admin", "en", "UTC");
  if (!user) return 1;

  model::Node folder;
  folder.StorageID = st.ID;
  folder.Name = "starred";
  folder.Path = "/starred";
  folder.PathHash = pathkey::Hash(st.ID, folder.Path);
  folder.Type = "dir";
  folder = *store->CreateNode(ctx, folder);
  auto filled = store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    for (int i = 0; i < kStarred; ++i) {
      model::Node n;
      n.StorageID = st.ID;
      n.ParentID = folder.ID;
      n.Name = "file-" + std::to_string(i) + ".txt";
      n.Path = "/starred/" + n.Name;
      n.PathHash = pathkey::Hash(st.ID, n.Path);
      n.Type = "file";
      n.Size = i;
      n.Mime = "text/plain";
      auto made = TRY(store->CreateNode(tx, n));
      TRY(store->SetUserNodeMeta(tx, user->ID, made.ID, "starred", "1"));
    }
    return base::Ok();
  });
  if (!filled) {
    std::fprintf(stderr, "fixture: %s\n", filled.error().message().c_str());
    return 1;
  }

  auto m = std::make_shared<handlers::meta::Meta>();
  m->Store = store;
  m->AttachACL(handlers::kit::NewACL(store));
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    size_t rows = 0, bytes = 0;
    double ours = bench::BestSeconds(3, [&] {
      rows = 0;
      bytes = 0;
      for (int off = 0; off < kStarred; off += kPage) {
        auto req = http::NewRequest("GET", "/api/files/manager/star/list?limit=500&sort=name&offset=" +
                                               std::to_string(off));
        req.SetContext(auth::WithUser(req.Context(), *user));
        auto rec = http::Serve([&](http::ResponseWriter& w, http::Request& q) { m->ListStarred(w, q); }, req);
        bytes += rec.body.size();
      }
    });
    // Every page checked once, outside the timing.
    for (int off = 0; off < kStarred; off += kPage) {
      auto req = http::NewRequest("GET", "/api/files/manager/star/list?limit=500&sort=name&offset=" +
                                             std::to_string(off));
      req.SetContext(auth::WithUser(req.Context(), *user));
      auto rec = http::Serve([&](http::ResponseWriter& w, http::Request& q) { m->ListStarred(w, q); }, req);
      rows += nlohmann::json::parse(rec.body)["nodes"].size();
    }
    double ref = bench::BestSeconds(3, [&] { (void)store->ListNodesByParent(ctx, st.ID, folder.ID); });
    std::printf("10,000 starred rows, round %d: ours %.1f ms (%zu rows, %zu bytes of JSON), store listing %.1f ms, "
                "ratio %.2f\n",
                r + 1, ours * 1e3, rows, bytes, ref * 1e3, ours / ref);
    ratios.push_back(ours / ref);
  }
  std::printf("10,000 starred rows: median time ratio ours/store listing %.2f\n", bench::Median(ratios));
  return 0;
}
