// test-peer: officeengine
//
// The page layout workers over the layout host's stand-in
// (officeengine/guests/layout_standin.c) on the translated back end, the
// package tree mounted from a real archive: the job line a worker gets,
// each kind of answer and whether the worker serves on, the workers a
// failure, a grown memory or another kind starts, start failures with
// their sentences, and a worker that ignores the end of its input.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/testdir.h"
#include "content/officeengine/layout.h"
#include "content/officeengine/protocol.h"
#include "content/officeengine/ziptree.h"
#include "content/officeengine/ziptree_fixture.h"
#include "content/zipstream/zipread.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace tavmo::officeengine;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The compiled stand-in is kept for the whole test process.
const std::string& cacheDir() {
  static const std::string dir = (base::MakeTestDir("office-layout-cache") / "compiled").string();
  return dir;
}

// A layout engine over a package whose layout script is script, and the
// work folder with one job folder j1 in it.
class Layout {
 public:
  explicit Layout(const std::string& script, std::string moduleBytes = "") {
    dir_ = base::MakeTestDir("office-layout");
    fs::create_directories(dir_ / "work" / "j1" / "fonts");
    fs::create_directories(dir_ / "work" / "j1" / "tmp");
    std::ofstream(dir_ / "pkg.zip", std::ios::binary)
        << testzip::build({{"layout/worker.js", script + "\n"},
                           {"sdkjs/word/app.js", "// the word editor\n"},
                           {"fonts/serif.ttf", "font"}});
    auto zip = zipstream::Archive::Open((dir_ / "pkg.zip").string());
    EXPECT_TRUE(zip) << zip.error().message();
    zip_ = std::move(*zip);
    auto tree = std::make_shared<zipTree>(newZipTree());
    for (const char* f : {"layout", "sdkjs", "fonts"}) EXPECT_TRUE(tree->graft(*zip_, f, f));
    if (moduleBytes.empty()) moduleBytes = slurp(fs::path(TAVMO_OFFICE_GUESTS_DIR) / "layout_standin.wasm");
    runtimeConfig rc;
    rc.pages = 65536;
    rc.cache = cacheDir();
    fs::create_directories(dir_ / "bytecode");
    made_ = layoutEngine::newLayout(base::Background(), rc, moduleBytes, treeMount(tree), (dir_ / "work").string(),
                                    (dir_ / "bytecode").string());
  }
  ~Layout() {
    if (made_) (*made_)->close();
  }

  layoutEngine& eng() { return **made_; }
  const base::Result<std::unique_ptr<layoutEngine>>& made() const { return made_; }
  fs::path job() const { return dir_ / "work" / "j1"; }
  // The editor document x2t would have made from a source whose first line
  // is first.
  void editorDocument(const std::string& first) {
    std::ofstream(job() / "Editor.bin") << "converted /w/input.docx -> /w/Editor.bin\n" << first << "\n";
  }

 private:
  fs::path dir_;
  std::unique_ptr<zipstream::Archive> zip_;
  base::Result<std::unique_ptr<layoutEngine>> made_ = base::Fail(base::Error("not made"));
};

