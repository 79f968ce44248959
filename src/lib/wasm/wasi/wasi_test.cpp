#include "lib/wasm/wasi/wasi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/testdir.h"
#include "lib/wasm/wasm.h"

namespace tavmo::wasi {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint64_t kNotcapable = 76, kNoent = 44, kBadf = 8, kFault = 21, kInval = 28;
constexpr uint64_t kRead = 1 << 1, kWrite = 1 << 6, kReaddir = 1 << 14;

// A guest's memory without a guest: the host functions read and write it
// as they would an instance's.
class FakeGuest final : public wasm::Instance {
 public:
  FakeGuest() : mem_(1 << 16) {}
  bool HasFunction(std::string_view) const override { return false; }
  std::vector<wasm::ExportedFunction> Exports() const override { return {}; }
  base::Result<std::optional<uint64_t>> Call(const base::Context&, std::string_view, std::span<const uint64_t>) override {
    return base::Fail(base::Error("no guest"));
  }
  std::span<uint8_t> Memory() override { return mem_; }

  // Puts bytes at a fresh place; their address.
  uint32_t put(std::string_view s) {
    uint32_t at = next_;
    std::memcpy(mem_.data() + at, s.data(), s.size());
    next_ += static_cast<uint32_t>((s.size() + 15) & ~size_t{15});
    return at;
  }
  uint32_t reserve(uint32_t n) {
    uint32_t at = next_;
    next_ += (n + 15) & ~15u;
    return at;
  }
  uint32_t u32(uint32_t at) const {
    uint32_t v;
    std::memcpy(&v, mem_.data() + at, 4);
    return v;
  }
  uint64_t u64(uint32_t at) const {
    uint64_t v;
    std::memcpy(&v, mem_.data() + at, 8);
    return v;
  }
  std::string text(uint32_t at, uint32_t n) const { return std::string(reinterpret_cast<const char*>(mem_.data()) + at, n); }
  // One iovec over a new buffer of n bytes (or over the bytes); its address.
  uint32_t iovec(uint32_t buf, uint32_t n) {
    uint32_t at = reserve(8);
    std::memcpy(mem_.data() + at, &buf, 4);
    std::memcpy(mem_.data() + at + 4, &n, 4);
    return at;
  }

 private:
  std::vector<uint8_t> mem_;
  uint32_t next_ = 1024;
};

struct Fixture {
  std::unique_ptr<Host> host;
  FakeGuest guest;

