#include "backends/storage/drivers/local/local.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/testdir.h"
#include "lib/crypto/hash.h"

namespace tavmo::storage::local {
namespace {

namespace fs = std::filesystem;

// Collects log lines.
class Capture : public base::LogHandler {
 public:
  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::LogRecord& r) override {
    std::lock_guard l(mu);
    lines.emplace_back(r.message);
  }
  int count(std::string_view prefix) {
    std::lock_guard l(mu);
    int n = 0;
    for (auto& s : lines) n += s.starts_with(prefix);
    return n;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

void put(const fs::path& p, std::string_view data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class LocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::MakeTestDir("local");
    ASSERT_FALSE(dir_.empty());
    root_ = dir_ / "root";
    outside_ = dir_ / "outside";
    put(outside_ / "secret.txt", "OUTSIDE");
    fs::create_directories(root_);
    ASSERT_TRUE(d_.Init(ctx_, Config{{"path", root_.string()}}));
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string read(std::string_view path) {
    auto r = d_.Read(ctx_, path);
    if (!r) return "ERR:" + r.error().message();
    auto all = base::ReadAll(**r);
    (void)(*r)->Close();
    return all ? *all : "ERR:" + all.error().message();
  }
  std::map<std::string, Object> listed(std::string_view folder) {
    std::map<std::string, Object> out;
    auto l = d_.List(ctx_, folder);
    EXPECT_TRUE(l) << l.error().message();
    if (l)
      for (auto& o : *l) out[o.Name] = o;
    return out;
  }

  base::Context ctx_;
  fs::path dir_, root_, outside_;
  Driver d_;
};

TEST_F(LocalTest, Init) {
  Driver none;
  auto st = none.Init(ctx_, Config::object());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "local: config.path (or config.root) is required");
  EXPECT_FALSE(none.Init(ctx_, Config{{"path", 5}}));

  Driver byRoot;
  ASSERT_TRUE(byRoot.Init(ctx_, Config{{"root", (dir_ / "r2").string()}}));
  EXPECT_EQ(byRoot.Root(), (dir_ / "r2").string());
  EXPECT_TRUE(fs::is_directory(dir_ / "r2"));

  auto cwd = fs::current_path();
  fs::current_path(dir_);
  Driver rel;
  auto relSt = rel.Init(ctx_, Config{{"path", "data"}, {"follow_symlinks", "true"}});
  fs::current_path(cwd);
  ASSERT_TRUE(relSt);
  EXPECT_EQ(rel.Root(), (fs::weakly_canonical(dir_) / "data").string());
  EXPECT_TRUE(fs::is_directory(dir_ / "data"));

  EXPECT_EQ(ComputeCapabilities(d_), (Capabilities{true, true, true, true, true, true, true, false, true}));
  EXPECT_EQ(d_.Name(), "local");
}

TEST_F(LocalTest, PathsStayInside) {
  put(root_ / "etc/passwd", "inside");
  put(root_ / "a/b.txt", "hello");
  struct Case {
    std::string path, want;
  } cases[] = {
      {"../../etc/passwd", "inside"}, {"/etc/passwd", "inside"}, {"a/../../../etc/passwd", "inside"},
      {"a//b.txt", "hello"},          {"./a/./b.txt/", "hello"}, {"/../a/b.txt", "hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.path), c.want) << c.path;

  auto rootObj = d_.Stat(ctx_, "");
  ASSERT_TRUE(rootObj);
  EXPECT_EQ(rootObj->Kind, KindDir);
  EXPECT_EQ(rootObj->Name, ".");
  auto up = d_.Stat(ctx_, "../../etc/passwd");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->Size, 6);
  EXPECT_EQ(up->Path, "../../etc/passwd");

  auto nul = d_.Stat(ctx_, std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_NE(nul.error().message().find("NUL"), std::string::npos);
  EXPECT_TRUE(base::Is(d_.Stat(ctx_, "missing").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(d_.List(ctx_, "missing").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(d_.Read(ctx_, "a").error(), ErrNotFound));  // a folder is no file to read
}

TEST_F(LocalTest, Links) {
  put(root_ / "docs/inner.txt", "in");
  fs::create_directories(root_ / "sub");
  fs::create_symlink(outside_ / "secret.txt", root_ / "out_file");
  fs::create_symlink(outside_, root_ / "out_dir");
  fs::create_symlink(root_ / "docs/inner.txt", root_ / "sub/abs_in");  // absolute, inside
  fs::create_symlink("../docs", root_ / "sub/rel_dir");
  fs::create_symlink("nowhere", root_ / "broken");
  fs::create_symlink("../..", root_ / "sub/climb");

  struct Case {
    std::string folder, name, kind, state;
    int64_t size;
  } cases[] = {
      {"", "out_file", "symlink", "outside_root", 0},
      {"", "out_dir", "symlink", "outside_root", 0},
      {"", "broken", "symlink", "broken", 0},
      {"sub", "abs_in", "file", "followed", 2},
      {"sub", "rel_dir", "dir", "followed", -1},
      {"sub", "climb", "symlink", "outside_root", 0},
  };
  for (const auto& c : cases) {
    auto l = listed(c.folder);
    ASSERT_TRUE(l.count(c.name)) << c.name;
    const Object& o = l[c.name];
    EXPECT_EQ(o.Kind, c.kind) << c.name;
    EXPECT_EQ(o.Metadata.at("link_state"), c.state) << c.name;
    if (c.size >= 0) {
      EXPECT_EQ(o.Size, c.size) << c.name;
    }
    auto st = d_.Stat(ctx_, c.folder.empty() ? c.name : c.folder + "/" + c.name);
    ASSERT_TRUE(st) << c.name;
    EXPECT_EQ(st->Kind, c.kind) << c.name;
  }
  EXPECT_EQ(listed("sub")["rel_dir"].Metadata.at("link_target"), fs::canonical(root_ / "docs").string());
  EXPECT_EQ(listed("sub")["abs_in"].Mime, "text/plain; charset=utf-8");

  // Nothing outside is ever read or written through a link.
  EXPECT_TRUE(base::Is(d_.Read(ctx_, "out_file").error(), errLinkOutsideRoot));
  EXPECT_TRUE(base::Is(d_.Read(ctx_, "out_file").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(d_.List(ctx_, "out_dir").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(d_.Read(ctx_, "out_dir/secret.txt").error(), errLinkOutsideRoot));
  EXPECT_TRUE(base::Is(d_.List(ctx_, "out_dir").error(), errLinkOutsideRoot));
  EXPECT_TRUE(base::Is(d_.Read(ctx_, "sub/climb/outside/secret.txt").error(), errLinkOutsideRoot));
  base::StringReader body("x");
  EXPECT_TRUE(base::Is(d_.Write(ctx_, "out_dir/new.txt", body, 1).error(), errLinkOutsideRoot));
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
  EXPECT_EQ(read("sub/abs_in"), "in");
  EXPECT_EQ(read("sub/rel_dir/inner.txt"), "in");

  // Delete and move act on the link itself.
  ASSERT_TRUE(d_.Move(ctx_, "out_file", "moved_link"));
  EXPECT_TRUE(fs::is_symlink(root_ / "moved_link"));
  ASSERT_TRUE(d_.Delete(ctx_, "moved_link"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "moved_link")));
  ASSERT_TRUE(d_.Delete(ctx_, "out_dir"));
  EXPECT_EQ(slurp(outside_ / "secret.txt"), "OUTSIDE");

  // With following on, the admin's choice: links outside are served.
  Driver follow;
  ASSERT_TRUE(follow.Init(ctx_, Config{{"path", root_.string()}, {"follow_symlinks", true}}));
  fs::create_symlink(outside_ / "secret.txt", root_ / "out_again");
  auto st = follow.Stat(ctx_, "out_again");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Kind, KindFile);
  EXPECT_EQ(st->Size, 7);
}

// Where a path really leads: the entry itself and what opening it opens,
// the links on the way followed; missing elements stay as named; a link
// out of the root leads nowhere, and so do links that loop.
TEST_F(LocalTest, ReachFollowsLinksInsideTheRoot) {
  put(root_ / "other/secret.txt", "S");
  put(root_ / "team/own.txt", "T");
  fs::create_symlink("../other", root_ / "team/lnk");
  fs::create_symlink("../other/secret.txt", root_ / "team/lnkfile");
  fs::create_symlink(root_ / "other", root_ / "team/abs");  // absolute, inside
  fs::create_symlink("lnk", root_ / "team/chain");          // a link to a link
  fs::create_symlink("../other/missing.txt", root_ / "team/dangling");
  fs::create_symlink(outside_, root_ / "team/out");
  fs::create_symlink("../..", root_ / "team/climb");
  fs::create_symlink("loop_b", root_ / "loop_a");
  fs::create_symlink("loop_a", root_ / "loop_b");
  struct Case {
    std::string path, entry, content;
    bool linked, nowhere;
  } cases[] = {
      {"team/own.txt", "team/own.txt", "team/own.txt", false, false},
      {"team/new/deeper.txt", "team/new/deeper.txt", "team/new/deeper.txt", false, false},
      {"", "", "", false, false},
      {"team/lnk", "team/lnk", "other", true, false},
      {"team/lnk/secret.txt", "other/secret.txt", "other/secret.txt", true, false},
      {"team/lnk/new/file.txt", "other/new/file.txt", "other/new/file.txt", true, false},
      {"team/lnkfile", "team/lnkfile", "other/secret.txt", true, false},
      {"team/abs/secret.txt", "other/secret.txt", "other/secret.txt", true, false},
      {"team/chain/secret.txt", "other/secret.txt", "other/secret.txt", true, false},
      {"team/dangling", "team/dangling", "other/missing.txt", true, false},
      {"./team/../team/lnk/secret.txt", "other/secret.txt", "other/secret.txt", true, false},
      {"team/out", "team/out", "", true, true},
      {"team/out/secret.txt", "", "", true, true},
      {"team/climb", "team/climb", "", true, true},
      {"loop_a", "loop_a", "", true, true},
  };
  for (const auto& c : cases) {
    auto r = d_.ReachOf(ctx_, c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    EXPECT_EQ(r->Nowhere, c.nowhere) << c.path;
    EXPECT_EQ(r->Linked, c.linked) << c.path;
    if (c.nowhere) continue;
    EXPECT_EQ(r->Entry, c.entry) << c.path;
    EXPECT_EQ(r->Content, c.content) << c.path;
  }

  // A storage whose links may lead out judges such a link at its own place
  // (and, as its writes do, a dangling one too).
  Driver follow;
  ASSERT_TRUE(follow.Init(ctx_, Config{{"path", root_.string()}, {"follow_symlinks", true}}));
  for (const auto& c : cases) {
    if (c.nowhere || c.path == "team/dangling") continue;
    auto r = follow.ReachOf(ctx_, c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->Content, c.content) << c.path;
  }
  auto out = follow.ReachOf(ctx_, "team/out/secret.txt");
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->Nowhere);
  EXPECT_EQ(out->Content, "team/out/secret.txt");

  // A root that is gone holds no link.
  Driver gone;
  ASSERT_TRUE(gone.Init(ctx_, Config{{"path", (dir_ / "gone").string()}}));
  fs::remove_all(dir_ / "gone");
  auto g = gone.ReachOf(ctx_, "a/b");
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->Content, "a/b");
}

TEST_F(LocalTest, RootReachedThroughALink) {
  put(root_ / "docs/a.txt", "A");
  fs::create_symlink(root_, dir_ / "alias");
  fs::create_symlink((dir_ / "alias/docs/a.txt").string(), root_ / "via_alias");
  Driver viaLink;
  ASSERT_TRUE(viaLink.Init(ctx_, Config{{"path", (dir_ / "alias").string()}}));
  fs::create_symlink(root_ / "docs/a.txt", root_ / "via_real");
  for (const char* name : {"via_alias", "via_real"}) {
    auto st = viaLink.Stat(ctx_, name);
    ASSERT_TRUE(st) << name;
    EXPECT_EQ(st->Kind, KindFile) << name;
    EXPECT_EQ(st->Metadata.at("link_state"), "followed") << name;
  }
}

TEST_F(LocalTest, SpecialEntriesNeverBlock) {
  auto cap = std::make_shared<Capture>();
  auto old = base::DefaultLogger();
  base::SetDefaultLogger(base::Logger(cap));
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0644), 0);
  fs::create_symlink("pipe", root_ / "to_pipe");
  put(root_ / "plain.txt", "p");
  for (int i = 0; i < 3; ++i) {
    auto l = listed("");
    EXPECT_EQ(l.count("pipe"), 0u);
    EXPECT_EQ(l.count("to_pipe"), 0u);
    EXPECT_EQ(l.count("plain.txt"), 1u);
  }
  EXPECT_TRUE(base::Is(d_.Stat(ctx_, "pipe").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(d_.Read(ctx_, "pipe").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(d_.Read(ctx_, "to_pipe").error(), ErrNotFound));
  base::StringReader body("x");
  EXPECT_TRUE(base::Is(d_.Write(ctx_, "pipe", body, 1).error(), ErrKindMismatch));
  base::SetDefaultLogger(old);
  // Once per path (the pipe and the link to it), however often listed.
  EXPECT_EQ(cap->count("storage scan: skipped an entry"), 2);
}

TEST_F(LocalTest, ReadWriteAndRanges) {
  base::StringReader body("0123456789");
  ASSERT_TRUE(d_.Write(ctx_, "new/deep/f.bin", body, -1));
  std::string deep;
  for (int i = 0; i < 100; ++i) deep += "d/";
  base::StringReader deepBody("deep");
  ASSERT_TRUE(d_.Write(ctx_, deep + "f", deepBody, 4));  // many folders made on the way
  EXPECT_EQ(read(deep + "f"), "deep");
  EXPECT_EQ(slurp(root_ / "new/deep/f.bin"), "0123456789");
  EXPECT_EQ(fs::status(root_ / "new/deep").permissions() & fs::perms::owner_all, fs::perms::owner_all);

  auto range = [&](int64_t off, int64_t len) -> std::string {
    auto r = d_.ReadRange(ctx_, "new/deep/f.bin", off, len);
    if (!r) return "ERR:" + r.error().message();
    return *base::ReadAll(**r);
  };
  EXPECT_EQ(range(2, 3), "234");
  EXPECT_EQ(range(7, -1), "789");
  EXPECT_EQ(range(3, 0), "");
  EXPECT_EQ(range(-1, 2), "ERR:local: negative range offset -1");
  EXPECT_TRUE(base::Is(d_.ReadRange(ctx_, "nope", 0, 0).error(), ErrNotFound));

  fs::create_directories(root_ / "folder");
  base::StringReader again("x");
  auto over = d_.Write(ctx_, "folder", again, 1);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrKindMismatch));
  EXPECT_NE(over.error().message().find("\"folder\" is not a regular file"), std::string::npos);

  // A body that fails part of the way leaves the file there as it was,
  // and nothing else in its folder.
  class failingBody final : public base::Reader {
   public:
    base::Result<size_t> Read(char* buf, size_t n) override {
      if (sent_) return base::Fail("client went away");
      sent_ = true;
      std::memset(buf, 'z', std::min<size_t>(n, 3));
      return std::min<size_t>(n, 3);
    }

   private:
    bool sent_ = false;
  };
  for (const char* target : {"new/deep/f.bin", "new/deep/never.bin"}) {
    failingBody broken;
    auto failed = d_.Write(ctx_, target, broken, 10);
    ASSERT_FALSE(failed) << target;
    EXPECT_EQ(failed.error().message(), "client went away");
  }
  EXPECT_EQ(slurp(root_ / "new/deep/f.bin"), "0123456789");
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "new/deep"), fs::directory_iterator()), 1);
  base::StringReader replaced("replaced");
  ASSERT_TRUE(d_.Write(ctx_, "new/deep/f.bin", replaced, 8));
  EXPECT_EQ(slurp(root_ / "new/deep/f.bin"), "replaced");
  base::StringReader restored("0123456789");
  ASSERT_TRUE(d_.Write(ctx_, "new/deep/f.bin", restored, 10));

