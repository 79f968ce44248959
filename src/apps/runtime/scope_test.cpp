// The call scope: refs, names, the file table's limits, reads and writes,
// the confinement root, spooling and the spool folder's end.
#include "apps/runtime/scope.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apps/runtime/runtime_testkit.h"
#include "signin/confine/confine.h"

namespace tavmo::runtime {
namespace {

using testkit::AppManifest;

std::string slurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ScopeNames, SafeNameAndCutText) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{"  ..\\..\\etc\\passwd  ", "passwd"},
                                         {"..", ""},
                                         {"/", ""},
                                         {"///", ""},
                                         {".", ""},
                                         {"", ""},
                                         {"../x", "x"},
                                         {"a/b/", "b"},
                                         {"re\tport.pdf", "report.pdf"},
                                         {"del\x7f.txt", "del.txt"},
                                         {"ok name.txt", "ok name.txt"}}) {
    EXPECT_EQ(SafeName(c.in), c.want) << c.in;
  }
  EXPECT_EQ(CutText("  short  ", 200), "short");
  EXPECT_EQ(CutText(std::string(201, 'a'), 200), std::string(200, 'a') + "…");
  // Never inside a character: "é" is two bytes.
  std::string accents;
  for (int i = 0; i < 101; ++i) accents += "é";
  EXPECT_EQ(CutText(accents, 201), accents.substr(0, 200) + "…");
}

using ScopeFiles = testkit::RuntimeTest;

TEST_F(ScopeFiles, RefsNumberTheTableAndOutputsLiveInTheSpoolFolder) {
  auto s = scope(app(AppManifest("a")));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->AddInput("docs/a.txt", 3, "text/plain"), "in:0");
  EXPECT_EQ(s->AddInput("/docs/b.txt", 4, ""), "in:1");
  auto made = s->Create("../report.pdf");
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->Ref, "out:0");
  EXPECT_EQ(made->Handle, 1);
  std::string dirName = s->Dir();
  EXPECT_TRUE(std::filesystem::path(dirName).filename().string().starts_with("call-"));
  struct stat st {};
  ASSERT_EQ(::stat(dirName.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(dirName) / "out-1-report.pdf"));
  ASSERT_EQ(::stat((std::filesystem::path(dirName) / "out-1-report.pdf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s->AddArtefact("page.png", "/tmp/none.png", 9), "eng:3");

  std::vector<pluginwire::FileRef> in = s->Inputs();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0].Path, "files://docs/a.txt");
  EXPECT_EQ(in[1].Path, "files://docs/b.txt");
  EXPECT_EQ(in[1].Name, "b.txt");
  EXPECT_FALSE(in[0].ReadOnly);
  s->ReadOnly = true;
  EXPECT_TRUE(s->Inputs()[0].ReadOnly);
  std::vector<ScopeFile> out = s->Outputs();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Name, "report.pdf");
  EXPECT_EQ(out[1].Ref, "eng:3");
  EXPECT_TRUE(s->Output("out:0"));
  EXPECT_FALSE(s->Output("in:0"));
}

TEST_F(ScopeFiles, ReadsAreClampedAndEndWithTheEndMark) {
  put("ten.txt", "0123456789");
  put("big.bin", std::string(3 << 20, 'b'));
  auto s = scope(app(AppManifest("a")));
  ASSERT_TRUE(s);
  std::string ten = s->AddInput("ten.txt", 10, "");
  std::string big = s->AddInput("big.bin", 3 << 20, "");
  for (int64_t asked : {int64_t{0}, int64_t{-1}, int64_t{5} << 20, int64_t{1} << 20}) {
    auto h = s->OpenRead(ctx, big);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(h->Size, 3 << 20);
    auto c = s->Read(h->Handle, asked);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Bytes.size(), size_t{1} << 20) << asked;
  }
  auto h = s->OpenRead(ctx, ten);
  ASSERT_TRUE(h);
  auto first = s->Read(h->Handle, 1 << 20);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Bytes, "0123456789");
  EXPECT_FALSE(first->End);
  for (int i = 0; i < 2; ++i) {
    auto end = s->Read(h->Handle, 1 << 20);
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->End);
    EXPECT_TRUE(end->Bytes.empty());
  }
  auto small = s->OpenRead(ctx, ten);
  ASSERT_TRUE(small);
  EXPECT_EQ(s->Read(small->Handle, 4)->Bytes, "0123");
  EXPECT_EQ(s->Read(small->Handle, 4)->Bytes, "4567");

  struct Refusal {
    base::Error err;
    const char* code;
    const char* message;
  };
  auto made = s->Create("w.txt");
  ASSERT_TRUE(made);
  std::vector<Refusal> refusals;
  refusals.push_back({s->OpenRead(ctx, "in:9").error(), "not_found", "no such file ref"});
  refusals.push_back({s->Read(999, 10).error(), "invalid", "not an open read handle"});
  refusals.push_back({s->Read(made->Handle, 10).error(), "invalid", "not an open read handle"});
  refusals.push_back({s->Write(h->Handle, "x").error(), "invalid", "not an open write handle"});
  ASSERT_TRUE(s->CloseHandle(h->Handle));
  refusals.push_back({s->CloseHandle(h->Handle).error(), "invalid", "not an open handle"});
  std::string gone = s->AddInput("gone.txt", 1, "");
  auto missing = s->OpenRead(ctx, gone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(AsHostError(missing.error()).Code, "unavailable");
  EXPECT_TRUE(AsHostError(missing.error()).Message.starts_with("open: ")) << AsHostError(missing.error()).Message;
  for (const Refusal& r : refusals) {
    HostError e = AsHostError(r.err);
    EXPECT_EQ(e.Code, r.code) << r.message;
    EXPECT_EQ(e.Message, r.message);
  }
}