  base::Result<uint64_t> call(std::string_view fn, std::initializer_list<uint64_t> args) {
    wasm::HostFunction f = host->Function(fn);
    if (!f) return base::Fail(base::Error("no such function"));
    std::vector<uint64_t> a(args);
    return f(guest, a);
  }
  uint64_t errnoOf(std::string_view fn, std::initializer_list<uint64_t> args) {
    auto r = call(fn, args);
    EXPECT_TRUE(r) << fn << ": " << r.error().message();
    return r ? *r : 999;
  }
  // path_open of the path under fd 3 with the rights and oflags; the new
  // descriptor or the errno (+1000).
  uint64_t open(std::string_view path, uint64_t rights, uint64_t oflags = 0, uint64_t follow = 1, uint64_t dir = 3) {
    uint32_t p = guest.put(path);
    uint32_t out = guest.reserve(4);
    uint64_t e = errnoOf("path_open", {dir, follow, p, path.size(), oflags, rights, 0, 0, out});
    return e == 0 ? guest.u32(out) : 1000 + e;
  }
  uint64_t pathCall(std::string_view fn, std::string_view path, uint64_t dir = 3) {
    uint32_t p = guest.put(path);
    return errnoOf(fn, {dir, p, path.size()});
  }
  std::string read(uint64_t fd, uint32_t n) {
    uint32_t buf = guest.reserve(n);
    uint32_t iov = guest.iovec(buf, n);
    uint32_t got = guest.reserve(4);
    uint64_t e = errnoOf("fd_read", {fd, iov, 1, got});
    if (e != 0) return "errno=" + std::to_string(e);
    return guest.text(buf, guest.u32(got));
  }
  uint64_t write(uint64_t fd, std::string_view bytes) {
    uint32_t buf = guest.put(bytes);
    uint32_t iov = guest.iovec(buf, static_cast<uint32_t>(bytes.size()));
    uint32_t wrote = guest.reserve(4);
    return errnoOf("fd_write", {fd, iov, 1, wrote});
  }
};

Fixture withFolder(const fs::path& dir, bool readOnly) {
  Config cfg;
  Preopen p;
  p.GuestPath = "/w";
  p.HostDir = dir.string();
  p.ReadOnly = readOnly;
  cfg.Preopens.push_back(p);
  auto h = Host::New(std::move(cfg));
  EXPECT_TRUE(h) << h.error().message();
  Fixture f;
  f.host = std::move(*h);
  return f;
}

TEST(WasiTest, NoPathLeavesTheFolder) {
  fs::path root = base::MakeTestDir("wasi-beneath");
  fs::path dir = root / "w";
  fs::create_directory(dir);
  fs::create_directory(dir / "sub");
  std::ofstream(root / "outside.txt") << "secret";
  std::ofstream(dir / "inside.txt") << "mine";
  fs::create_directory_symlink("/etc", dir / "etc");
  fs::create_symlink("../outside.txt", dir / "up");
  fs::create_symlink("inside.txt", dir / "same");
  Fixture f = withFolder(dir, false);

  struct Case {
    const char* path;
    uint64_t want;  // a descriptor (any below 1000) or 1000 + errno
  } opens[] = {
      {"inside.txt", 0},
      {"same", 0},  // a link that stays inside
      {"sub/../inside.txt", 0},
      {"../outside.txt", 1000 + kNotcapable},
      {"sub/../../outside.txt", 1000 + kNotcapable},
      {"/etc/passwd", 1000 + kNotcapable},
      {"etc/passwd", 1000 + kNotcapable},
      {"up", 1000 + kNotcapable},
      {"missing", 1000 + kNoent},
  };
  for (const auto& c : opens) {
    uint64_t got = f.open(c.path, kRead);
    if (c.want == 0) {
      EXPECT_LT(got, 1000u) << c.path << " errno " << got - 1000;
    } else {
      EXPECT_EQ(got, c.want) << c.path;
    }
  }
  // A NUL would cut the path short on the host.
  EXPECT_EQ(f.open(std::string_view("inside.txt\0x", 12), kRead), 1000 + kInval);

  // Changes through the ways out are refused too.
  EXPECT_EQ(f.open("etc/tavmo-wasi-test", kWrite, /*creat*/ 1), 1000 + kNotcapable);
  EXPECT_EQ(f.pathCall("path_create_directory", "etc/tavmo-wasi-test"), kNotcapable);
  EXPECT_EQ(f.pathCall("path_create_directory", "../made"), kNotcapable);
  EXPECT_EQ(f.pathCall("path_unlink_file", "../outside.txt"), kNotcapable);
  EXPECT_EQ(f.pathCall("path_remove_directory", ".."), kNotcapable);
  uint32_t from = f.guest.put("inside.txt"), to = f.guest.put("../moved.txt");
  EXPECT_EQ(f.errnoOf("path_rename", {3, from, 10, 3, to, 12}), kNotcapable);
  uint32_t abs = f.guest.put("/etc/passwd"), link = f.guest.put("mylink");
  EXPECT_EQ(f.errnoOf("path_symlink", {abs, 11, 3, link, 6}), kNotcapable);
  // A hard link through a link that leads out.
  uint32_t viaUp = f.guest.put("up"), newName = f.guest.put("stolen");
  EXPECT_EQ(f.errnoOf("path_link", {3, 1, viaUp, 2, 3, newName, 6}), kNotcapable);
  // Stat through the way out.
  uint32_t etcPasswd = f.guest.put("etc/passwd"), statBuf = f.guest.reserve(64);
  EXPECT_EQ(f.errnoOf("path_filestat_get", {3, 1, etcPasswd, 10, statBuf}), kNotcapable);
  // Not following the last link: the link itself.
  uint32_t up = f.guest.put("up");
  EXPECT_EQ(f.errnoOf("path_filestat_get", {3, 0, up, 2, statBuf}), 0u);
  EXPECT_EQ(f.guest.u64(statBuf + 16) & 0xFF, 7u);  // a symbolic link

  EXPECT_FALSE(fs::exists("/etc/tavmo-wasi-test"));
  EXPECT_FALSE(fs::exists(root / "made"));
  EXPECT_FALSE(fs::exists(root / "moved.txt"));
  EXPECT_TRUE(fs::exists(root / "outside.txt"));
  EXPECT_FALSE(fs::exists(dir / "stolen"));
}

TEST(WasiTest, AReadOnlyFolderReadsAndChangesNothing) {
  fs::path dir = base::MakeTestDir("wasi-readonly");
  std::ofstream(dir / "a.txt") << "read me";
  Fixture f = withFolder(dir, true);
  uint64_t fd = f.open("a.txt", kRead);
  ASSERT_LT(fd, 1000u);
  EXPECT_EQ(f.read(fd, 64), "read me");
  EXPECT_EQ(f.write(fd, "x"), kNotcapable);
  EXPECT_EQ(f.open("a.txt", kWrite), 1000 + kNotcapable);
  EXPECT_EQ(f.open("new.txt", kRead, /*creat*/ 1), 1000 + kNotcapable);
  EXPECT_EQ(f.open("a.txt", kRead, /*trunc*/ 8), 1000 + kNotcapable);
  EXPECT_EQ(f.pathCall("path_create_directory", "d"), kNotcapable);
  EXPECT_EQ(f.pathCall("path_unlink_file", "a.txt"), kNotcapable);
  std::ifstream in(dir / "a.txt");
  std::string back((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(back, "read me");
  EXPECT_FALSE(fs::exists(dir / "d"));
}

TEST(WasiTest, AFolderIsListedInPiecesByCookie) {
  fs::path dir = base::MakeTestDir("wasi-readdir");
  for (const char* n : {"alpha", "beta", "gamma"}) std::ofstream(dir / n) << n;
  Fixture f = withFolder(dir, false);
  uint64_t fd = f.open(".", kRead | kReaddir, /*directory*/ 2);
  ASSERT_LT(fd, 1000u);
  std::vector<std::string> names;
  uint64_t cookie = 0;
  for (int round = 0; round < 20; ++round) {
    // Room for about one entry a call: the host cuts what does not fit.
    uint32_t buf = f.guest.reserve(40), used = f.guest.reserve(4);
    ASSERT_EQ(f.errnoOf("fd_readdir", {fd, buf, 40, cookie, used}), 0u);
    uint32_t n = f.guest.u32(used);
    if (n < 24) break;
    uint32_t namlen = f.guest.u32(buf + 16);
    if (24 + namlen > n) {
      // Cut: asked again from the same cookie with more room.
      uint32_t big = f.guest.reserve(256);
      ASSERT_EQ(f.errnoOf("fd_readdir", {fd, big, 256, cookie, used}), 0u);
      buf = big;
      namlen = f.guest.u32(buf + 16);
    }
    names.push_back(f.guest.text(buf + 24, namlen));
    cookie = f.guest.u64(buf);
  }
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "alpha", "beta", "gamma"}));
}