  auto t = base::FromUnixSeconds(1500000000);
  ASSERT_TRUE(d_.SetMtime(ctx_, "new/deep/f.bin", t));
  EXPECT_EQ(d_.Stat(ctx_, "new/deep/f.bin")->Mtime, t);
  EXPECT_TRUE(base::Is(d_.SetMtime(ctx_, "gone", t).error(), ErrNotFound));

  auto local = d_.OpenLocal(ctx_, "new/deep/f.bin");
  ASSERT_TRUE(local);
  EXPECT_GE((*local)->fd(), 0);

  ASSERT_TRUE(d_.Mkdir(ctx_, "m/n/o"));
  ASSERT_TRUE(d_.Mkdir(ctx_, "m/n/o"));
  EXPECT_FALSE(d_.Mkdir(ctx_, "new/deep/f.bin"));
}

TEST_F(LocalTest, SniffsOfficeDocuments) {
  std::string zip("PK\x03\x04", 4);
  zip.append(60, '\0');
  put(root_ / "Q1.DOCX", zip);
  put(root_ / "page.html", "<!DOCTYPE html><html></html>");
  put(root_ / "empty.txt", "");
  auto l = listed("");
  EXPECT_EQ(l["empty.txt"].Mime, d_.Stat(ctx_, "empty.txt")->Mime);  // listed without opening, same answer
  EXPECT_FALSE(l["empty.txt"].Mime.empty());
  EXPECT_EQ(l["Q1.DOCX"].Mime, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(l["page.html"].Mime, "text/html; charset=utf-8");
}

// A brief stat answers as Stat does, only without the sniffed type; a
// driver without one gets its Stat.
TEST_F(LocalTest, BriefStatIsStatWithoutTheContentType) {
  put(root_ / "docs/page.html", "<!DOCTYPE html><html></html>");
  ASSERT_EQ(::symlink("docs/page.html", (root_ / "lnk").c_str()), 0);
  for (const char* path : {"docs/page.html", "docs", "", "lnk"}) {
    auto full = d_.Stat(ctx_, path);
    auto brief = storage::StatBrief(ctx_, d_, path);
    ASSERT_TRUE(full && brief) << path;
    EXPECT_EQ(brief->Kind, full->Kind) << path;
    EXPECT_EQ(brief->Size, full->Size) << path;
    EXPECT_EQ(brief->Mtime, full->Mtime) << path;
    EXPECT_EQ(brief->Metadata, full->Metadata) << path;
  }
  EXPECT_EQ(d_.Stat(ctx_, "docs/page.html")->Mime, "text/html; charset=utf-8");
  EXPECT_EQ(storage::StatBrief(ctx_, d_, "docs/page.html")->Mime, "");
  EXPECT_TRUE(base::Is(storage::StatBrief(ctx_, d_, "docs/none.txt").error(), storage::ErrNotFound));
}

// A large folder is looked at in batches; every entry must read as Stat
// reads it one by one.
TEST_F(LocalTest, LargeFolderListsAsStatSeesIt) {
  std::string zip("PK\x03\x04", 4);
  zip.append(60, '\0');
  for (int i = 0; i < 150; ++i) put(root_ / "big" / ("f" + std::to_string(i) + ".txt"), "text " + std::to_string(i));
  put(root_ / "big/empty", "");
  put(root_ / "big/doc.docx", zip);
  put(root_ / "big/page.html", "<html><body>x</body></html>");
  fs::create_directories(root_ / "big/sub");
  fs::create_symlink("f1.txt", root_ / "big/link");
  fs::create_symlink(outside_, root_ / "big/away");
  ASSERT_EQ(::mkfifo((root_ / "big/pipe").c_str(), 0644), 0);
  auto l = d_.List(ctx_, "big");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(l->size(), 156u);  // the pipe is left out
  for (const auto& o : *l) {
    auto st = d_.Stat(ctx_, o.Path);
    ASSERT_TRUE(st) << o.Path;
    EXPECT_EQ(o.Kind, st->Kind) << o.Path;
    EXPECT_EQ(o.Mime, st->Mime) << o.Path;
    EXPECT_EQ(o.Size, st->Size) << o.Path;
    EXPECT_EQ(o.Mtime, st->Mtime) << o.Path;
    EXPECT_EQ(o.Metadata, st->Metadata) << o.Path;
  }
  auto by = listed("big");
  EXPECT_EQ(by["doc.docx"].Mime, "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(by["page.html"].Mime, "text/html; charset=utf-8");
  EXPECT_EQ(by["f7.txt"].Mime, "text/plain; charset=utf-8");
  EXPECT_EQ(by["away"].Metadata.at("link_state"), "outside_root");
}

TEST_F(LocalTest, DeleteAllRemovesEachPathAsDeleteDoes) {
  put(root_ / ".trash/a", "A");
  put(root_ / ".trash/b", "B");
  put(root_ / "docs/tree/x.txt", "X");
  put(root_ / "docs/keep.txt", "K");
  put(outside_ / "kept.txt", "OUT");
  fs::create_symlink(outside_, root_ / "away");
  fs::create_symlink(outside_ / "kept.txt", root_ / "docs/link");
  std::vector<std::string> paths = {"/.trash/a", ".trash/gone", "/.trash/b", "docs/tree", "no/such/folder/f",
                                    "",          "away/kept.txt", "docs/link", std::string("docs/n\0ul", 9)};
  auto got = d_.DeleteAll(ctx_, paths);
  ASSERT_EQ(got.size(), paths.size());
  for (size_t i : {0, 1, 2, 3, 4, 7}) EXPECT_TRUE(got[i]) << paths[i] << ": " << got[i].error().message();
  EXPECT_FALSE(got[5]);  // the root
  EXPECT_TRUE(base::Is(got[6].error(), errLinkOutsideRoot)) << got[6].error().message();
  EXPECT_FALSE(got[8]);  // a NUL byte
  EXPECT_FALSE(fs::exists(root_ / ".trash/a"));
  EXPECT_FALSE(fs::exists(root_ / ".trash/b"));
  EXPECT_FALSE(fs::exists(root_ / "docs/tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "docs/link")));
  EXPECT_EQ(slurp(root_ / "docs/keep.txt"), "K");
  EXPECT_EQ(slurp(outside_ / "kept.txt"), "OUT");

  auto [ended, cancel] = base::WithCancel(ctx_);
  cancel();
  put(root_ / ".trash/c", "C");
  auto late = d_.DeleteAll(ended, {".trash/c"});
  ASSERT_EQ(late.size(), 1u);
  EXPECT_FALSE(late[0]);
  EXPECT_TRUE(fs::exists(root_ / ".trash/c"));
}

TEST_F(LocalTest, CopyDeleteMoveSpace) {
  put(root_ / "src/a.txt", "A");
  put(root_ / "src/sub/b.txt", "B");
  fs::create_directories(root_ / "other");
  fs::create_symlink("../other", root_ / "src/dirlink");
  fs::create_symlink("a.txt", root_ / "src/filelink");
  ASSERT_TRUE(d_.Copy(ctx_, "src", "dst"));
  EXPECT_EQ(slurp(root_ / "dst/a.txt"), "A");
  EXPECT_EQ(slurp(root_ / "dst/sub/b.txt"), "B");
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "dst/dirlink")));
  EXPECT_FALSE(fs::is_symlink(root_ / "dst/filelink"));
  EXPECT_EQ(slurp(root_ / "dst/filelink"), "A");
  EXPECT_TRUE(base::Is(d_.Copy(ctx_, "nothing", "x").error(), ErrNotFound));
  EXPECT_FALSE(d_.Copy(ctx_, "src", "src/inner"));

  ASSERT_TRUE(d_.Delete(ctx_, "dst"));
  EXPECT_FALSE(fs::exists(root_ / "dst"));
  EXPECT_TRUE(d_.Delete(ctx_, "dst"));
  EXPECT_TRUE(d_.Delete(ctx_, "no/such/thing"));
  EXPECT_FALSE(d_.Delete(ctx_, ""));
  EXPECT_FALSE(d_.Delete(ctx_, "../.."));  // cleans to the root
  EXPECT_TRUE(fs::exists(root_ / "src/a.txt"));

  ASSERT_TRUE(d_.Move(ctx_, "src/a.txt", "moved/a.txt"));
  EXPECT_TRUE(base::Is(d_.Stat(ctx_, "src/a.txt").error(), ErrNotFound));
  EXPECT_EQ(slurp(root_ / "moved/a.txt"), "A");
  fs::create_directories(root_ / "emptydir");
  auto folderOver = d_.Move(ctx_, "src/sub", "emptydir");
  ASSERT_FALSE(folderOver);  // a folder never replaces what stands there
  EXPECT_TRUE(fs::exists(root_ / "src/sub/b.txt"));
  EXPECT_TRUE(base::Is(d_.Move(ctx_, "missing", "x").error(), ErrNotFound));

  auto here = d_.Space(ctx_, "does/not/exist/yet");
  ASSERT_TRUE(here) << here.error().message();
  EXPECT_GT(here->Total, 0u);
  struct stat st;
  ASSERT_EQ(::stat(root_.c_str(), &st), 0);
  EXPECT_EQ(here->Volume, "dev:" + std::to_string(st.st_dev));
}

// Creating without replacing: a taken name is refused with ErrExist and
// left as it was; a failed exclusive copy leaves nothing behind.
TEST_F(LocalTest, ExclusiveCopiesAndFolders) {
  put(root_ / "src/a.txt", "A");
  put(root_ / "src/sub/b.txt", "B");
  put(root_ / "taken.txt", "theirs");
  put(root_ / "takendir/keep.txt", "theirs");
  struct Case {
    const char* from;
    const char* to;
    bool ok;
  };
  for (const Case& c : {Case{"src/a.txt", "new.txt", true}, Case{"src", "newdir", true},
                        Case{"src/a.txt", "taken.txt", false}, Case{"src", "takendir", false},
                        Case{"src/a.txt", "takendir", false}, Case{"src", "taken.txt", false}}) {
    base::Status st = d_.CopyNoReplace(ctx_, c.from, c.to);
    EXPECT_EQ(bool(st), c.ok) << c.from << " -> " << c.to;
    if (!c.ok) {
      EXPECT_TRUE(base::Is(st.error(), ErrExist)) << st.error().message();
    }
  }
  EXPECT_EQ(slurp(root_ / "new.txt"), "A");
  EXPECT_EQ(slurp(root_ / "newdir/sub/b.txt"), "B");
  EXPECT_EQ(slurp(root_ / "taken.txt"), "theirs");
  EXPECT_EQ(slurp(root_ / "takendir/keep.txt"), "theirs");
  EXPECT_FALSE(fs::exists(root_ / "takendir/a.txt"));
  EXPECT_FALSE(fs::exists(root_ / "takendir/sub"));

  // Cancelled before a byte moved: neither the file nor the folder stays.
  auto [cancelled, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(d_.CopyNoReplace(cancelled, "src/a.txt", "gone.txt"));
  EXPECT_FALSE(d_.CopyNoReplace(cancelled, "src", "gonedir"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "gone.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "gonedir")));

  ASSERT_TRUE(d_.MkdirNoReplace(ctx_, "made/deep"));
  EXPECT_TRUE(fs::is_directory(root_ / "made/deep"));
  for (const char* taken : {"made/deep", "taken.txt"}) {
    base::Status st = d_.MkdirNoReplace(ctx_, taken);
    ASSERT_FALSE(st) << taken;
    EXPECT_TRUE(base::Is(st.error(), ErrExist)) << st.error().message();
  }
  EXPECT_TRUE(d_.Mkdir(ctx_, "made/deep"));  // the plain form accepts a folder that is there
}

// A linked write gives the path the source's own file on one file system,
// replacing what stands there only when asked to.
TEST_F(LocalTest, WritesFromALocalFileByLink) {
  put(outside_ / "staged.bin", "STAGED BYTES");
  put(root_ / "in/old.bin", "old");
  auto src = base::File::Open(outside_ / "staged.bin");
  ASSERT_TRUE(src);
  LocalFileWriter::Options opt;
  opt.Link = true;
  auto taken = d_.WriteFromLocal(ctx_, "in/old.bin", **src, opt);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(base::Is(taken.error(), ErrExist)) << taken.error().message();
  EXPECT_EQ(slurp(root_ / "in/old.bin"), "old");
  opt.Replace = true;
  for (const char* path : {"in/old.bin", "in/new.bin"}) {
    auto n = d_.WriteFromLocal(ctx_, path, **src, opt);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 12);
    EXPECT_EQ(slurp(root_ / path), "STAGED BYTES");
    EXPECT_TRUE(fs::equivalent(root_ / path, outside_ / "staged.bin")) << path;
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_ / "in")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"new.bin", "old.bin"})) << "no temporary name is left";
}

