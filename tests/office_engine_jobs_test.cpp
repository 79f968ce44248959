// test-peer: officeengine
//
// The real `tavmo office-engine` child over the stand-in office engine
// package (tests/officeengine/make_standin_package.sh), as the runner
// starts it: the Hello line, conversions through one converter step and
// through the editor document and a layout worker, refused formats, layout
// failures and the workers they end, page images, the preparation child
// and its caches, delivery refusals, and no job folder left behind after
// any request, a worker trapping in the middle of one included.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/testdir.h"
#include "lib/proc/proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using nlohmann::json;

std::string jobsSlurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stand-in package, made once per test process (its cache too, so the
// modules compile once); flags go to the script.
fs::path standinPackage(const std::string& name, const std::vector<std::string>& flags = {}) {
  fs::path dir = base::MakeTestDir(name);
  proc::Command cmd;
  cmd.Argv = {TAVMO_MAKE_STANDIN, dir.string(), TAVMO_BUILD_DIR};
  cmd.Argv.insert(cmd.Argv.end(), flags.begin(), flags.end());
  cmd.Env = {"PATH=/usr/bin:/bin"};
  proc::Outcome o = proc::Run(base::Background(), cmd);
  EXPECT_EQ(o.ExitCode, 0) << o.Stderr;
  return dir;
}

struct Child {
  int code = -1;
  std::vector<json> lines;
  std::string err;
};

// Runs the child with the package's configuration (changed by edit) and
// the request lines on its input, to its end.
Child runChild(const fs::path& pkg, const std::vector<json>& requests,
               const std::function<void(json&)>& edit = nullptr) {
  json cfg = json::parse(jobsSlurp(pkg / "cfg.json"));
  if (edit) edit(cfg);
  std::string input;
  for (const json& r : requests) input += r.dump() + "\n";
  fs::path in = pkg / "requests.txt";
  std::ofstream(in) << input;
  int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
  proc::Command cmd;
  cmd.Argv = {TAVMO_BIN, "office-engine"};
  cmd.Env = {"PATH=/usr/bin:/bin", "TAVMO_OFFICE_ENGINE_CONFIG=" + cfg.dump()};
  cmd.StdinFd = fd;
  cmd.OutputCap = 4 << 20;
  proc::Outcome o = proc::Run(base::Background(), cmd);
  ::close(fd);
  Child c;
  c.code = o.ExitCode;
  c.err = o.Stderr;
  size_t pos = 0;
  while (pos < o.Stdout.size()) {
    size_t nl = o.Stdout.find('\n', pos);
    c.lines.push_back(json::parse(o.Stdout.substr(pos, nl - pos), nullptr, false));
    pos = nl == std::string::npos ? o.Stdout.size() : nl + 1;
  }
  return c;
}

json convert(int id, const fs::path& in, const std::string& from, const std::string& to, const fs::path& out) {
  return json{{"id", id}, {"op", "convert"}, {"in", in.string()}, {"from", from}, {"to", to}, {"out", out.string()}};
}

fs::path writeInput(const fs::path& pkg, const std::string& name, const std::string& text) {
  std::ofstream(pkg / name) << text;
  return pkg / name;
}

// The worker id a laid-out page file names.
std::string workerOf(const std::string& pages) {
  std::smatch m;
  std::regex re("worker ([0-9a-f]{16}), job ([0-9]+)");
  return std::regex_search(pages, m, re) ? m[1].str() + "#" + m[2].str() : "";
}

std::vector<std::string> keysOf(const json& ms) {
  std::vector<std::string> k;
  for (auto it = ms.begin(); it != ms.end(); ++it) k.push_back(it.key());
  return k;
}

bool noJobFolders(const fs::path& work) {
  for (const auto& e : fs::directory_iterator(work))
    if (e.path().filename().string().starts_with("j")) return false;
  return true;
}

TEST(OfficeEngineJobsTest, RequestsThroughTheStandInPackage) {
  fs::path pkg = standinPackage("office-jobs");
  fs::path docx = writeInput(pkg, "a.docx", "hello\nsecond line\n");
  fs::path xlsx = writeInput(pkg, "b.xlsx", "cells\n");
  fs::path oom = writeInput(pkg, "oom.docx", "LAYOUT-OOM\n");
  fs::path fail = writeInput(pkg, "fail.docx", "LAYOUT-FAIL\n");
  fs::path crash = writeInput(pkg, "crash.docx", "LAYOUT-CRASH\n");
  fs::path big = writeInput(pkg, "big.docx", std::string(5000, 'x') + "\n");
  fs::path trap = writeInput(pkg, "trap.docx", "TRAP\n");
  fs::create_directory(pkg / "folder");
  ASSERT_EQ(::mkfifo((pkg / "fifo.docx").c_str(), 0600), 0);
  std::ofstream(pkg / "taken.pdf") << "already here";

  json thumb = {{"id", 13}, {"op", "thumbnail"}, {"in", docx.string()}, {"from", "DOCX"},
                {"out", (pkg / "t.png").string()}};
  json tooBig = convert(16, big, "docx", "txt", pkg / "big.txt");
  tooBig["max_bytes"] = 100;
  std::vector<json> requests = {
      convert(7, docx, "docx", "pdf", pkg / "o.pdf"),
      convert(8, xlsx, "xlsx", "md", pkg / "b.md"),
      convert(9, docx, "docx", "md", pkg / "a.md"),
      convert(10, oom, "docx", "pdf", pkg / "oom.pdf"),
      convert(11, docx, "docx", "pdf", pkg / "after-oom.pdf"),
      convert(12, fail, "docx", "pdf", pkg / "fail.pdf"),
      thumb,
      convert(14, crash, "docx", "pdf", pkg / "crash.pdf"),
      convert(15, docx, "docx", "pdf", pkg / "after-crash.pdf"),
      tooBig,
      convert(17, docx, "docx", "pdf", pkg / "taken.pdf"),
      convert(18, pkg / "folder", "docx", "pdf", pkg / "folder.pdf"),
      convert(19, docx, "docx", "odt", pkg / "a.odt"),
      {{"id", 20}, {"op", "print"}},
      convert(21, trap, "docx", "pdf", pkg / "trap.pdf"),
      // A pipe with no writer is refused, not waited on.
      convert(22, pkg / "fifo.docx", "docx", "pdf", pkg / "fifo.pdf"),
  };
  Child c = runChild(pkg, requests);
  ASSERT_EQ(c.code, 0) << c.err;
  ASSERT_EQ(c.lines.size(), requests.size() + 1) << c.err;
  const json& hello = c.lines[0];
  EXPECT_EQ(hello["ready"], true) << hello;
  EXPECT_TRUE(hello["compile_ms"].is_number_integer()) << hello;
  auto answer = [&](int id) -> const json& {
    for (const json& l : c.lines)
      if (l.contains("id") && l["id"] == id) return l;
    static const json none;
    ADD_FAILURE() << "no answer " << id;
    return none;
  };

  // A conversion through the editor document and a layout worker.
  const json& pdf = answer(7);
  EXPECT_EQ(pdf["ok"], true) << pdf;
  EXPECT_EQ(pdf["pages"], 2) << pdf;
  EXPECT_EQ(keysOf(pdf["ms"]), (std::vector<std::string>{"from_bin", "layout", "to_bin"})) << pdf;
  std::string out = jobsSlurp(pkg / "o.pdf");
  EXPECT_EQ(pdf["bytes"], out.size());
  EXPECT_TRUE(out.starts_with("converted /w/Editor.bin -> /w/output.pdf\nconverted /w/input.docx -> /w/Editor.bin\n"
                              "hello\nsecond line\npages of a word document by pdf worker"))
      << out;
  EXPECT_NE(out.find("2 fonts, script stand-in layout script 1, fonts folder /j/j1/fonts"), std::string::npos) << out;
  struct stat st{};
  ASSERT_EQ(::stat((pkg / "o.pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  struct Refusal {
    int id, code;
    const char* what;
    const char* error;
    bool over;
  } refusals[] = {
      {8, -7, "to-md", "", false},
      {10, -10, "memory", "Out Of Memory while drawing", false},
      {12, -3, "layout-loadfonts", "the fonts did not load", false},
      {14, -3, "layout-crash", "unreachable", false},
      {16, -10, "result", "over the 100 the request allows", true},
      {17, -1, "io", "taken.pdf", false},
      {18, -1, "input", "the input is not a file", false},
      {20, -1, "op", "unknown op \"print\"", false},
      {21, -3, "x2t-trap", "unreachable", false},
      {22, -1, "input", "the input is not a file", false},
  };
  for (const auto& r : refusals) {
    const json& a = answer(r.id);
    EXPECT_EQ(a["ok"], false) << a;
    EXPECT_EQ(a["code"], r.code) << a;
    EXPECT_EQ(a["what"], r.what) << a;
    EXPECT_NE(a.value("error", "").find(r.error), std::string::npos) << a;
    EXPECT_EQ(a.value("over", false), r.over) << a;
    EXPECT_FALSE(a.contains("ms")) << a;
  }
  EXPECT_EQ(jobsSlurp(pkg / "taken.pdf"), "already here");
  EXPECT_FALSE(fs::exists(pkg / "big.txt"));
  EXPECT_FALSE(fs::exists(pkg / "oom.pdf"));

  // Markdown: the layout's HTML, then the converter.
  const json& md = answer(9);
  EXPECT_EQ(md["ok"], true) << md;
  EXPECT_EQ(keysOf(md["ms"]), (std::vector<std::string>{"from_bin", "layout", "to_bin"})) << md;
  std::string mdText = jobsSlurp(pkg / "a.md");
  EXPECT_TRUE(mdText.starts_with("converted /w/page.html -> /w/output.md\n<html><body><p>hello</p>")) << mdText;

  // One converter step.
  const json& odt = answer(19);
  EXPECT_EQ(odt["ok"], true) << odt;
  EXPECT_EQ(keysOf(odt["ms"]), (std::vector<std::string>{"convert"})) << odt;
  EXPECT_FALSE(odt.contains("pages")) << odt;

  // A memory failure and a crash end the worker: the next job has a new one.
  std::string first = workerOf(out), afterOom = workerOf(jobsSlurp(pkg / "after-oom.pdf")),
              afterCrash = workerOf(jobsSlurp(pkg / "after-crash.pdf"));
  ASSERT_FALSE(first.empty());
  EXPECT_NE(afterOom.substr(0, 16), first.substr(0, 16)) << first << " " << afterOom;
  EXPECT_EQ(afterOom.substr(17), "1");
  EXPECT_NE(afterCrash.substr(0, 16), afterOom.substr(0, 16));

  // The page image of a thumbnail request.
  const json& png = answer(13);
  EXPECT_EQ(png["ok"], true) << png;
  std::string image = jobsSlurp(pkg / "t.png");
  EXPECT_TRUE(image.starts_with("converted /w/Editor.bin -> /w/output.png\n")) << image;
  EXPECT_TRUE(noJobFolders(pkg / "work"));
}

TEST(OfficeEngineJobsTest, TheTwentyFirstJobOfAKindStartsANewWorker) {
  fs::path pkg = standinPackage("office-jobs-21");
  fs::path docx = writeInput(pkg, "a.docx", "hello\n");
  std::vector<json> requests;
  for (int i = 1; i <= 22; ++i)
    requests.push_back(convert(i, docx, "docx", "pdf", pkg / ("o" + std::to_string(i) + ".pdf")));
  Child c = runChild(pkg, requests);
  ASSERT_EQ(c.code, 0) << c.err;
  ASSERT_EQ(c.lines.size(), 23u);
  std::vector<std::string> workers;
  for (int i = 1; i <= 22; ++i) workers.push_back(workerOf(jobsSlurp(pkg / ("o" + std::to_string(i) + ".pdf"))));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(workers[i], workers[0].substr(0, 16) + "#" + std::to_string(i + 1));
  EXPECT_NE(workers[20].substr(0, 16), workers[0].substr(0, 16));
  EXPECT_EQ(workers[20].substr(17), "1");
  EXPECT_EQ(workers[21].substr(17), "2");
  EXPECT_TRUE(noJobFolders(pkg / "work"));
}

TEST(OfficeEngineJobsTest, APreparationChildFillsTheCachesAndABrokenPackageSaysWhy) {
  fs::path pkg = standinPackage("office-jobs-prepare");
  Child p = runChild(pkg, {}, [](json& cfg) { cfg["prepare"] = true; });
  ASSERT_EQ(p.code, 0) << p.err;
  ASSERT_EQ(p.lines.size(), 1u);
  EXPECT_EQ(p.lines[0]["prepared"], true) << p.lines[0];
  EXPECT_TRUE(p.lines[0]["compile_ms"].is_number_integer());
  std::vector<std::string> folders;
  for (const auto& e : fs::directory_iterator(pkg / "cache" / "bytecode")) folders.push_back(e.path().filename());
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_TRUE(std::regex_match(folders[0], std::regex("[0-9a-f]{16}-[0-9a-f]{16}"))) << folders[0];
  // The layout's warm-up noted its scripts there for each kind.
  for (const char* kind : {"word", "cell", "slide"})
    EXPECT_TRUE(fs::exists(pkg / "cache" / "bytecode" / folders[0] / (std::string(kind) + ".scripts"))) << kind;
  int libraries = 0;
  for (const auto& e : fs::directory_iterator(pkg / "cache" / "compiled"))
    if (e.path().extension() == ".so") ++libraries;
  EXPECT_EQ(libraries, 2);

  fs::path broken = standinPackage("office-jobs-nolayout", {"--no-layout"});
  Child b = runChild(broken, {});
  EXPECT_EQ(b.code, 1);
  ASSERT_EQ(b.lines.size(), 1u);
  EXPECT_EQ(b.lines[0], json::parse(R"({"error":"office engine: engine.zip has no layout/ directory"})"));
}

}  // namespace