class MemTree final : public Tree {
 public:
  std::map<std::string, std::string> files{{"doc/a.txt", "tree bytes"}, {"top.txt", "top"}};
  base::Result<Entry> Stat(std::string_view path) override {
    std::string p(path);
    if (p.empty() || p == "doc") return Entry{p, true, 0, 7};
    auto it = files.find(p);
    if (it == files.end()) return base::Fail(base::Error("not found"));
    return Entry{p, false, it->second.size(), 7};
  }
  base::Result<std::vector<Entry>> ReadDir(std::string_view path) override {
    if (path.empty()) return std::vector<Entry>{{"doc", true, 0, 7}, {"top.txt", false, 3, 7}};
    if (path == "doc") return std::vector<Entry>{{"a.txt", false, 10, 7}};
    return base::Fail(base::Error("not a folder"));
  }
  base::Result<std::unique_ptr<File>> Open(std::string_view path) override {
    struct F final : File {
      std::string bytes;
      base::Result<size_t> ReadAt(char* buf, size_t n, uint64_t off) override {
        if (off >= bytes.size()) return size_t{0};
        size_t k = std::min(n, bytes.size() - static_cast<size_t>(off));
        std::memcpy(buf, bytes.data() + off, k);
        return k;
      }
    };
    auto it = files.find(std::string(path));
    if (it == files.end()) return base::Fail(base::Error("not found"));
    auto f = std::make_unique<F>();
    f->bytes = it->second;
    return std::unique_ptr<File>(std::move(f));
  }
};

