// Share links beside their references, in one run:
//   1. a 1 GiB download through a share link (/s/{token}, the download
//      slot claimed in the catalogue) against nginx serving the same file
//      from the same folder (curl's speed, MiB/s);
//   2. 1,000 small-file downloads, each through its own link, against the
//      same 1,000 files through the file manager's download action (one
//      curl run over keep-alive connections each, wall time).
// Rounds alternate ours and the reference (TAVMO_BENCH_ROUNDS, default 3)
// and print each ratio and the median. Needs nginx and curl.
//
// bench-deps: tavmo_handlers_shares tavmo_handlers_fm tavmo_share tavmo_db_drivers_sqlite tavmo_db tavmo_storage_drivers_local tavmo_filebody tavmo_lib_http tavmo_auth tavmo_pathkey

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_catalogue.h"
#include "bench_net.h"
#include "bench_nginx.h"
#include "big_file.h"
#include "catalogue/share/share.h"
#include "kit/pathkey/pathkey.h"
#include "lib/http/router.h"
#include "lib/http/server.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/shares/share_handler.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

double shareMedian(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double shareSpeed(const std::string& url) {
  return std::atof(benchnet::Run("curl -s -o /dev/null -w '%{speed_download}' '" + url + "'").c_str()) / (1 << 20);
}

// Wall seconds of one curl run over every address of list (a config file).
double shareCurlAll(const fs::path& list) {
  auto start = std::chrono::steady_clock::now();
  std::string codes = benchnet::Run("curl -s -K " + list.string() + " -w '%{http_code}\\n'");
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (std::count(codes.begin(), codes.end(), '2') < 1000) std::printf("warning: not every download answered 200\n");
  return s;
}

model::Node shareNode(const base::Context& ctx, db::Store& store, int64_t storage, int64_t parent,
                      const std::string& path, const std::string& type, int64_t size) {
  model::Node n;
  n.StorageID = storage;
  if (parent > 0) n.ParentID = parent;
  n.Path = path;
  n.Name = path.substr(path.rfind('/') + 1);
  n.PathHash = pathkey::Hash(storage, path);
  n.Type = type;
  n.Size = size;
  n.Mime = type == "file" ? "application/octet-stream" : "";
  return store.CreateNode(ctx, n).value_or(model::Node{});
}

}  // namespace

int main() {
  int rounds = 3;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(r));
  if (!benchnet::Have("nginx") || !benchnet::Have("curl")) {
    std::printf("nginx or curl not available: share bench skipped\n");
    return 0;
  }
  base::Context ctx = base::Background();
  bench::TempDir tmp("share");
  fs::path files = tmp.path / "files";
  fs::create_directories(files / "big");
  fs::create_directories(files / "small");
  fs::permissions(tmp.path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  auto catalogue = bench::OpenCatalogue(ctx, tmp.path);
  if (!catalogue) return 1;
  std::shared_ptr<db::Store> store = catalogue->store;
  const int64_t sid = catalogue->storage.ID;
  auto svc = std::make_shared<share::Service>(store);
  svc->AttachSecret("bench-secret");

  {
    std::ofstream big(files / "big" / "big.bin", std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 1024; ++i) big.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  }
  model::Node bigDir = shareNode(ctx, *store, sid, 0, "/big", "dir", 0);
  model::Node bigFile = shareNode(ctx, *store, sid, bigDir.ID, "/big/big.bin", "file", 1LL << 30);
  model::Node smallDir = shareNode(ctx, *store, sid, 0, "/small", "dir", 0);
  std::vector<std::string> tokens;
  std::string small(4096, 's');
  for (int i = 0; i < 1000; ++i) {
    std::string name = "f-" + std::to_string(i) + ".bin";
    std::ofstream(files / "small" / name, std::ios::binary) << small;
    model::Node n = shareNode(ctx, *store, sid, smallDir.ID, "/small/" + name, "file", 4096);
    share::CreateOpts o;
    o.NodeID = n.ID;
    tokens.push_back(svc->Create(ctx, o).value().Token);
  }
  share::CreateOpts bo;
  bo.NodeID = bigFile.ID;
  std::string bigToken = svc->Create(ctx, bo).value().Token;

  auto m = bench::LocalManager(ctx, store, files);
  if (!m) return 1;
  auto drv = std::make_shared<storage::local::Driver>();
  if (!drv->Init(ctx, storage::Config{{"path", files.string()}})) return 1;
  auto shares = handlers::shares::NewShare(
      svc, store, [drv](int64_t) -> base::Result<storage::DriverPtr> { return storage::DriverPtr(drv); }, "");
  shares->Body = std::make_shared<filebody::Resolver>(store, nullptr);

  const model::User user = bench::AdminUser();
  http::Router router;
  router.Get("/s/{token}", [&](http::ResponseWriter& w, http::Request& r) { shares->HandleDownload(w, r); });
  router.Get("/api/files/manager", [&](http::ResponseWriter& w, http::Request& r) {
    r.SetContext(auth::WithUser(r.Context(), user));
    m->List(w, r);
  });
  http::ServerOptions opts;
  opts.handler = router;
  auto srv = http::Server::Listen(opts);
  if (!srv) return 1;
  (*srv)->Start();
  std::string base = "http://127.0.0.1:" + std::to_string((*srv)->Port());

  benchnet::Nginx ng;
  if (!ng.Start(files, "", "  sendfile on;\n", {}, [](int port) {
        return benchnet::Run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) +
                             "/big/big.bin") == "200";
      })) {
    std::printf("nginx did not start: share bench skipped\n");
    return 0;
  }

  // 1. 1 GiB through a link.
  std::string ours = base + "/s/" + bigToken + "?nojs=1";
  std::string ref = "http://127.0.0.1:" + std::to_string(ng.port) + "/big/big.bin";
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    double a = shareSpeed(ours), b = shareSpeed(ref);
    std::printf("1 GiB through a share link, round %d: ours %.0f MiB/s, nginx %.0f MiB/s, ratio %.2f\n", r + 1, a, b,
                a / b);
    ratios.push_back(a / b);
  }
  std::printf("1 GiB through a share link: median ratio ours/nginx %.2f (goal >= 0.90)\n", shareMedian(ratios));
  std::fflush(stdout);

  // 2. 1,000 small files through links and through the file manager.
  fs::path viaLinks = tmp.path / "links.txt", viaManager = tmp.path / "manager.txt";
  {
    std::ofstream l(viaLinks), f(viaManager);
    for (int i = 0; i < 1000; ++i) {
      l << "url = \"" << base << "/s/" << tokens[i] << "?nojs=1\"\noutput = \"/dev/null\"\n";
      f << "url = \"" << base << "/api/files/manager?q=download&path=bench://small/f-" << i
        << ".bin\"\noutput = \"/dev/null\"\n";
    }
  }
  ratios.clear();
  for (int r = 0; r < rounds; ++r) {
    double a = shareCurlAll(viaLinks), b = shareCurlAll(viaManager);
    std::printf("1,000 small files, round %d: links %.2f s, file manager %.2f s, time ratio %.2f\n", r + 1, a, b,
                a / b);
    ratios.push_back(a / b);
  }
  std::printf("1,000 small files: median time ratio links/file manager %.2f\n", shareMedian(ratios));
  (void)(*srv)->Shutdown(base::seconds(5));
  return 0;
}
