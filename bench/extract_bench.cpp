// bench-deps: tavmo_contentindex tavmo_extract tavmo_queue tavmo_queue_drivers_sqlite tavmo_db_drivers_sqlite tavmo_db tavmo_storage_drivers_local tavmo_lib_proc tavmo_search tavmo_filebody
//
// 200 one-page PDFs (drawn by Ghostscript) through the content-index job as
// the server runs it: queued on the SQLite job queue, handled by a pool of
// 16 workers with 4 extraction slots, each file's text taken in a child copy
// of this program and written to a search index; beside
// `xargs -P4 -n1 pdftotext` over the same files. Best of three alternating
// rounds each; prints both wall times and ours as a multiple (goal: at most
// 1.5x). Removes its files at the end.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "backends/queue/drivers/sqlite/sqlite.h"
#include "backends/queue/worker.h"
#include "backends/storage/drivers/local/local.h"
#include "base/log.h"
#include "base/testdir.h"
#include "best_time.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "content/contentindex/contentindex.h"
#include "content/extract/extract.h"
#include "lib/proc/proc.h"

namespace {

using namespace tavmo;
namespace fs = std::filesystem;

constexpr int kFiles = 200;
constexpr int kSlots = 4;
constexpr int kRounds = 3;
const base::Context kCtx = base::Background();

std::string pathEnv() {
  const char* p = std::getenv("PATH");
  return std::string("PATH=") + (p ? p : "/usr/bin:/bin");
}

bool sh(const std::string& script) {
  proc::Command c;
  c.Argv = {"/bin/sh", "-c", script};
  c.Env = {pathEnv(), "LC_ALL=C"};
  auto o = proc::Run(kCtx, c);
  if (o.Err || o.ExitCode != 0) std::fprintf(stderr, "%s: %s\n", script.c_str(), o.Stderr.c_str());
  return !o.Err && o.ExitCode == 0;
}

}  // namespace

int main() {
  if (extract::ChildRequested()) return extract::RunChild();
  base::SetDefaultLogger(base::Logger(base::NewTextHandler(base::StderrSink(), base::Level::kWarn)));
  fs::path dir = base::MakeTestDir("tavmo-extract-bench");
  fs::path pdfs = dir / "pdfs", refOut = dir / "ref";
  fs::create_directories(pdfs);
  fs::create_directories(refOut);
  int rc = 0;
  {
    // One page each, every file with words of its own.
    if (!sh("cd '" + pdfs.string() + "' && seq 1 " + std::to_string(kFiles) +
            " | xargs -P8 -I{} sh -c \"printf '%%!PS\\n/Helvetica findfont 18 scalefont setfont 72 700 moveto "
            "(walrus report number {} of the quarterly ledger) show showpage\\n' | gs -q -dBATCH -dNOPAUSE "
            "-dSAFER -sDEVICE=pdfwrite -sOutputFile=doc{}.pdf -\"")) {
      std::printf("extract  skipped: Ghostscript (gs) could not draw the PDFs\n");
      fs::remove_all(dir);
      return 0;
    }
    db::sqlite::Driver d;
    auto db = d.Open(kCtx, (dir / "catalogue.sqlite").string());
    if (!db || !db::Migrate(kCtx, d, *db)) return 1;
    auto queueDrv = std::make_shared<queue::sqlite::Driver>();
    if (!queueDrv->Init(kCtx, {{"db", *db}})) return 1;
    auto local = std::make_shared<storage::local::Driver>();
    if (!local->Init(kCtx, storage::Config{{"path", pdfs.string()}})) return 1;
    auto index = search::Open((dir / "index").string());
    if (!index) return 1;

    std::map<int64_t, model::Node> nodes;
    for (int i = 1; i <= kFiles; ++i) {
      model::Node n;
      n.ID = i;
      n.StorageID = 1;
      n.Name = "doc" + std::to_string(i) + ".pdf";
      n.Path = "/" + n.Name;
      n.Type = std::string(model::NodeTypeFile);
      n.Size = static_cast<int64_t>(fs::file_size(pdfs / n.Name));
      n.Mime = "application/pdf";
      n.Etag = "e" + std::to_string(i);
      nodes[i] = n;
    }
    contentindex::ContentIndexer ci;
    ci.GetNode = [&nodes](const base::Context&, int64_t id) -> base::Result<model::Node> { return nodes.at(id); };
    ci.Resolver = [local](int64_t) -> base::Result<storage::DriverPtr> { return local; };
    ci.Body = std::make_shared<filebody::Resolver>(nullptr, nullptr);
    ci.Index = *index;
    ci.SlotsOf = std::make_shared<contentindex::Slots>(kSlots);

    int round = 0;
    size_t indexed = 0;
    auto ours = [&] {
      ++round;
      std::string type = "content_index_" + std::to_string(round);
      for (const auto& [id, n] : nodes) {
        queue::Op op;
        op.Type = type;
        op.Payload = nlohmann::json{{"node_id", id}};
        if (!queueDrv->Enqueue(kCtx, op)) std::abort();
      }
      std::mutex mu;
      std::condition_variable cv;
      int done = 0;
      queue::Pool pool(queueDrv, 16, {queue::WithPollInterval(std::chrono::seconds(2))});
      pool.Register(type, [&](const base::Context& ctx, const queue::Op& op) {
        auto st = ci.Handle(ctx, op);
        std::lock_guard lock(mu);
        if (++done == kFiles) cv.notify_all();
        return st;
      });
      pool.Start(kCtx);
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done >= kFiles; });
      lock.unlock();
      pool.Stop();
      auto hits = (*index)->SearchPage(kCtx, "walrus", 500, "content", {});
      indexed = hits ? hits->Hits.size() : 0;
    };
    auto ref = [&] {
      sh("cd '" + pdfs.string() + "' && ls *.pdf | xargs -P4 -n1 sh -c 'pdftotext \"$0\" \"" + refOut.string() +
         "/$0.txt\"'");
    };
    auto [a, b] = bench::BestAlternating(kRounds, ours, ref);
    std::printf("extract  %d one-page PDFs, %d at once\n", kFiles, kSlots);
    std::printf("  content-index jobs (child per file): %.3f s   (%zu of %d found by a word inside)\n", a, indexed,
                kFiles);
    std::printf("  xargs -P4 -n1 pdftotext:             %.3f s\n", b);
    std::printf("  ours / reference: %.2fx (goal <= 1.50x)\n", a / b);
    if (indexed != static_cast<size_t>(kFiles)) rc = 1;
    (void)(*index)->Close();
    (void)db->Close();
  }
  fs::remove_all(dir);
  return rc;
}