TEST_F(ScopeFiles, OutputsAreBoundedAndTheirSizeIsKeptAtAGoodClose) {
  Options opt;
  opt.Limits.MaxOutputBytes = 10;
  start(std::move(opt));
  auto ro = scope(app(AppManifest("a")), false);
  ASSERT_TRUE(ro);
  EXPECT_EQ(AsHostError(ro->Create("x").error()).Message, "this call may not create files");
  auto s = scope(app(AppManifest("a")));
  ASSERT_TRUE(s);
  EXPECT_EQ(AsHostError(s->Create("..").error()).Message, "empty output name");
  EXPECT_EQ(AsHostError(s->Create(" \t ").error()).Message, "empty output name");
  auto made = s->Create("out.txt");
  ASSERT_TRUE(made);
  ASSERT_TRUE(s->Write(made->Handle, "123456"));
  auto over = s->Write(made->Handle, "12345");
  ASSERT_FALSE(over);
  EXPECT_EQ(AsHostError(over.error()).Code, "too_large");
  EXPECT_EQ(AsHostError(over.error()).Message, "output exceeds the per-file limit");
  ASSERT_TRUE(s->Write(made->Handle, "7890"));
  auto reading = s->OpenRead(ctx, made->Ref);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->Size, 0);  // nothing closed yet
  ASSERT_TRUE(s->CloseHandle(made->Handle));
  EXPECT_EQ(s->Output(made->Ref)->Size, 10);
  EXPECT_EQ(slurpFile(s->Output(made->Ref)->Path), "1234567890");
  auto again = s->OpenRead(ctx, made->Ref);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Size, 10);
  EXPECT_EQ(s->Read(again->Handle, 100)->Bytes, "1234567890");
}

TEST_F(ScopeFiles, TheTableHoldsAtMost256Files) {
  auto s = scope(app(AppManifest("a")));
  ASSERT_TRUE(s);
  s->AddInput("a.txt", 1, "");
  for (int i = 0; i < 255; ++i) {
    auto made = s->Create("f");
    ASSERT_TRUE(made) << i << ": " << made.error().message();
    ASSERT_TRUE(s->CloseHandle(made->Handle));
  }
  auto refused = s->Create("f");
  ASSERT_FALSE(refused);
  EXPECT_EQ(AsHostError(refused.error()).Code, "too_large");
  EXPECT_EQ(AsHostError(refused.error()).Message, "too many files in one call");
  EXPECT_EQ(s->Outputs().size(), 255u);
  // Handles too: 256 open on one file, and no more.
  auto t = scope(app(AppManifest("a")));
  put("a.txt", "a");
  std::string ref = t->AddInput("a.txt", 1, "");
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(t->OpenRead(ctx, ref)) << i;
  auto tooMany = t->OpenRead(ctx, ref);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(AsHostError(tooMany.error()).Message, "too many files in one call");
}

