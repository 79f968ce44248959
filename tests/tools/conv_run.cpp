// conv_run: one conversion step of the office engine's converter module
// over a job folder, as the engine runs it, for tests and benches.
//
//   conv_run MODULE JOBDIR --from NAME --to NAME [--format N] [--fonts]
//            [--no-base64] [--json TEXT] [--codepage N --delimiter N]
//            [--pages N] [--cache DIR] [--interpret] [--repeat N]
//
// NAME is a file name inside JOBDIR (the module sees JOBDIR as /w); the
// job's folders tmp, fonts, themes and media are made when missing.
// --pages is the memory limit in 64 KiB pages (default 32768), --cache the
// compilation cache folder, --interpret runs the module in the
// interpreter; --repeat runs the step N times (N-1 of them into a
// throw-away result) and prints the time of each on standard error.
//
// Prints {"ok":true} or {"ok":false,"code":N,"what":"...","error":"..."}
// and exits 0 or 1; 2 when the module does not compile or the arguments
// are wrong (with the reason on standard error).
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json_quote.h"
#include "content/officeengine/protocol.h"
#include "content/officeengine/serve.h"
#include "content/officeengine/x2t.h"

namespace {

using namespace tavmo;
namespace oe = tavmo::officeengine;

int usage(std::string_view why) {
  std::fprintf(stderr, "conv_run: %.*s\n", static_cast<int>(why.size()), why.data());
  std::fprintf(stderr,
               "usage: conv_run MODULE JOBDIR --from NAME --to NAME [--format N] [--fonts] [--no-base64] "
               "[--json TEXT] [--codepage N --delimiter N] [--pages N] [--cache DIR] [--interpret] [--repeat N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage("a module and a job folder are needed");
  std::string module = argv[1], dir = argv[2];
  oe::x2tJob job;
  oe::runtimeConfig rc;
  int repeat = 1;
  for (int i = 3; i < argc; ++i) {
    std::string_view a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--fonts") {
      job.fontDir = true;
    } else if (a == "--no-base64") {
      job.noBase64 = true;
    } else if (a == "--interpret") {
      rc.interpret = true;
    } else {
      const char* v = value();
      if (v == nullptr) return usage(std::string(a) + " needs a value");
      if (a == "--from") job.from = v;
      else if (a == "--to") job.to = v;
      else if (a == "--format") job.format = std::atoi(v);
      else if (a == "--json") job.jsonParams = v;
      else if (a == "--codepage") job.text = oe::textOptions{std::atoi(v), job.text ? job.text->delimiter : 0};
      else if (a == "--delimiter") job.text = oe::textOptions{job.text ? job.text->codepage : 46, std::atoi(v)};
      else if (a == "--pages") rc.pages = static_cast<uint32_t>(std::strtoul(v, nullptr, 10));
      else if (a == "--cache") rc.cache = v;
      else if (a == "--repeat") repeat = std::max(1, std::atoi(v));
      else return usage("unknown flag " + std::string(a));
    }
  }
  if (job.from.empty() || job.to.empty()) return usage("--from and --to are needed");
  auto failed = [](const base::Error& e) {
    std::fprintf(stderr, "conv_run: %s\n", e.message().c_str());
    return 2;
  };
  auto bytes = base::ReadFile(module);
  if (!bytes) return failed(bytes.error());
  for (const char* sub : {"tmp", "fonts", "themes", "media"}) ::mkdir((dir + "/" + sub).c_str(), 0700);
  rc.notice = [](std::string_view s) { std::fprintf(stderr, "%.*s\n", static_cast<int>(s.size()), s.data()); };

  const base::Context& ctx = base::Background();
  auto eng = oe::x2tEngine::newX2T(ctx, rc, *bytes);
  if (!eng) return failed(eng.error());
  base::Status st;
  for (int n = 0; n < repeat; ++n) {
    oe::x2tJob step = job;
    if (n + 1 < repeat) step.to = job.to + ".repeat";
    auto start = std::chrono::steady_clock::now();
    st = (*eng)->run(ctx, dir, step);
    if (repeat > 1)
      std::fprintf(stderr, "run %d: %.3f ms\n", n,
                   std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::string out;
  if (st) {
    out = R"({"ok":true})";
  } else {
    oe::Answer a = oe::answerFor(base::Result<oe::jobResult>(std::unexpected(st.error())));
    out = R"({"ok":false,"code":)" + std::to_string(a.Code) + R"(,"what":)";
    base::AppendQuotedJSON(out, a.What);
    out += R"(,"error":)";
    base::AppendQuotedJSON(out, a.Error);
    out += "}";
  }
  std::printf("%s\n", out.c_str());
  return st ? 0 : 1;
}
