// bench-deps: tavmo_officeengine
// One exchange with an office engine child kept by the runner, beside the
// same exchange with a fresh child started for each request (the runner
// told to end every child after one job), 1,000 requests each, in one run.
// The child is this executable running the real serve loop over an engine
// that only writes its result, so the figures are the runner's and the
// protocol's, not a converter's. Goals: kept p50 at most 1 ms, and a fresh
// child at least 30 times that.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "content/officeengine/runner.h"
#include "content/officeengine/serve.h"
#include "result_line.h"

namespace fs = std::filesystem;
namespace oe = tavmo::officeengine;
using namespace tavmo;

namespace {

class writeOnlyEngine final : public oe::engine {
 public:
  base::Status warm(const base::Context&) override { return base::Ok(); }
  oe::Answer handle(const base::Context&, const oe::Request& req) override {
    std::ofstream(req.Out, std::ios::binary) << "ok";
    oe::Answer a;
    a.OK = true;
    a.Bytes = 2;
    return a;
  }
  void close(const base::Context&) override {}
};

int childMain() {
  auto in = base::File::FromFD(::dup(0), "standard input");
  auto out = base::File::FromFD(::dup(1), "standard output");
  return oe::Main(*in, *out, [](const base::Context&, const oe::ChildConfig&) {
    return base::Result<std::unique_ptr<oe::engine>>(std::make_unique<writeOnlyEngine>());
  });
}

// p50 of n conversions, in milliseconds.
double p50(oe::Runner& r, const fs::path& dir, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    oe::Conversion c;
    c.Src = (dir / "in.docx").string();
    c.From = "docx";
    c.To = "pdf";
    c.Dst = (dir / ("out-" + std::to_string(i) + ".pdf")).string();
    auto t0 = std::chrono::steady_clock::now();
    auto done = r.Convert(base::Background(), c);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!done) {
      std::fprintf(stderr, "conversion failed: %s\n", done.error().message().c_str());
      std::exit(1);
    }
    fs::remove(c.Dst);
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

std::unique_ptr<oe::Runner> runner(const fs::path& dir, int jobs) {
  oe::Options o;
  o.Command = {"/proc/self/exe"};
  o.Env = {"OFFICEENGINE_BENCH_CHILD=1"};
  o.CacheDir = (dir / "cache").string();
  o.WorkDir = dir.string();
  o.JobsPerProcess = jobs;
  auto r = oe::Runner::New(o);
  oe::Package p;
  p.App = "bench";
  p.EngineSHA256 = std::string(64, 'a');
  p.UISHA256 = std::string(64, 'b');
  p.HostVersion = "bench";
  r->SetPackage(p);
  while (r->Status().State == "preparing") usleep(1000);
  if (!r->Ready()) {
    std::fprintf(stderr, "the engine did not become ready: %s\n", r->Status().Error.c_str());
    std::exit(1);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("OFFICEENGINE_BENCH_CHILD") != nullptr) return childMain();
  int n = argc > 1 ? std::atoi(argv[1]) : 1000;
  char tmpl[] = "/tmp/officeengine-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  fs::path dir = tmpl;
  std::ofstream(dir / "in.docx") << "a document";
  double kept = 0, fresh = 0;
  {
    auto r = runner(dir, 1 << 30);
    p50(*r, dir, 10);  // the child is started before the timing
    kept = p50(*r, dir, n);
  }
  {
    auto r = runner(dir, 1);
    fresh = p50(*r, dir, n);
  }
  fs::remove_all(dir);
  std::printf("office engine exchange, %d requests: kept child p50 %.3f ms, fresh child p50 %.3f ms (%.1fx)\n", n,
              kept, fresh, fresh / kept);
  bench::ResultLine("office engine exchange on a kept child (p50, ms)", kept, "<= 1", 1.0, true);
  bench::ResultLine("office engine: fresh child per request / kept child (p50)", fresh / kept, ">= 30", 30.0, false);
  return 0;
}