TEST_F(ScopeFiles, ARootHidesWhatLiesOutsideIt) {
  put("docs/in.txt", "in");
  put("other/a.txt", "out");
  auto s = scope(app(AppManifest("a")));
  ASSERT_TRUE(s);
  s->Root = confine::Root{"files", "docs"};
  std::string inside = s->AddInput("docs/in.txt", 2, "");
  std::string outside = s->AddInput("other/a.txt", 3, "");
  std::vector<pluginwire::FileRef> in = s->Inputs();
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].Ref, inside);
  EXPECT_TRUE(s->OpenRead(ctx, inside));
  auto hidden = s->OpenRead(ctx, outside);
  ASSERT_FALSE(hidden);
  EXPECT_EQ(AsHostError(hidden.error()).Message, "no such file ref");
  EXPECT_EQ(AsHostError(s->Spool(ctx, outside).error()).Message, "no such file ref");
  // A root on another storage holds nothing of this one.
  s->Root = confine::Root{"elsewhere", ""};
  EXPECT_TRUE(s->Inputs().empty());
  // Local files are always held.
  EXPECT_TRUE(s->Holds(ScopeFile{"out:0", "x", 0, "", "", "/tmp/x", true, false}));
}

TEST_F(ScopeFiles, SpoolingCopiesOnceWithinTheInputLimit) {
  Options opt;
  opt.Limits.MaxInputBytes = 8;
  start(std::move(opt));
  put("fits.txt", "12345678");
  put("over.txt", "123456789");
  auto s = scope(app(AppManifest("a")));
  ASSERT_TRUE(s);
  std::string fits = s->AddInput("fits.txt", 8, "");
  std::string over = s->AddInput("over.txt", 9, "");
  auto path = s->Spool(ctx, fits);
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_EQ(std::filesystem::path(*path).filename(), "in-0-fits.txt");
  EXPECT_EQ(slurpFile(*path), "12345678");
  int opens = folder->opens;
  EXPECT_EQ(s->Spool(ctx, fits).value(), *path);
  EXPECT_EQ(folder->opens, opens);
  auto h = s->OpenRead(ctx, fits);  // from the copy now
  ASSERT_TRUE(h);
  EXPECT_EQ(folder->opens, opens);
  auto refused = s->Spool(ctx, over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(AsHostError(refused.error()).Code, "too_large");
  EXPECT_EQ(AsHostError(refused.error()).Message, "input exceeds the per-file limit");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(s->Dir()) / "in-1-over.txt"));
}

TEST_F(ScopeFiles, ACallThatWritesNothingMakesNoFolder) {
  put("a.txt", "abc");
  auto s = scope(app(AppManifest("a")));
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->OpenRead(ctx, s->AddInput("a.txt", 3, "")));
  EXPECT_EQ(spoolEntries(), 0u);
  ASSERT_TRUE(s->Create("one.txt"));
  ASSERT_TRUE(s->Create("two.txt"));
  EXPECT_EQ(spoolEntries(), 1u) << "one folder for the call";
  s->Close();
  EXPECT_EQ(spoolEntries(), 0u);
}

TEST_F(ScopeFiles, CloseRemovesTheSpoolFolderWithHandlesOpen) {
  put("a.txt", "abc");
  auto s = scope(app(AppManifest("a")));
  ASSERT_TRUE(s);
  std::string ref = s->AddInput("a.txt", 3, "");
  ASSERT_TRUE(s->OpenRead(ctx, ref));
  auto w = s->Create("half.txt");
  ASSERT_TRUE(w);
  ASSERT_TRUE(s->Write(w->Handle, "partial"));
  ASSERT_TRUE(s->Spool(ctx, ref));
  std::string d = s->Dir();
  ASSERT_TRUE(std::filesystem::exists(d));
  s->Close();
  EXPECT_FALSE(std::filesystem::exists(d));
  EXPECT_EQ(spoolEntries(), 0u);
  EXPECT_EQ(s->Dir(), "");
  EXPECT_FALSE(s->Create("late.txt"));
  s->Close();
}

TEST_F(ScopeFiles, NoStorageAndAScopeInTheContext) {
  start();
  ScopeOptions so;
  so.App = app(AppManifest("a"));
  auto s = rt->NewScope(std::move(so));
  ASSERT_TRUE(s);
  std::string ref = (*s)->AddInput("a.txt", 1, "");
  EXPECT_EQ(AsHostError((*s)->OpenRead(ctx, ref).error()).Message, "no storage for this call");
  EXPECT_EQ(AsHostError((*s)->Spool(ctx, ref).error()).Message, "no storage for this call");
  EXPECT_EQ(ScopeFrom(ctx), nullptr);
  base::Context bound = WithScope(ctx, *s);
  EXPECT_EQ(ScopeFrom(bound), s->get());

  ScopeOptions nowhere;
  nowhere.App = app(AppManifest("a"));
  nowhere.SpoolRoot = (dir / "no" / "such").string();
  auto refused = Scope::New(std::move(nowhere));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("wasmplugin: spool: ")) << refused.error().message();
}

}  // namespace
}  // namespace tavmo::runtime
