// Fuzz target for the office engine child's reading of what it is given:
// request lines through the serve loop, and package archives through the
// file tree. Built and run by scripts/fuzz-officeengine.sh, which CI runs
// through scripts/fuzz-all.sh.
//
// An input whose first byte is 'Z' is the rest taken as a zip archive:
// it is grafted whole and under a folder, and every path the tree lists
// must be clean, open (or fail with one of the tree's own causes), and
// read back exactly the size it lists. Any other input is request lines:
// the serve loop (over a stand-in engine that plans each request) must
// write one Hello and one JSON object per non-blank line, at most 1 MiB of
// each line held, and a request that decodes must encode back to the same
// line it reads as.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "content/officeengine/serve.h"
#include "content/officeengine/ziptree.h"
#include "content/officeengine/ziptree_fixture.h"
#include "fuzz_check.h"
#include "fuzz_mutate.h"
#include "lib/json/json.h"

using namespace tavmo;
using namespace tavmo::officeengine;

namespace {

class planningEngine final : public engine {
 public:
  base::Status warm(const base::Context&) override { return base::Ok(); }
  Answer handle(const base::Context&, const Request& req) override {
    base::Result<jobResult> out = [&]() -> base::Result<jobResult> {
      plan p = TRY(requestPlan(req));
      auto t = textFor(base::ToLower(req.From), req.Delimiter, req.In);
      jobResult r;
      r.bytes = p.code + (t ? t->delimiter : 0);
      return r;
    }();
    return answerFor(out);
  }
  void close(const base::Context&) override {}
};

void runLines(std::string_view in) {
  size_t want = 0, start = 0;
  while (start <= in.size()) {
    size_t nl = in.find('\n', start);
    std::string_view line = in.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!base::TrimSpace(line).empty()) {
      want++;
      if (auto r = DecodeRequest(line)) {
        std::string again = Encode(*r);
        auto back = DecodeRequest(again);
        Check(back.has_value());
        Check(Encode(*back) == again);
        Check(back->ID == r->ID);
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  base::StringReader r{std::string(in)};
  base::StringWriter w;
  auto served = Serve(base::Background(), r, w, ChildConfig{}, [](const base::Context&, const ChildConfig&) {
    return base::Result<std::unique_ptr<engine>>(std::make_unique<planningEngine>());
  });
  Check(served.has_value());
  size_t lines = 0;
  std::string_view out = w.str();
  for (size_t at = 0; at < out.size();) {
    size_t nl = out.find('\n', at);
    Check(nl != std::string_view::npos);
    auto j = json::Parse(out.substr(at, nl - at));
    Check(j.has_value() && j->is_object());
    if (lines > 0) Check(j->contains("ok") && j->contains("id"));
    lines++;
    at = nl + 1;
  }
  Check(lines == want + 1);
}

void walk(const zipTree& t, const std::string& path, int depth) {
  Check(depth < 64);
  auto f = t.Open(path);
  if (!f) {
    Check(base::As<PathError>(f.error()) != nullptr);
    Check(base::Is(f.error(), kErrBadEntry) || base::Is(f.error(), kErrTooLarge));
    return;
  }
  if (auto* m = dynamic_cast<memFile*>(f->get())) {
    auto all = base::ReadAll(*m);
    Check(all.has_value() && static_cast<int64_t>(all->size()) == m->Stat().size);
    return;
  }
  auto* d = dynamic_cast<dirFile*>(f->get());
  Check(d != nullptr);
  char c;
  Check(!d->Read(&c, 1));
  auto kids = d->ReadDir(0);
  Check(kids.has_value());
  for (const treeInfo& k : *kids) {
    std::string child = path == "." ? k.name : path + "/" + k.name;
    Check(validTreePath(child));
    walk(t, child, depth + 1);
  }
}

void runZip(std::string_view bytes) {
  int fd = ::memfd_create("officeengine-fuzz", MFD_CLOEXEC);
  Check(fd >= 0);
  Check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  auto zip = zipstream::Archive::FromFD(fd, "fuzz.zip", 4096);
  if (!zip) return;
  for (std::string_view folder : {"", "web", "web/sdkjs"}) {
    zipTree t = newZipTree();
    auto added = t.graft(**zip, folder, folder.empty() ? "" : "g");
    if (!added) Check(added.error().message().rfind("office engine: the package holds ", 0) == 0);
    walk(t, ".", 0);
  }
  (void)readEntry(**zip, "x2t-server.wasm", 1 << 20);
}

void run(std::string_view in) {
  fuzzcheck::input = in;
  if (!in.empty() && in[0] == 'Z') {
    runZip(in.substr(1));
  } else {
    runLines(in);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (fuzzcheck::Replaying(argc, argv)) return fuzzcheck::Replay(argc, argv, [](const std::string& in) { run(in); });
  double secs = argc > 1 ? std::atof(argv[1]) : 60;
  unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
  std::mt19937_64 rng(seed);
  using testzip::member;
  std::vector<std::string> seeds = {
      "\n{\"id\":7,\"op\":\"thumbnail\",\"in\":\"/x/a;b\",\"from\":\"DOCX\",\"out\":\"/x/o.png\",\"size\":320}\nxyz\n",
      "{\"id\":9,\"op\":\"convert\",\"in\":\"a,b\",\"from\":\"csv\",\"to\":\"xlsx\",\"out\":\"/o\",\"delimiter\":2,"
      "\"params\":{\"spreadsheetLayout\":{\"fitToWidth\":1,\"a\":[1.5,null,\"\\u00e9\"]}}}",
      "{\"id\":-3,\"op\":\"print\"}\r\n  \n{\"id\":18446744073709551615}\n{\"max_bytes\":1e3}",
      "Z" + testzip::build({member("web/sdkjs/word/app.js", "word();"), member("web/fonts/a.ttf", "font"),
                            member("web/", "", 040755), member("x2t-server.wasm", "module")}),
      "Z" + testzip::build({member("web/sdkjs/../x", "up"), member("web/sdkjs/l", "/etc", 0120777),
                            member("web/sdkjs/lies", "0123456789A", 0100644, 10), member("a\\b", "")}),
  };
  std::vector<std::string> tokens = {"\n", "{", "}", "\"", ":", ",", "\"id\":", "\"op\":\"convert\"", "\"params\":",
                                     "/", "..", "\\", std::string("\0", 1), "\xff", "PK\x01\x02", "PK\x05\x06"};
  unsigned long long runs =
      fuzzcheck::MutateFor(secs, rng, seeds, tokens, {256, ""}, [&](const std::string& in) { run(in); });
  std::printf("officeengine fuzz: %llu runs in %.0f s, seed %llu, clean\n", runs, secs, seed);
  return 0;
}
