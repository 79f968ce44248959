// Engine runs as a guest makes them: the forwarding guest hands its input
// to engine_run or engine_available, so each case is one real host call
// with the call's scope in its context. Stand-in programs (small shell
// scripts under an engine's name) show the run folder, the environment,
// the limits and what is collected; the host's own programs run on tiny
// fixtures where they are installed.
#include "apps/runtime/engines.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/json/json.h"

#include "apps/runtime/runtime.h"
#include "apps/runtime/runtime_testkit.h"
#include "base/context.h"
#include "base/time.h"

namespace tavmo::runtime {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The processes of the group that are not zombies.
std::vector<int> livingInGroup(pid_t group) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string stat = readFile((e.path() / "stat").string());
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    int ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == group && state != 'Z') out.push_back(std::stoi(e.path().filename().string()));
  }
  return out;
}

// Office back ends that write what they were asked, or fail as told.
class FakeOffice final : public OfficeConverter, public OfficePreparer {
 public:
  base::Status Convert(const base::Context& ctx, const OfficeRequest& req) override {
    requests.push_back(req);
    if (auto it = failures.find(req.Name); it != failures.end()) {
      std::ofstream(req.Dst) << "partial";
      return base::Fail(it->second);
    }
    if (block) {
      while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return base::Fail(ctx.Err().error());
    }
    std::ofstream(req.Dst, std::ios::binary) << "converted " << req.From << " to " << req.To << ": "
                                             << readFile(req.Src);
    return base::Ok();
  }
  bool Ready(const base::Context&) override { return ready; }
  bool OfficePreparing(const base::Context&) const override { return preparing; }

  bool ready = true, preparing = false, block = false;
  std::map<std::string, base::Error> failures;
  std::vector<OfficeRequest> requests;
};

class EngineRuns : public testkit::RuntimeTest {
 protected:
  void SetUp() override {
    testkit::RuntimeTest::SetUp();
    bin = dir / "bin";
    fs::create_directories(bin);
  }

  // A stand-in program under the engine's name running the shell text.
  void script(const std::string& engine, const std::string& body) {
    const fs::path p = bin / (engine + ".sh");
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    bins.Paths[engine] = p.string();
  }

  // The runtime with the engine set and the forwarder for an app granted
  // every engine.
  void load(FileLimits limits = {}, int64_t call_timeout_s = 0) {
    engines = std::make_shared<EngineSet>(bins);
    engines->SetOffice(office);
    Options opt;
    opt.EngineSet = engines;
    opt.Limits = limits;
    start(std::move(opt));
    auto m = testkit::AppManifest("hostcall",
                                  {"engines:ffmpeg", "engines:imagemagick", "engines:ghostscript", "engines:poppler",
                                   "engines:rsvg", "engines:office", "engines:libreoffice"},
                                  0, call_timeout_s);
    compiled = compile("hostcall", m);
    ASSERT_TRUE(compiled);
    sc = scope(app(m));
    ASSERT_TRUE(sc);
  }

  json run(const json& req) {
    auto out = compiled->Call(WithScope(ctx, sc), "engine_run", req.dump());
    EXPECT_TRUE(out) << out.error().message();
    return out ? json::parse(*out, nullptr, false) : json();
  }
  static json err(const std::string& code, const std::string& message) {
    return json{{"error", {{"code", code}, {"message", message}}}};
  }
  // The bytes of an engine result the answer names.
  std::string result(const json& answer, const std::string& name) {
    for (const auto& o : answer["outputs"]) {
      if (o["name"] == name) {
        auto f = sc->File(o["ref"].get<std::string>());
        return f ? readFile(f->Path) : "(no file)";
      }
    }
    return "(not returned)";
  }
  std::string input(const std::string& rel, const std::string& bytes) {
    put(rel, bytes);
    return sc->AddInput(rel, static_cast<int64_t>(bytes.size()), "");
  }