TEST(WasiTest, ATreeIsReadOnlyAndHasNoWayUp) {
  Config cfg;
  Preopen p;
  p.GuestPath = "/pkg";
  p.FromTree = std::make_shared<MemTree>();
  cfg.Preopens.push_back(p);
  auto h = Host::New(std::move(cfg));
  ASSERT_TRUE(h);
  Fixture f;
  f.host = std::move(*h);
  uint64_t fd = f.open("doc/a.txt", kRead);
  ASSERT_LT(fd, 1000u);
  EXPECT_EQ(f.read(fd, 4), "tree");
  uint32_t pos = f.guest.reserve(8);
  EXPECT_EQ(f.errnoOf("fd_seek", {fd, 1, 1, pos}), 0u);
  EXPECT_EQ(f.guest.u64(pos), 5u);
  EXPECT_EQ(f.read(fd, 64), "bytes");
  EXPECT_EQ(f.write(fd, "x"), kNotcapable);
  EXPECT_LT(f.open("doc/../top.txt", kRead), 1000u);
  EXPECT_EQ(f.open("../top.txt", kRead), 1000 + kNotcapable);
  EXPECT_EQ(f.open("doc/../../x", kRead), 1000 + kNotcapable);
  EXPECT_EQ(f.open("nope", kRead), 1000 + kNoent);
  EXPECT_EQ(f.open("new", kWrite, 1), 1000 + kNotcapable);
  EXPECT_EQ(f.pathCall("path_create_directory", "d"), kNotcapable);
  uint32_t prestat = f.guest.reserve(8), name = f.guest.reserve(8);
  EXPECT_EQ(f.errnoOf("fd_prestat_get", {3, prestat}), 0u);
  EXPECT_EQ(f.guest.u32(prestat + 4), 4u);
  EXPECT_EQ(f.errnoOf("fd_prestat_dir_name", {3, name, 4}), 0u);
  EXPECT_EQ(f.guest.text(name, 4), "/pkg");
  EXPECT_EQ(f.errnoOf("fd_prestat_get", {4 + 100, prestat}), kBadf);
}