TEST_F(LocalTest, HeldFolders) {
  put(root_ / "src/a.txt", "A");
  fs::create_symlink("a.txt", root_ / "src/link");
  fs::create_symlink(outside_ / "secret.txt", root_ / "src/out");
  fs::create_directories(root_ / "dst");
  auto from = d_.OpenFolder(ctx_, "src");
  auto to = d_.OpenFolder(ctx_, "dst");
  ASSERT_TRUE(from && to);
  EXPECT_TRUE(base::Is(d_.OpenFolder(ctx_, "missing").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(d_.OpenFolder(ctx_, "src/a.txt").error(), ErrNotFound));

  auto f = (*from)->OpenFile(ctx_, "a.txt");
  ASSERT_TRUE(f) << f.error().message();
  LocalFileWriter::Options opt;
  auto n = (*to)->WriteFile(ctx_, "a.txt", **f, opt);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(slurp(root_ / "dst/a.txt"), "A");
  // Taken without Replace: refused and kept.
  auto again = (*to)->WriteFile(ctx_, "a.txt", **f, opt);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrExist));
  (void)(*f)->Close();

  // Links are left to the path-based calls; names are single elements.
  for (const char* link : {"link", "out"}) {
    EXPECT_TRUE(base::Is((*from)->OpenFile(ctx_, link).error(), ErrUnsupported)) << link;
  }
  EXPECT_TRUE(base::Is((*from)->OpenFile(ctx_, "nothing").error(), ErrNotFound));
  for (const char* bad : {"", ".", "..", "../src/a.txt", "sub/a.txt"}) {
    EXPECT_FALSE((*from)->OpenFile(ctx_, bad)) << bad;
    auto src = d_.OpenLocal(ctx_, "src/a.txt");
    ASSERT_TRUE(src);
    EXPECT_FALSE((*to)->WriteFile(ctx_, bad, **src, opt)) << bad;
  }
  EXPECT_FALSE(fs::exists(dir_ / "a.txt"));
}