  fs::path bin;
  enginebin::Set bins;
  std::shared_ptr<FakeOffice> office = std::make_shared<FakeOffice>();
  std::shared_ptr<EngineSet> engines;
  CompiledPtr compiled;
  ScopePtr sc;
};

TEST(EngineArgs, RefusesWhatCouldReachOtherFilesTheNetworkOrAShell) {
  struct Case {
    std::string arg;
    std::string want;  // "" accepted
  };
  const std::string sep = "invalid: argument may not contain path separators or '..': ";
  const std::vector<Case> cases = {
      {"-loglevel", ""},
      {"out%03d.png", ""},
      {"-sDEVICE=png16m", ""},
      {"scale=320:-1", ""},
      {"a/b", sep + "a/b"},
      {"..", sep + ".."},
      {"x..y", sep + "x..y"},
      {"a\\b", sep + "a\\b"},
      {std::string("a\0b", 3), sep + std::string("a\0b", 3)},
      {"@list.txt", "invalid: argument may not read a file list: @list.txt"},
      {"|id", "invalid: argument may not start a shell pipe: |id"},
      {"FILE:x", "invalid: argument not allowed: FILE:x"},
      {"-i=http:x", "invalid: argument not allowed: -i=http:x"},
      {"concat:a|b", "invalid: argument not allowed: concat:a|b"},
      {"-safe", "invalid: argument not allowed: -safe"},
      {"-safe0", "invalid: argument not allowed: -safe0"},
      {"-dNOSAFER", "invalid: argument not allowed: -dNOSAFER"},
      {"-sOutputFile=%pipe%ls", "invalid: argument not allowed: -sOutputFile=%pipe%ls"},
      {"%pipe%ls", "invalid: argument not allowed: %pipe%ls"},
      {"-sDEVICE=pipe", "invalid: argument not allowed: -sDEVICE=pipe"},
      {"msl:x.msl", "invalid: argument not allowed: msl:x.msl"},
      {"MVG:x", "invalid: argument not allowed: MVG:x"},
      {"text:x.txt", "invalid: argument not allowed: text:x.txt"},
      {"ephemeral:x.png", "invalid: argument not allowed: ephemeral:x.png"},
      {"label:@x", "invalid: argument not allowed: label:@x"},
      {"label:hello", ""},
      {std::string(41, 'a') + "/", sep + std::string(40, 'a') + "…"},
      {std::string(4097, 'a'), "invalid: argument too long"},
  };
  for (const auto& c : cases) {
    auto st = CheckEngineArg(c.arg);
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.arg;
  }
}

TEST(EngineArgs, BudgetIsClampedAndNeverPassesTheCallsDeadline) {
  const base::Time now = base::Now();
  EXPECT_EQ(EngineBudget(0, std::nullopt, now), base::seconds(120));
  EXPECT_EQ(EngineBudget(-3, std::nullopt, now), base::seconds(120));
  EXPECT_EQ(EngineBudget(5000, std::nullopt, now), base::seconds(900));
  EXPECT_EQ(EngineBudget(30, now + base::seconds(10), now), base::seconds(10));
  EXPECT_LE(EngineBudget(30, now - base::seconds(1), now), base::Duration::zero());

  TailBuffer t;
  t.Write(std::string(6000, 'a'));
  t.Write(std::string(4000, 'b') + "\n");
  EXPECT_EQ(t.Text(), std::string(95, 'a') + std::string(4000, 'b'));
}