TEST(WasiTest, StreamsArgumentsExitAndBounds) {
  auto out = std::make_shared<std::string>();
  std::string sunk;
  Config cfg;
  cfg.Args = {"prog", "one"};
  cfg.Env = {"A=1"};
  cfg.Stdin = Stream::FromBytes("input bytes");
  cfg.Stdout = Stream::ToBuffer(out);
  cfg.Stderr = Stream::ToSink([&sunk](std::string_view s) { sunk.append(s); });
  cfg.WallClock = [] { return int64_t{1234567890} * 1000000000; };
  auto h = Host::New(std::move(cfg));
  ASSERT_TRUE(h);
  Fixture f;
  f.host = std::move(*h);

  EXPECT_EQ(f.read(0, 5), "input");
  EXPECT_EQ(f.read(0, 64), " bytes");
  EXPECT_EQ(f.read(0, 64), "");  // the end
  EXPECT_EQ(f.write(1, "to out"), 0u);
  EXPECT_EQ(f.write(2, "to err"), 0u);
  EXPECT_EQ(*out, "to out");
  EXPECT_EQ(sunk, "to err");
  EXPECT_EQ(f.write(0, "x"), kBadf);

  uint32_t count = f.guest.reserve(4), size = f.guest.reserve(4);
  EXPECT_EQ(f.errnoOf("args_sizes_get", {count, size}), 0u);
  EXPECT_EQ(f.guest.u32(count), 2u);
  EXPECT_EQ(f.guest.u32(size), 9u);
  uint32_t vec = f.guest.reserve(8), buf = f.guest.reserve(16);
  EXPECT_EQ(f.errnoOf("args_get", {vec, buf}), 0u);
  EXPECT_EQ(f.guest.text(f.guest.u32(vec + 4), 4), std::string("one\0", 4));
  uint32_t t = f.guest.reserve(8);
  EXPECT_EQ(f.errnoOf("clock_time_get", {0, 1, t}), 0u);
  EXPECT_EQ(f.guest.u64(t), uint64_t{1234567890} * 1000000000);
  EXPECT_EQ(f.errnoOf("clock_time_get", {9, 1, t}), kInval);

  // Every guest address is checked: outside the memory is EFAULT.
  uint32_t bad = f.guest.iovec(0xFFFF0000u, 16);
  uint32_t wrote = f.guest.reserve(4);
  EXPECT_EQ(f.errnoOf("fd_write", {1, bad, 1, wrote}), kFault);
  EXPECT_EQ(f.errnoOf("random_get", {0xFFFFFFF0u, 64}), kFault);
  EXPECT_EQ(f.errnoOf("args_get", {0xFFFFFFFEu, buf}), kFault);
  EXPECT_EQ(f.errnoOf("fd_close", {77}), kBadf);
  EXPECT_EQ(f.errnoOf("sock_accept", {1, 0, wrote}), 58u);
  EXPECT_FALSE(f.host->Function("not_a_function"));

  // An exit ends the call and is told apart from a trap.
  auto r = f.call("proc_exit", {3});
  ASSERT_FALSE(r);
  EXPECT_EQ(f.host->ExitCode(), 3u);
  EXPECT_TRUE(base::As<Exit>(r.error()) != nullptr);
  f.host->ResetExit();
  EXPECT_FALSE(f.host->ExitCode());
}

TEST(WasiTest, AReadWaitingOnAPipeEndsWithTheCallsContext) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  Config cfg;
  cfg.Stdin = Stream::OfFd(p[0]);
  auto h = Host::New(std::move(cfg));
  ASSERT_TRUE(h);
  Fixture f;
  f.host = std::move(*h);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  f.host->SetContext(&ctx);
  uint32_t buf = f.guest.reserve(16), iov = f.guest.iovec(buf, 16), got = f.guest.reserve(4);
  auto r = f.call("fd_read", {0, iov, 1, got});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kErrDeadlineExceeded)) << r.error().message();
  // With bytes waiting, the same read answers them.
  ASSERT_EQ(::write(p[1], "hi", 2), 2);
  base::Context live = base::Background();
  f.host->SetContext(&live);
  EXPECT_EQ(f.read(0, 16), "hi");
  ::close(p[1]);
  EXPECT_EQ(f.read(0, 16), "");
  ::close(p[0]);
}

}  // namespace
}  // namespace tavmo::wasi