// A folder is swapped for a link to /etc over and over while reads go
// through the driver: no byte from outside the root may ever come back.
TEST_F(LocalTest, SwappedLinkNeverLeaksOutside) {
  put(root_ / "real/passwd", "inside");
  fs::create_symlink("/etc", root_ / "link");
  fs::rename(root_ / "real", root_ / "sw");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    int dfd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
    while (!stop.load()) ::renameat2(dfd, "sw", dfd, "link", RENAME_EXCHANGE);
    ::close(dfd);
  });
  int reads = 0, leaks = 0, refused = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (int i = 0; i < 200000 && std::chrono::steady_clock::now() < until; ++i) {
    std::string got = read("sw/passwd");
    if (got == "inside") {
      ++reads;
    } else if (got.starts_with("ERR:")) {
      ++refused;
    } else {
      ++leaks;
    }
    if (auto l = d_.List(ctx_, "sw")) {
      for (auto& o : *l) leaks += o.Name != "passwd";
    }
    if (auto s = d_.Stat(ctx_, "sw/passwd"); s && s->Size != 6) ++leaks;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(leaks, 0);
  EXPECT_GT(reads + refused, 0);
  std::printf("race: %d reads inside, %d refused, %d leaks\n", reads, refused, leaks);
}

// Moves between a tmpfs and the disk, in a private mount namespace.
class CrossFS : public LocalTest {
 protected:
  void SetUp() override {
    LocalTest::SetUp();
    if (::unshare(CLONE_NEWNS) != 0) {
      skip_ = "cannot make a private mount namespace: " + std::string(std::strerror(errno));
      return;
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skip_ = "cannot make mounts private: " + std::string(std::strerror(errno));
      return;
    }
    fs::create_directories(root_ / "ram");
    if (::mount("tmpfs", (root_ / "ram").c_str(), "tmpfs", 0, "size=64m") != 0) {
      skip_ = "cannot mount a tmpfs: " + std::string(std::strerror(errno));
      return;
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2((root_ / "ram").c_str(), MNT_DETACH);
    LocalTest::TearDown();
  }
  // SHA-256, mode and modification time of every file below p.
  std::map<std::string, std::string> facts(const fs::path& p) {
    std::map<std::string, std::string> out;
    if (fs::is_regular_file(p)) {
      struct stat st;
      ::stat(p.c_str(), &st);
      out["."] = crypto::Sha256Hex(slurp(p)) + fmt::format(" {:o} {}", st.st_mode & 07777, st.st_mtim.tv_sec);
      return out;
    }
    for (auto& e : fs::recursive_directory_iterator(p)) {
      struct stat st;
      ::lstat(e.path().c_str(), &st);
      std::string rel = fs::relative(e.path(), p).string();
      std::string body = S_ISREG(st.st_mode) ? crypto::Sha256Hex(slurp(e.path())) : "";
      if (S_ISLNK(st.st_mode)) body = "-> " + fs::read_symlink(e.path()).string();
      out[rel] = body + fmt::format(" {:o} {}", st.st_mode & 07777, st.st_mtim.tv_sec);
    }
    return out;
  }
  bool stagingLeft() {
    for (auto& e : fs::recursive_directory_iterator(root_))
      if (e.path().filename().string().starts_with(".tavmo-move-")) return true;
    return false;
  }
  std::string skip_;
  bool mounted_ = false;
};

TEST_F(CrossFS, MovesKeepContentModeAndTime) {
  if (!mounted_) GTEST_SKIP() << skip_;
  std::string big(3 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  put(root_ / "disk/file.bin", big);
  ::chmod((root_ / "disk/file.bin").c_str(), 0640);
  put(root_ / "disk/tree/a.txt", "a");
  put(root_ / "disk/tree/deep/b.txt", "b");
  fs::create_symlink("a.txt", root_ / "disk/tree/link");
  ::chmod((root_ / "disk/tree/deep").c_str(), 0750);
  for (auto p : {"disk/file.bin", "disk/tree/a.txt", "disk/tree/deep/b.txt", "disk/tree/deep", "disk/tree"}) {
    struct timespec ts[2] = {{1400000000, 0}, {1400000000, 0}};
    ::utimensat(AT_FDCWD, (root_ / p).c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
  auto fileFacts = facts(root_ / "disk/file.bin");
  auto treeFacts = facts(root_ / "disk/tree");

  auto tally = std::make_shared<Tally>();
  auto tctx = WithTally(ctx_, tally);
  ASSERT_TRUE(d_.Move(tctx, "disk/file.bin", "ram/file.bin"));
  ASSERT_TRUE(d_.Move(tctx, "disk/tree", "ram/tree"));
  EXPECT_EQ(facts(root_ / "ram/file.bin"), fileFacts);
  EXPECT_EQ(facts(root_ / "ram/tree"), treeFacts);
  EXPECT_FALSE(fs::exists(root_ / "disk/file.bin"));
  EXPECT_FALSE(fs::exists(root_ / "disk/tree"));
  EXPECT_EQ(tally->Load(), (std::pair<int64_t, int64_t>{3, 3}));

  // And back to the disk, over an existing file.
  put(root_ / "disk/file.bin", "old");
  ASSERT_TRUE(d_.Move(ctx_, "ram/file.bin", "disk/file.bin"));
  ASSERT_TRUE(d_.Move(ctx_, "ram/tree", "disk/tree"));
  EXPECT_EQ(facts(root_ / "disk/file.bin"), fileFacts);
  EXPECT_EQ(facts(root_ / "disk/tree"), treeFacts);
  EXPECT_FALSE(stagingLeft());
}

TEST_F(CrossFS, SocketStopsTheMoveAndNothingIsLost) {
  if (!mounted_) GTEST_SKIP() << skip_;
  put(root_ / "disk/box/a.txt", "a");
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  std::string sp = (root_ / "disk/box/sock").string();
  if (sp.size() >= sizeof(addr.sun_path)) GTEST_SKIP() << "socket path too long for this test folder";
  std::strcpy(addr.sun_path, sp.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  auto st = d_.Move(ctx_, "disk/box", "ram/box");
  ::close(s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrCrossFilesystem));
  EXPECT_TRUE(base::Is(st.error(), ErrKindMismatch));
  EXPECT_NE(st.error().message().find("socket \"sock\" cannot leave its filesystem"), std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "ram/box"));
  EXPECT_EQ(slurp(root_ / "disk/box/a.txt"), "a");

  // A failing file move leaves no staging file either.
  auto [cctx, cancel] = base::WithCancel(ctx_);
  cancel();
  EXPECT_FALSE(d_.Move(cctx, "disk/box/a.txt", "ram/a.txt"));
  EXPECT_TRUE(fs::exists(root_ / "disk/box/a.txt"));
  EXPECT_FALSE(stagingLeft());
  EXPECT_FALSE(d_.Move(ctx_, "disk/box", "disk/box/inside"));
}

TEST_F(LocalTest, AdoptsASpooledFileByRenamingIt) {
  put(outside_ / "spool-1", "new body");
  ASSERT_TRUE(d_.AdoptLocal(ctx_, "a/b.txt", outside_ / "spool-1"));
  EXPECT_EQ(read("a/b.txt"), "new body");
  EXPECT_FALSE(fs::exists(outside_ / "spool-1"));
  struct stat st;
  ASSERT_EQ(::stat((root_ / "a/b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0044, 0044u) << "readable as a stored file";
  put(outside_ / "spool-2", "replaced");
  ASSERT_TRUE(d_.AdoptLocal(ctx_, "a/b.txt", outside_ / "spool-2"));
  EXPECT_EQ(read("a/b.txt"), "replaced");
  // Never over a folder, never outside the root.
  put(outside_ / "spool-3", "x");
  EXPECT_TRUE(base::Is(d_.AdoptLocal(ctx_, "a", outside_ / "spool-3").error(), ErrKindMismatch));
  EXPECT_TRUE(fs::exists(outside_ / "spool-3"));
  ASSERT_TRUE(d_.AdoptLocal(ctx_, "../escape.txt", outside_ / "spool-3"));
  EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
  EXPECT_EQ(read("escape.txt"), "x");
}

TEST_F(CrossFS, AdoptionAcrossFileSystemsLeavesBothAlone) {
  if (!mounted_) GTEST_SKIP() << skip_;
  put(root_ / "ram" / "spool", "on tmpfs");
  auto st = d_.AdoptLocal(ctx_, "kept.txt", root_ / "ram" / "spool");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrCrossFilesystem));
  EXPECT_TRUE(fs::exists(root_ / "ram" / "spool"));
  EXPECT_FALSE(fs::exists(root_ / "kept.txt"));
}

TEST(LocalRegistry, DescriptorAndFactory) {
  Register();
  Register();  // once only
  auto d = DescriptorFor("local");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->RootField()->Key, "path");
  EXPECT_EQ(d->Keys(), (std::vector<std::string>{"follow_symlinks", "path", "root"}));
  nlohmann::ordered_json j = *d;
  EXPECT_EQ(j["fields"][0]["i18n_key"], "storages.fields.path");
  EXPECT_EQ(j["fields"][1]["help_i18n_key"], "storages.fieldHelp.followSymlinks");
  EXPECT_EQ(j["fields"][1]["security_off"]["risk_i18n_key"], "storages.fieldRisk.followSymlinks");
  EXPECT_EQ(j["fields"][1]["default"], false);
  EXPECT_EQ(j["fields"][0]["aliases"], nlohmann::ordered_json::array({"root"}));
  EXPECT_EQ(d->MissingRequired(Config{{"root", "/x"}}), std::vector<std::string>{});
  auto drv = storage::Get("local");
  ASSERT_TRUE(drv);
  EXPECT_EQ((*drv)->Name(), "local");
  EXPECT_FALSE(ValidateNonRootPath("local", Config{{"path", "/"}}));
  EXPECT_TRUE(ValidateNonRootPath("local", Config{{"path", "/data"}}));
}

// One driver, many threads (the sync walk lists folders ahead on threads
// of its own while requests read and write): every call answers as it
// would alone.
TEST_F(LocalTest, OneDriverServesManyThreadsAtOnce) {
  for (int i = 0; i < 40; ++i) put(root_ / "shared" / ("s" + std::to_string(i)), "shared " + std::to_string(i));
  constexpr int kThreads = 8, kRounds = 60;
  std::atomic<int> failures{0};
  std::vector<std::string> why(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto fail = [&](std::string what) {
        failures.fetch_add(1);
        if (why[t].empty()) why[t] = std::move(what);
      };
      for (int r = 0; r < kRounds; ++r) {
        std::string mine = "own" + std::to_string(t) + "/r" + std::to_string(r % 7) + "/f" + std::to_string(r);
        std::string body = "thread " + std::to_string(t) + " round " + std::to_string(r);
        base::StringReader in(body);
        if (auto st = d_.Write(ctx_, mine, in, static_cast<int64_t>(body.size())); !st) fail("write: " + st.error().message());
        if (read(mine) != body) fail("read back " + mine);
        auto o = d_.Stat(ctx_, mine);
        if (!o || o->Size != static_cast<int64_t>(body.size())) fail("stat " + mine);
        auto l = d_.List(ctx_, "shared");
        if (!l || l->size() != 40) fail("list shared");
        if (read("shared/s" + std::to_string((t + r) % 40)) != "shared " + std::to_string((t + r) % 40)) fail("read shared");
        if (r % 3 == 0) {
          if (auto st = d_.Delete(ctx_, mine); !st) fail("delete: " + st.error().message());
          if (d_.Stat(ctx_, mine)) fail("deleted file still there");
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& w : why) EXPECT_EQ(w, "");
}

}  // namespace
}  // namespace tavmo::storage::local