TEST_F(EngineRuns, ChildGetsTheRunFolderAndAFixedEnvironmentOnly) {
  ::setenv("TAVMO_SECRET_KEY", "must-not-leak", 1);
  script("ffmpeg", "env > env.txt; pwd > pwd.txt; echo \"$@\" > args.txt; cat a.txt > copy.txt; "
                   "echo hello; echo oops >&2; exit 3");
  load();
  std::string ref = input("docs/a.txt", "input bytes");
  json a = run({{"engine", "ffmpeg"}, {"args", {"-i", "a.txt", "x.mp4"}}, {"inputs", {{"a.txt", ref}}}});
  ::unsetenv("TAVMO_SECRET_KEY");
  ASSERT_TRUE(a.contains("exit")) << a.dump();
  EXPECT_EQ(a["exit"], 3);
  EXPECT_EQ(a["stdout_tail"], "hello");
  EXPECT_EQ(a["stderr_tail"], "oops");
  const std::string env = result(a, "env.txt");
  const std::string run = readFile(fs::path(sc->Dir()) / "run-1-pwd.txt");
  EXPECT_EQ(env.find("TAVMO_"), std::string::npos) << env;
  EXPECT_NE(env.find("PATH=/usr/bin:/bin\n"), std::string::npos) << env;
  EXPECT_NE(env.find("HOME=" + fs::path(sc->Dir()).string() + "/run-1\n"), std::string::npos) << env;
  EXPECT_EQ(run, fs::path(sc->Dir()).string() + "/run-1\n");
  // ffmpeg never reads standard input and only opens local files.
  EXPECT_EQ(result(a, "args.txt"), "-nostdin -protocol_whitelist file,pipe -i a.txt x.mp4\n");
  EXPECT_EQ(result(a, "copy.txt"), "input bytes");
  // The staged input is not handed back; the run folder is gone.
  EXPECT_EQ(result(a, "a.txt"), "(not returned)");
  EXPECT_FALSE(fs::exists(fs::path(sc->Dir()) / "run-1"));
  for (const auto& o : a["outputs"]) EXPECT_TRUE(o["ref"].get<std::string>().starts_with("eng:")) << a.dump();
}

TEST_F(EngineRuns, CollectsOnlyNewPlainFilesAndAtMost64) {
  script("rsvg",
         "i=0; while [ $i -lt 70 ]; do echo $i > f$i.txt; i=$((i+1)); done; echo t > .tmp; mkdir sub; "
         "ln -s /etc/passwd link.txt; ln f1.txt hard.txt");
  script("poppler", "echo one > one.txt; echo two > two.txt");
  script("ghostscript", "echo \"$@\"; kill -9 $$");
  load();
  json a = run({{"engine", "rsvg"}});
  ASSERT_TRUE(a.contains("outputs")) << a.dump();
  EXPECT_EQ(a["outputs"].size(), 64u);
  for (const auto& o : a["outputs"]) {
    const std::string n = o["name"];
    EXPECT_TRUE(n.starts_with("f") && n != "f1.txt") << n;  // links and hidden files stay out
  }
  json b = run({{"engine", "poppler"}, {"outputs", {"two.txt", ""}}});
  ASSERT_EQ(b["outputs"].size(), 1u) << b.dump();
  EXPECT_EQ(result(b, "two.txt"), "two\n");
  json c = run({{"engine", "ghostscript"}, {"args", {"-sDEVICE=png16m"}}});
  EXPECT_EQ(c["exit"], -1) << c.dump();
  EXPECT_EQ(c["stdout_tail"], "-dSAFER -dBATCH -dNOPAUSE -sDEVICE=png16m");
}