TEST(OfficeLayoutTest, JobsTheirAnswersAndTheWorkersThatServeThem) {
  struct Case {
    const char* first;  // the source's first line: the stand-in's directive
    const char* mode;
    const char* params;
    int code;  // 0: ok
    const char* what;
    const char* cause;    // a piece of the failure's cause, or of the page file
    bool newWorkerAfter;  // the next job of the kind gets a new worker
  } cases[] = {
      {"hello", "pdf", "", 0, "", "page 1: hello", false},
      {"hello", "html", "", 0, "", R"(<!-- {"in":"/j/j1/Editor.bin","out":"/j/j1/tmp/index.html","mode":"html","json":null} -->)",
       false},
      {"hello", "html", R"({"a":[1,2]})", 0, "", R"("mode":"html","json":{"a":[1,2]}} -->)", false},
      // Parameters spread over lines still travel on the one job line.
      {"hello", "html", "{\n  \"b\": \"x\",\n  \"a\": 1\n}", 0, "", R"("json":{"b":"x","a":1}} -->)", false},
      {"hello", "pdf", "not json", -1, "layout-request", "the parameters are not JSON", false},
      {"LAYOUT-FAIL", "pdf", "", -3, "layout-loadfonts", "the fonts did not load", false},
      {"LAYOUT-OOM", "pdf", "", -10, "memory", "Out Of Memory while drawing", true},
      {"LAYOUT-CRASH", "pdf", "", -3, "layout-crash", "unreachable", true},
      {"LAYOUT-EXIT", "pdf", "", -3, "layout-crash", "the worker's output ended", true},
      {"LAYOUT-EXIT 2", "pdf", "", -3, "layout-crash", "the layout host ended with exit status 2", true},
      // Fit, but its memory has reached 1.5 GiB.
      {"LAYOUT-GROW", "pdf", "", 0, "", "page 1: LAYOUT-GROW", true},
      {"hello", "image", "", 0, "", "by image worker", false},
  };
  Layout l("stand-in layout script 1");
  ASSERT_TRUE(l.made()) << l.made().error().message();
  layoutEngine& e = l.eng();
  auto first = e.workerFor(base::Background(), "word");
  ASSERT_TRUE(first) << first.error().message();
  int started = e.started();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " " + c.mode + " " + c.params);
    auto w = e.workerFor(base::Background(), "word");
    ASSERT_TRUE(w) << w.error().message();
    l.editorDocument(c.first);
    bool html = std::string(c.mode) == "html";
    fs::path out = l.job() / (html ? "tmp/index.html" : "pdf.bin");
    fs::remove(out);
    bool fit = false;
    auto a = (*w)->run("/j/j1/Editor.bin", html ? "/j/j1/tmp/index.html" : "/j/j1/pdf.bin", html ? "" : "/j/j1/fonts",
                       c.mode, c.params, &fit);
    if (c.code == 0) {
      ASSERT_TRUE(a) << a.error().message();
      EXPECT_TRUE(a->ok);
      EXPECT_EQ(a->pages, html ? 1 : 2);
      EXPECT_NE(slurp(out).find(c.cause), std::string::npos) << slurp(out);
      if (html) {
        EXPECT_EQ(slurp(out).find("\"fonts\""), std::string::npos) << slurp(out);
      } else {
        EXPECT_NE(slurp(out).find("fonts folder /j/j1/fonts"), std::string::npos) << slurp(out);
      }
    } else {
      ASSERT_FALSE(a);
      std::optional<Error> err = AsError(a.error());
      ASSERT_TRUE(err) << a.error().message();
      EXPECT_EQ(err->Code, c.code);
      EXPECT_EQ(err->What, c.what);
      ASSERT_TRUE(err->Err);
      EXPECT_NE(err->Err->message().find(c.cause), std::string::npos) << err->Err->message();
      EXPECT_FALSE(err->Over);
    }
    EXPECT_EQ(fit, c.code == 0 || !c.newWorkerAfter);
    if (std::string(c.first) == "LAYOUT-GROW") {
      EXPECT_GE((*w)->memoryBytes(), uint64_t{1610612736});
    }
    e.retire(*w, fit);
    auto next = e.workerFor(base::Background(), "word");
    ASSERT_TRUE(next) << next.error().message();
    if (c.newWorkerAfter) ++started;
    EXPECT_EQ(e.started(), started);
    EXPECT_EQ((*next)->jobs(), c.newWorkerAfter ? 0 : (*w)->jobs());
  }

  // Another kind has a worker of its own; the word worker serves on.
  auto word = e.workerFor(base::Background(), "word");
  auto cell = e.workerFor(base::Background(), "cell");
  ASSERT_TRUE(word && cell);
  EXPECT_NE(*word, *cell);
  EXPECT_EQ(e.started(), started + 1);
  l.editorDocument("sums");
  bool fit = false;
  auto a = (*cell)->run("/j/j1/Editor.bin", "/j/j1/pdf.bin", "/j/j1/fonts", "pdf", "", &fit);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(slurp(l.job() / "pdf.bin").starts_with("pages of a cell document")) << slurp(l.job() / "pdf.bin");
  EXPECT_EQ(e.workerFor(base::Background(), "word").value(), *word);
}

TEST(OfficeLayoutTest, StartFailuresSayWhy) {
  // The smallest valid module: no imports, no exports.
  const std::string noStart("\0asm\x01\0\0\0", 8);
  struct Case {
    const char* script;
    std::string module;
    const char* want;  // the failure's text, from its start
  } cases[] = {
      {"FAIL-LOAD the scripts are broken", "", "office engine: the word scripts did not load: the scripts are broken"},
      {"NO-READY", "",
       "office engine: the word worker ended before it was ready: the layout host ended with exit status 3"},
      {"stand-in", noStart, "office engine: layout-host.wasm has no _start (not a WASI command)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    Layout l(c.script, c.module);
    ASSERT_TRUE(l.made()) << l.made().error().message();
    for (int attempt = 1; attempt <= 2; ++attempt) {
      auto w = l.eng().workerFor(base::Background(), "word");
      ASSERT_FALSE(w);
      EXPECT_EQ(w.error().message(), c.want);
    }
  }
  Layout broken("stand-in", "not a module");
  ASSERT_FALSE(broken.made());
  EXPECT_TRUE(broken.made().error().message().starts_with("office engine: the layout does not compile: "))
      << broken.made().error().message();
}

TEST(OfficeLayoutTest, AWorkerThatIgnoresTheEndOfItsInputIsEndedAnyway) {
  Layout l("IGNORE-EOF");
  ASSERT_TRUE(l.made()) << l.made().error().message();
  auto w = l.eng().start(base::Background(), "slide");
  ASSERT_TRUE(w) << w.error().message();
  l.editorDocument("hello");
  bool fit = false;
  auto a = (*w)->run("/j/j1/Editor.bin", "/j/j1/pdf.bin", "/j/j1/fonts", "pdf", "", &fit);
  ASSERT_TRUE(a) << a.error().message();
  (*w)->close();  // returns: the run was interrupted after its grace
  // One kept in the engine is ended by the engine's close.
  auto kept = l.eng().workerFor(base::Background(), "word");
  ASSERT_TRUE(kept) << kept.error().message();
  l.eng().close();
}

}  // namespace
