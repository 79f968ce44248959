// The file manager's read side beside its references, in one run:
//   1. GET /api/files/manager?q=index of a folder of 10,000 files (the
//      JSON answer built and written) against the store's plain listing
//      of the same folder (ListNodesByParent);
//   2. a 1 GiB download through the file manager over HTTP (curl) against
//      nginx serving the same file from the same folder.
// Rounds alternate ours and the reference (TAVMO_BENCH_ROUNDS, default 3)
// and print each ratio and the median. Needs nginx and curl for part 2.
//
// bench-deps: tavmo_handlers_fm tavmo_db_drivers_sqlite tavmo_db tavmo_storage_drivers_local tavmo_filebody tavmo_lib_http tavmo_auth tavmo_pathkey

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "signin/auth/user.h"
#include "bench_catalogue.h"
#include "bench_net.h"
#include "bench_nginx.h"
#include "best_time.h"
#include "big_file.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/sqlstore/store.h"
#include "catalogue/db/migrate.h"
#include "httpapi/handlers/fm/manager.h"
#include "lib/http/recorder.h"
#include "lib/http/server.h"
#include "kit/pathkey/pathkey.h"
#include "backends/storage/drivers/local/local.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

double fmCurl(const std::string& url) {
  std::string out = benchnet::Run("curl -s -o /dev/null -w '%{speed_download}' '" + url + "'");
  return std::atof(out.c_str());
}

double fmMedian(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  base::Context ctx = base::Background();
  bench::TempDir tmp("fm");
  fs::path files = tmp.path / "files";
  fs::create_directories(files / "big");
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  auto catalogue = bench::OpenCatalogue(ctx, tmp.path);
  if (!catalogue) return 1;
  std::shared_ptr<db::Store> store = catalogue->store;
  model::Storage st = catalogue->storage;
  model::Node folder;
  folder.StorageID = st.ID;
  folder.Name = "many";
  folder.Path = "/many";
  folder.PathHash = pathkey::Hash(st.ID, folder.Path);
  folder.Type = "dir";
  folder = *store->CreateNode(ctx, folder);
  (void)store->WithTx(ctx, [&](const base::Context& tx) -> base::Status {
    for (int i = 0; i < 10000; ++i) {
      model::Node n;
      n.StorageID = st.ID;
      n.ParentID = folder.ID;
      n.Name = "file-" + std::to_string(i) + ".txt";
      n.Path = "/many/" + n.Name;
      n.PathHash = pathkey::Hash(st.ID, n.Path);
      n.Type = "file";
      n.Size = i;
      n.Mime = "text/plain";
      if (auto c = store->CreateNode(tx, n); !c) return base::Fail(c.error());
    }
    return base::Ok();
  });

  auto m = bench::LocalManager(ctx, store, files);
  if (!m) return 1;
  const model::User user = bench::AdminUser();

  // 1. Listing.
  std::vector<double> ratios;
  size_t bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    double ours = bench::BestSeconds(3, [&] {
      auto req = http::NewRequest("GET", "/api/files/manager?q=index&path=bench://many");
      req.SetContext(auth::WithUser(req.Context(), user));
      auto rec = http::Serve([&](http::ResponseWriter& w, http::Request& q) { m->List(w, q); }, req);
      bytes = rec.body.size();
    });
    double ref = bench::BestSeconds(3, [&] { (void)store->ListNodesByParent(ctx, st.ID, folder.ID); });
    std::printf("q=index of 10,000 entries, round %d: ours %.1f ms (%zu bytes of JSON), store listing %.1f ms, ratio %.2f\n",
                r + 1, ours * 1e3, bytes, ref * 1e3, ours / ref);
    ratios.push_back(ours / ref);
  }
  std::printf("q=index of 10,000 entries: median time ratio ours/store %.2f\n", fmMedian(ratios));
  std::fflush(stdout);

  // 2. 1 GiB download.
  {
    std::ofstream big(files / "big" / "big.bin", std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 1024; ++i) big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  http::ServerOptions o;
  o.handler = [&](http::ResponseWriter& w, http::Request& r) {
    r.SetContext(auth::WithUser(r.Context(), user));
    m->List(w, r);
  };
  auto srv = http::Server::Listen(o);
  if (!srv) return 1;
  (*srv)->Start();
  std::string ours = "http://127.0.0.1:" + std::to_string((*srv)->Port()) + "/api/files/manager?q=download&path=bench://big/big.bin";
  benchnet::Nginx ng;
  bool have = benchnet::Have("nginx") && benchnet::Have("curl") &&
              ng.Start(files, "", "  sendfile on;\n", {}, [](int port) {
                return benchnet::Run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" +
                                     std::to_string(port) + "/big/big.bin") == "200";
              });
  if (!have) {
    std::printf("nginx or curl not available: download comparison skipped\n");
    return 0;
  }
  std::string ref = "http://127.0.0.1:" + std::to_string(ng.port) + "/big/big.bin";
  ratios.clear();
  for (int r = 0; r < rounds; ++r) {
    double a = fmCurl(ours) / (1 << 20), b = fmCurl(ref) / (1 << 20);
    std::printf("1 GiB download, round %d: ours %.0f MiB/s, nginx %.0f MiB/s, ratio %.2f\n", r + 1, a, b, a / b);
    ratios.push_back(a / b);
  }
  std::printf("1 GiB download: median ratio %.2f (goal >= 0.90)\n", fmMedian(ratios));
  (void)(*srv)->Shutdown(base::seconds(5));
  return 0;
}