TEST_F(EngineRuns, RefusalsNameTheirCause) {
  script("ffmpeg", "true");
  load();
  std::string ref = input("a.txt", "x");
  std::vector<std::string> many(257, "-y");
  std::vector<std::string> enough(256, "-y");
  struct Case {
    const char* what;
    json req;
    json want;
  };
  const std::vector<Case> cases = {
      {"257 arguments", {{"engine", "ffmpeg"}, {"args", many}}, err("invalid", "too many arguments")},
      {"a path", {{"engine", "ffmpeg"}, {"args", {"-i", "a/b"}}},
       err("invalid", "argument may not contain path separators or '..': a/b")},
      {"a pipe", {{"engine", "ffmpeg"}, {"args", {"|id"}}}, err("invalid", "argument may not start a shell pipe: |id")},
      {"not installed", {{"engine", "imagemagick"}}, err("unavailable", "engine imagemagick is not installed on this host")},
      {"a file the call was not handed", {{"engine", "ffmpeg"}, {"inputs", {{"a.txt", "in:9"}}}},
       err("not_found", "no such file ref")},
      {"a bad input name", {{"engine", "ffmpeg"}, {"inputs", {{"..", ref}}}}, err("invalid", "bad input name")},
      {"args not text", {{"engine", "ffmpeg"}, {"args", {1}}}, err("invalid", "bad json")},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.req), c.want) << c.what;
  EXPECT_EQ(run({{"engine", "ffmpeg"}, {"args", enough}})["exit"], 0);

  // Two names that come to the same file: the second cannot be staged.
  json dup = run({{"engine", "ffmpeg"}, {"inputs", {{"x/a.txt", ref}, {"y\\a.txt", ref}}}});
  EXPECT_EQ(dup["error"]["code"], "internal") << dup.dump();
  EXPECT_TRUE(dup["error"]["message"].get<std::string>().starts_with("stage input: ")) << dup.dump();

  // Only action jobs run engines, and only with the engine's grant.
  auto m = testkit::AppManifest("hostcall", {"engines:rsvg"});
  ScopePtr view = scope(app(m), false);
  auto out = compiled->Call(WithScope(ctx, view), "engine_run", R"({"engine":"ffmpeg"})");
  ASSERT_TRUE(out);
  EXPECT_EQ(json::parse(*out), err("permission_denied", "plugin was not granted engines:ffmpeg"));
}

TEST_F(EngineRuns, AnEngineOverItsTimeBudgetIsKilledWithEverythingItStarted) {
  const fs::path pidFile = dir / "pid";
  script("ffmpeg", "echo $$ > " + pidFile.string() + "; sleep 60 & sleep 60 & echo started > left.txt; wait");
  load();
  const auto t0 = std::chrono::steady_clock::now();
  json a = run({{"engine", "ffmpeg"}, {"timeout_s", 1}});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
  EXPECT_EQ(a, err("timeout", "ffmpeg exceeded its time budget"));
  // Killed processes stay zombies until their new parent reaps them; none
  // may still be alive.
  const pid_t group = std::stoi(readFile(pidFile.string()));
  EXPECT_EQ(livingInGroup(group), std::vector<int>{});
  EXPECT_TRUE(sc->Outputs().empty());
}

TEST_F(EngineRuns, AResultOverThePerFileLimitFailsTheRunAndKeepsNothing) {
  script("ffmpeg", "echo small > a.txt; head -c 5000 /dev/zero > big.bin; echo after > z.txt");
  script("rsvg", "head -c 1000 /dev/zero > exact.bin");
  FileLimits limits;
  limits.MaxOutputBytes = 1000;
  load(limits);
  EXPECT_EQ(run({{"engine", "ffmpeg"}}), err("too_large", "big.bin exceeds the per-file limit"));
  EXPECT_TRUE(sc->Outputs().empty());
  json ok = run({{"engine", "rsvg"}});
  EXPECT_EQ(result(ok, "exact.bin").size(), 1000u) << ok.dump();
}

TEST_F(EngineRuns, OfficeConvertsEachInputThroughTheBackEnds) {
  load();
  std::string doc = input("a.docx", "DOC");
  std::string sheet = input("b.xlsx", "XLS");
  std::string pdf = input("c.pdf", "PDF");
  std::string bad = input("d.odt", "ODT");
  office->failures.emplace("d.odt", OfficeFailure(-7, "unsupported"));
  json a = run({{"engine", "libreoffice"},
                {"args", {"--headless", "--convert-to", "pdf:writer_pdf_Export:SelectPdfVersion=2", "a.docx",
                          "b.xlsx", "c.pdf", "d.odt", "e.doc"}},
                {"inputs", {{"a.docx", doc}, {"b.xlsx", sheet}, {"c.pdf", pdf}, {"d.odt", bad}}}});
  ASSERT_TRUE(a.contains("exit")) << a.dump();
  EXPECT_EQ(a["exit"], 1);
  EXPECT_EQ(result(a, "a.pdf"), "converted docx to pdfa: DOC");
  EXPECT_EQ(result(a, "b.pdf"), "converted xlsx to pdfa: XLS");
  EXPECT_EQ(result(a, "d.pdf"), "(not returned)");  // a failed conversion leaves nothing
  EXPECT_EQ(a["stderr_tail"],
            "c.pdf is already pdf\n"
            "converting d.odt to pdf failed: ONLYOFFICE does not convert odt to pdf (error -7)\n"
            "source file could not be loaded: e.doc is not one of the inputs");
  EXPECT_EQ(a["outputs"].size(), 2u);
  ASSERT_FALSE(office->requests.empty());
  EXPECT_EQ(office->requests[0].MaxBytes, FileLimits{}.MaxOutputBytes);
}

TEST_F(EngineRuns, OfficeFailuresOfTheWholeConverterEndTheRun) {
  load();
  std::string doc = input("a.docx", "DOC");
  json req = {{"engine", "office"}, {"args", {"--convert-to", "pdf", "a.docx"}}, {"inputs", {{"a.docx", doc}}}};
  struct Case {
    const char* what;
    std::optional<base::Error> fail;
    json want;
  };
  const std::vector<Case> cases = {
      {"no back end", base::Error(kErrOfficeNoBackend),
       err("unavailable",
           "engine office is not configured on this host: office documents are converted by the Office editor app's "
           "engine or by an ONLYOFFICE Document Server, and neither is here (an administrator installs the Office "
           "editor app under Apps, or connects a Document Server under External services)")},
      {"too large", base::Error(kErrOfficeTooLarge), err("too_large", "a.pdf exceeds the per-file limit")},
      {"its own time-out", OfficeFailure(-2, "timeout"),
       err("timeout", "the office engine ran out of time converting a.docx")},
      {"its size limit", OfficeFailure(-10, "size"), err("too_large", "a.docx is larger than the office engine converts")},
  };
  for (const auto& c : cases) {
    office->failures.clear();
    office->failures.emplace("a.docx", *c.fail);
    EXPECT_EQ(run(req), c.want) << c.what;
  }
  EXPECT_TRUE(sc->Outputs().empty());

  office->failures.clear();
  office->block = true;
  req["timeout_s"] = 1;
  EXPECT_EQ(run(req), err("timeout", "office exceeded its time budget"));
  office->block = false;

  // Refused before anything runs: the command line, then availability.
  EXPECT_EQ(run({{"engine", "office"}, {"args", {"--convert-to", "pdf", "a.docx", "--print"}}}),
            err("invalid", "office engine: it converts documents through ONLYOFFICE and takes `--convert-to "
                           "<format> <file>`; --print is not supported"));
  office->ready = false;
  office->preparing = true;
  json prep = run({{"engine", "libreoffice"}, {"args", {"--convert-to", "pdf", "a.docx"}}});
  EXPECT_TRUE(prep["error"]["message"].get<std::string>().starts_with(
      "engine libreoffice is being prepared on this host: "))
      << prep.dump();
  office->preparing = false;
  json none = run({{"engine", "libreoffice"}, {"args", {"--convert-to", "pdf", "a.docx"}}});
  EXPECT_TRUE(none["error"]["message"].get<std::string>().starts_with("engine libreoffice is not configured"))
      << none.dump();
  auto avail = compiled->Call(WithScope(ctx, sc), "engine_available", R"({"engine":"libreoffice"})");
  ASSERT_TRUE(avail);
  EXPECT_EQ(*avail, R"({"available":false})");
}

// The host's own programs on tiny fixtures.
class HostEngineRuns : public EngineRuns {
 protected:
  void SetUp() override {
    EngineRuns::SetUp();
    bins = enginebin::Probe();
  }
  void need(const std::string& engine) {
    if (bins.Path(engine).empty()) GTEST_SKIP() << engine << " is not installed on this host";
  }
};

// A two-page PDF, written out with its cross-reference table.
std::string twoPagePDF() {
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 5 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] /Contents 4 0 R /Resources << >> >>",
      "<< /Length 23 >>\nstream\n0 0 1 rg 0 0 36 36 re f\nendstream",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] /Contents 6 0 R /Resources << >> >>",
      "<< /Length 23 >>\nstream\n1 0 0 rg 0 0 36 36 re f\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t o : offsets) {
    char line[32];
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
    pdf += line;
  }
  pdf += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

bool isPNG(const std::string& b) { return b.starts_with("\x89PNG\r\n\x1a\n"); }

TEST_F(HostEngineRuns, GhostscriptAndPopplerTurnPDFPagesIntoFiles) {
  need("ghostscript");
  need("poppler");
  load();
  std::string pdf = input("in.pdf", twoPagePDF());
  json gs = run({{"engine", "ghostscript"},
                 {"args", {"-sDEVICE=png16m", "-r36", "-sOutputFile=page%d.png", "in.pdf"}},
                 {"inputs", {{"in.pdf", pdf}}}});
  ASSERT_EQ(gs["exit"], 0) << gs.dump();
  ASSERT_EQ(gs["outputs"].size(), 2u) << gs.dump();
  EXPECT_TRUE(isPNG(result(gs, "page1.png")));
  EXPECT_TRUE(isPNG(result(gs, "page2.png")));

  json pp = run({{"engine", "poppler"}, {"args", {"-png", "-r", "36", "in.pdf", "p"}}, {"inputs", {{"in.pdf", pdf}}}});
  ASSERT_EQ(pp["exit"], 0) << pp.dump();
  EXPECT_EQ(pp["outputs"].size(), 2u) << pp.dump();
  if (!enginebin::OnPath("pdfinfo").empty()) {
    json info = run({{"engine", "poppler"}, {"args", {"pdfinfo", "in.pdf"}}, {"inputs", {{"in.pdf", pdf}}}});
    EXPECT_NE(info["stdout_tail"].get<std::string>().find("Pages:"), std::string::npos) << info.dump();
  }
}

TEST_F(HostEngineRuns, ImageMagickRsvgAndFFmpegMakeTheirFiles) {
  need("imagemagick");
  need("rsvg");
  need("ffmpeg");
  load();
  json im = run({{"engine", "imagemagick"}, {"args", {"-size", "8x8", "xc:red", "red.png"}}});
  ASSERT_EQ(im["exit"], 0) << im.dump();
  EXPECT_TRUE(isPNG(result(im, "red.png")));
  // The run's policy keeps ImageMagick's script coders shut even when an
  // argument slips past the checks.
  json msl = run({{"engine", "imagemagick"}, {"args", {"-size", "8x8", "xc:red", "MSL:x.png"}}});
  EXPECT_NE(msl["exit"], 0) << msl.dump();

  std::string svg = input("a.svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8">)"
                                   R"(<rect width="8" height="8" fill="blue"/></svg>)");
  json rs = run({{"engine", "rsvg"}, {"args", {"-o", "a.png", "a.svg"}}, {"inputs", {{"a.svg", svg}}}});
  ASSERT_EQ(rs["exit"], 0) << rs.dump();
  EXPECT_TRUE(isPNG(result(rs, "a.png")));

  json ff = run({{"engine", "ffmpeg"},
                 {"args", {"-v", "error", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=5", "-t", "1", "out.mkv"}}});
  ASSERT_EQ(ff["exit"], 0) << ff.dump();
  EXPECT_GT(result(ff, "out.mkv").size(), 100u);
  // A network address is refused by the checks; a long encode ends at its budget.
  EXPECT_EQ(run({{"engine", "ffmpeg"}, {"args", {"-i", "http:x"}}})["error"]["code"], "invalid");
  json slow = run({{"engine", "ffmpeg"},
                   {"args", {"-f", "lavfi", "-i", "testsrc", "-t", "3600", "out.mp4"}},
                   {"timeout_s", 2}});
  EXPECT_EQ(slow, err("timeout", "ffmpeg exceeded its time budget"));
}

}  // namespace
}  // namespace tavmo::runtime
