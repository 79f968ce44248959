#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "lib/nfs/nfs.h"
#include "lib/nfs/xdr.h"

namespace tavmo::nfs {
namespace {

// Files in memory: path -> content; folders are the paths in dirs.
class memFS final : public FileSystem {
 public:
  std::map<std::string, std::string> files;
  std::set<std::string> dirs{""};
  bool refuse = false;
  bool ro = false;
  bool statFails = false;  // of files only

  base::Status Admit(const Client&) override {
    if (refuse) return base::Fail(StatError(kErrAccess));
    return base::Ok();
  }
  base::Result<Attr> Stat(const std::string& p) override {
    if (dirs.contains(p)) return Attr{true, 0755, 0, {}};
    auto it = files.find(p);
    if (it == files.end()) return base::Fail(StatError(kErrNoEnt));
    if (statFails) return base::Fail(StatError(kErrIO));
    return Attr{false, 0644, it->second.size(), {}};
  }
  base::Result<std::vector<Entry>> ReadDir(const std::string& p) override {
    std::vector<Entry> out;
    std::string pre = p.empty() ? "" : p + "/";
    for (auto& [k, v] : files) {
      if (k.starts_with(pre) && k.find('/', pre.size()) == std::string::npos) out.push_back({k.substr(pre.size()), {}});
    }
    return out;
  }
  base::Result<size_t> Read(const std::string& p, char* buf, size_t n, uint64_t off, bool& eof) override {
    auto& s = files.at(p);
    if (off >= s.size()) {
      eof = true;
      return size_t{0};
    }
    size_t k = std::min<size_t>(n, s.size() - off);
    std::memcpy(buf, s.data() + off, k);
    eof = off + k >= s.size();
    return k;
  }
  base::Result<Stable> Write(const std::string& p, uint64_t off, std::string_view d, Stable) override {
    auto& s = files[p];
    if (s.size() < off + d.size()) s.resize(off + d.size());
    s.replace(off, d.size(), d);
    return kUnstable;
  }
  base::Status Commit(const std::string&) override { return base::Ok(); }
  base::Status Create(const std::string& p, CreateHow how, const SetAttrs&) override {
    if (files.contains(p) && how != kUnchecked) return base::Fail(StatError(kErrExist));
    files[p];
    return base::Ok();
  }
  base::Status Mkdir(const std::string& p) override {
    dirs.insert(p);
    return base::Ok();
  }
  base::Status Remove(const std::string& p, bool) override {
    if (!files.erase(p)) return base::Fail(StatError(kErrNoEnt));
    return base::Ok();
  }
  base::Status Rename(const std::string& from, const std::string& to) override {
    auto n = files.extract(from);
    if (!n) return base::Fail(StatError(kErrNoEnt));
    n.key() = to;
    files.insert(std::move(n));
    return base::Ok();
  }
  base::Status SetAttr(const std::string&, const SetAttrs&) override { return base::Ok(); }
  base::Result<FSFigures> FSStat() override { return FSFigures{}; }
  bool ReadOnly() const override { return ro; }
};

class oneMount final : public Handler {
 public:
  std::shared_ptr<memFS> fs = std::make_shared<memFS>();
  base::Result<std::shared_ptr<FileSystem>> Mount(const Client&, std::string_view path) override {
    if (path != "/x/good") return base::Fail(base::Error("no"));
    return std::shared_ptr<FileSystem>(fs);
  }
};

// A call record: header with AUTH_NULL (or the given credential) and args.
std::string call(uint32_t prog, uint32_t vers, uint32_t proc, const std::string& args, uint32_t rpcvers = 2,
                 uint32_t flavor = 0, const std::string& cred = "") {
  std::string out;
  Encoder e(out);
  e.U32(7);
  e.U32(0);
  e.U32(rpcvers);
  e.U32(prog);
  e.U32(vers);
  e.U32(proc);
  e.U32(flavor);
  e.Opaque(cred);
  e.U32(0);
  e.U32(0);
  out += args;
  return out;
}

struct reply {
  uint32_t replyStat = 0;   // 0 accepted, 1 denied
  uint32_t acceptStat = 0;  // or the reject reason
  std::string body;         // what follows the accept status
};

class Fixture : public ::testing::Test {
 protected:
  oneMount h;
  Options opts;
  std::unique_ptr<Server> srv;
  Client c{"127.0.0.1:700", "127.0.0.1", false, 0, 0};

  void SetUp() override {
    opts.HandleLimit = 8;
    srv = std::make_unique<Server>(h, opts);
  }

  reply run(const std::string& record) {
    std::string out;
    EXPECT_TRUE(HandleRecord(*srv, c, record, out));
    Decoder d(out);
    uint32_t mark = d.U32();
    EXPECT_EQ(mark & 0x7fffffff, out.size() - 4);
    EXPECT_EQ(d.U32(), 7u);
    EXPECT_EQ(d.U32(), 1u);
    reply r;
    r.replyStat = d.U32();
    if (r.replyStat == 0) {
      d.U32();
      d.Opaque(400);
    }
    r.acceptStat = d.U32();
    r.body = out.substr(d.pos());
    return r;
  }

  std::string mountRoot() {
    std::string a;
    Encoder(a).Opaque("/x/good");
    auto r = run(call(kProgMount, 3, 1, a));
    Decoder d(r.body);
    EXPECT_EQ(d.U32(), kMntOK);
    return std::string(d.Opaque(64));
  }

  // NFS call on a handle; returns the status and leaves d after it.
  uint32_t nfs(uint32_t proc, const std::string& fh, const std::string& rest, std::string* body = nullptr) {
    std::string a;
    Encoder(a).Opaque(fh);
    a += rest;
    auto r = run(call(kProgNFS, 3, proc, a));
    EXPECT_EQ(r.acceptStat, 0u);
    Decoder d(r.body);
    uint32_t st = d.U32();
    if (body) *body = r.body.substr(4);
    return st;
  }

  std::string lookup(const std::string& dir, std::string_view name, uint32_t* st = nullptr) {
    std::string a, body;
    Encoder(a).Opaque(name);
    uint32_t s = nfs(3, dir, a, &body);
    if (st) *st = s;
    if (s != kOK) return "";
    Decoder d(body);
    return std::string(d.Opaque(64));
  }
};

TEST_F(Fixture, RPCRefusalsAnswerWithTheirOwnForms) {
  std::string out;
  // A reply sent as a call ends the connection.
  std::string notCall;
  Encoder e(notCall);
  e.U32(7);
  e.U32(1);
  EXPECT_FALSE(HandleRecord(*srv, c, notCall, out));
  EXPECT_FALSE(HandleRecord(*srv, c, "abc", out));
  // A call cut off inside its credentials ends it too, and adds no reply bytes.
  std::string cut;
  Encoder ce(cut);
  for (uint32_t v : {9u, 0u, 2u, 100003u, 3u, 0u, 1u, 400u}) ce.U32(v);
  EXPECT_FALSE(HandleRecord(*srv, c, cut, out));
  EXPECT_EQ(out, "");

  struct {
    std::string record;
    uint32_t replyStat, stat;
  } cases[] = {
      {call(kProgNFS, 3, 0, "", 3), 1, 0},       // RPC_MISMATCH
      {call(100000, 2, 0, ""), 0, 1},            // PROG_UNAVAIL
      {call(kProgNFS, 4, 0, ""), 0, 2},          // PROG_MISMATCH
      {call(kProgNFS, 3, 22, ""), 0, 3},         // PROC_UNAVAIL
      {call(kProgMount, 3, 6, ""), 0, 3},        // PROC_UNAVAIL
      {call(kProgNFS, 3, 1, ""), 0, 4},          // GARBAGE_ARGS: no handle
      {call(kProgMount, 3, 1, "\xff\xff"), 0, 4},
      {call(kProgNFS, 3, 0, "", 2, 6, ""), 1, 1},  // an unknown flavour: AUTH_ERROR
  };
  for (auto& k : cases) {
    auto r = run(k.record);
    EXPECT_EQ(r.replyStat, k.replyStat);
    EXPECT_EQ(r.acceptStat, k.stat);
  }
  // AUTH_SYS with more than 16 groups is refused, a proper one accepted.
  auto sys = [](uint32_t groups) {
    std::string b;
    Encoder x(b);
    x.U32(1);
    x.Opaque("host");
    x.U32(1000);
    x.U32(1000);
    x.U32(groups);
    for (uint32_t i = 0; i < groups; i++) x.U32(i);
    return b;
  };
  EXPECT_EQ(run(call(kProgNFS, 3, 0, "", 2, 1, sys(17))).replyStat, 1u);
  EXPECT_EQ(run(call(kProgNFS, 3, 0, "", 2, 1, sys(3))).acceptStat, 0u);
}

TEST_F(Fixture, MountAnswersAHandleOrAccessRefusedAndListsNothing) {
  std::string a;
  Encoder(a).Opaque("/x/bad");
  auto r = run(call(kProgMount, 3, 1, a));
  Decoder d(r.body);
  EXPECT_EQ(d.U32(), kMntErrAccess);
  EXPECT_EQ(d.remaining(), 0u) << "no handle with a refusal";
  EXPECT_EQ(mountRoot().size(), 16u);
  // EXPORT and DUMP never list the secret paths.
  EXPECT_EQ(run(call(kProgMount, 3, 5, "")).body, std::string(4, '\0'));
  EXPECT_EQ(run(call(kProgMount, 3, 2, "")).body, std::string(4, '\0'));
}

TEST_F(Fixture, HandlesAreStableStaleWhenForgottenAndFollowRenames) {
  h.fs->files = {{"a.txt", "hello"}, {"b.txt", "x"}};
  std::string root = mountRoot();
  std::string a1 = lookup(root, "a.txt");
  ASSERT_EQ(a1.size(), 16u);
  EXPECT_EQ(lookup(root, "a.txt"), a1);
  EXPECT_NE(lookup(root, "b.txt"), a1);

  EXPECT_EQ(nfs(1, std::string(16, 'z'), ""), kErrStale);
  EXPECT_EQ(nfs(1, "short", ""), kErrBadHandle);

  // RENAME a.txt -> c.txt: the handle follows the file.
  std::string args;
  Encoder e(args);
  e.Opaque("a.txt");
  e.Opaque(root);
  e.Opaque("c.txt");
  EXPECT_EQ(nfs(14, root, args), kOK);
  std::string body;
  ASSERT_EQ(nfs(6, a1, std::string("\0\0\0\0\0\0\0\0\0\0\0\x10", 12), &body), kOK);
  EXPECT_NE(body.find("hello"), std::string::npos);
  EXPECT_EQ(lookup(root, "c.txt"), a1);

  // Past the limit the least recently used handles go stale.
  for (int i = 0; i < 20; i++) h.fs->files["f" + std::to_string(i)] = "";
  for (int i = 0; i < 20; i++) lookup(root, "f" + std::to_string(i));
  EXPECT_LE(srv->Handles(), 8u);
  EXPECT_EQ(nfs(1, a1, ""), kErrStale);
}

TEST_F(Fixture, NamesTheServerRefusesItself) {
  h.fs->files = {{"a", ""}};
  std::string root = mountRoot();
  struct {
    std::string name;
    uint32_t want;
  } cases[] = {{".", kErrAccess},     {"..", kErrAccess},      {"a/b", kErrAccess},
               {"", kErrAccess},      {std::string("a\0b", 3), kErrAccess},
               {std::string(256, 'n'), kErrNameTooLong}, {"missing", kErrNoEnt}, {"a", kOK}};
  for (auto& k : cases) {
    uint32_t st = 99;
    lookup(root, k.name, &st);
    EXPECT_EQ(st, k.want) << k.name.size();
  }
}

TEST_F(Fixture, AdmitIsAskedOnEveryCall) {
  h.fs->files = {{"a", "1"}};
  std::string root = mountRoot();
  std::string a = lookup(root, "a");
  h.fs->refuse = true;
  EXPECT_EQ(nfs(1, a, ""), kErrAccess);
  EXPECT_EQ(nfs(1, root, ""), kErrAccess);
  h.fs->refuse = false;
  EXPECT_EQ(nfs(1, a, ""), kOK);
}

// Every entry once over replies too small for the whole folder, with
// READDIR and READDIRPLUS.
TEST_F(Fixture, ListingsContinueOverSmallReplies) {
  opts.HandleLimit = 65536;  // READDIRPLUS hands out a handle per entry
  srv = std::make_unique<Server>(h, opts);
  for (int i = 0; i < 300; i++) h.fs->files["file-with-a-long-name-" + std::to_string(i)] = "";
  std::string root = mountRoot();
  for (uint32_t proc : {16u, 17u}) {
    std::set<std::string> seen;
    uint64_t cookie = 0;
    std::string verf(8, '\0');
    bool eof = false;
    int replies = 0;
    while (!eof && replies < 1000) {
      std::string args;
      Encoder e(args);
      e.U64(cookie);
      e.Fixed(verf);
      e.U32(2048);
      if (proc == 17) e.U32(4096);
      std::string body;
      ASSERT_EQ(nfs(proc, root, args, &body), kOK);
      replies++;
      Decoder d(body);
      if (d.Bool()) d.Fixed(84);
      verf = std::string(d.Fixed(8));
      while (d.Bool()) {
        d.U64();
        std::string name(d.Opaque(255));
        cookie = d.U64();
        EXPECT_TRUE(seen.insert(name).second) << name;
        if (proc == 17) {
          if (d.Bool()) d.Fixed(84);
          if (d.Bool()) d.Opaque(64);
        }
      }
      eof = d.Bool();
      ASSERT_TRUE(d.ok());
    }
    EXPECT_EQ(seen.size(), 300u);
    EXPECT_GT(replies, 3);
  }
  // A reply too small for one entry.
  std::string args;
  Encoder e(args);
  e.U64(0);
  e.Fixed(std::string(8, '\0'));
  e.U32(0);
  EXPECT_EQ(nfs(16, root, args), kOK) << "a tiny count is raised to a workable minimum";
}

TEST_F(Fixture, WritesOnAReadOnlyMountAreRefusedBeforeTheFileSystem) {
  h.fs->files = {{"a", "1"}};
  h.fs->ro = true;
  std::string root = mountRoot();
  std::string a = lookup(root, "a");
  std::string args;
  Encoder e(args);
  e.U64(0);
  e.U32(1);
  e.U32(2);
  e.Opaque("z");
  EXPECT_EQ(nfs(7, a, args), kErrROFS);
  EXPECT_EQ(h.fs->files["a"], "1");
}

// A write whose end lies past the largest file FSINFO announces is too big
// and never reaches the file system, also where offset plus count would
// wrap around 2^64; one that ends exactly there is passed on.
TEST_F(Fixture, WritesEndingPastTheLargestFileAreTooBig) {
  h.fs->files = {{"a", "1"}};
  std::string root = mountRoot();
  std::string a = lookup(root, "a");
  const uint64_t max = uint64_t{1} << 44;
  struct {
    uint64_t off;
    uint32_t want;
  } cases[] = {{~uint64_t{0}, kErrFBig}, {~uint64_t{0} - 1, kErrFBig}, {max, kErrFBig}, {max - 1, kErrFBig}};
  for (auto& k : cases) {
    std::string args;
    Encoder e(args);
    e.U64(k.off);
    e.U32(2);
    e.U32(2);
    e.Opaque("zz");
    EXPECT_EQ(nfs(7, a, args), k.want) << k.off;
    EXPECT_EQ(h.fs->files["a"], "1") << k.off;
  }
  std::string args;
  Encoder e(args);
  e.U64(1);
  e.U32(2);
  e.U32(2);
  e.Opaque("zz");
  EXPECT_EQ(nfs(7, a, args), kOK);
  EXPECT_EQ(h.fs->files["a"], "1zz");
}

// READ replies: attributes, count, eof, the data and its padding, also
// when no attributes can be had.
TEST_F(Fixture, ReadRepliesCarryTheDataAndItsLength) {
  h.fs->files = {{"a", "hello"}};
  std::string root = mountRoot();
  std::string a = lookup(root, "a");
  struct {
    uint64_t off;
    uint32_t count;
    bool statFails;
    std::string want;
    bool eof;
  } cases[] = {{0, 16, false, "hello", true}, {1, 2, false, "el", false}, {4, 1, false, "o", true},
               {9, 8, false, "", true},       {0, 5, true, "hello", true}, {2, 3, true, "llo", true}};
  for (auto& k : cases) {
    h.fs->statFails = k.statFails;
    std::string args, body;
    Encoder e(args);
    e.U64(k.off);
    e.U32(k.count);
    ASSERT_EQ(nfs(6, a, args, &body), kOK);
    Decoder d(body);
    bool attrs = d.Bool();
    EXPECT_EQ(attrs, !k.statFails);
    if (attrs) {
      Decoder f(d.Fixed(84));
      EXPECT_EQ(f.U32(), 1u) << "a regular file";
    }
    EXPECT_EQ(d.U32(), k.want.size());
    EXPECT_EQ(d.Bool(), k.eof);
    EXPECT_EQ(d.Opaque(1 << 20), k.want) << k.off << "+" << k.count;
    EXPECT_TRUE(d.ok());
    EXPECT_EQ(d.remaining(), 0u) << "padding to four bytes and nothing more";
  }
}

// Over a socket: fragments join into one record; a record over the cap
// ends the connection.
TEST(Serve, FragmentsAndTheRecordCap) {
  oneMount h;
  Options o;
  o.MaxIO = 4096;
  Server srv(h, o);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread t([&] { (void)srv.Serve(sv[0], Client{"peer", "", false, 0, 0}); });
  std::string rec = call(kProgNFS, 3, 0, "");
  std::string wire;
  Encoder e(wire);
  e.U32(10);
  wire += rec.substr(0, 10);
  e.U32(0x80000000u | static_cast<uint32_t>(rec.size() - 10));
  wire += rec.substr(10);
  ASSERT_EQ(::write(sv[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
  char buf[256];
  ssize_t n = ::read(sv[1], buf, sizeof buf);
  ASSERT_GT(n, 12);
  EXPECT_EQ(buf[7], 7) << "the reply to xid 7";
  // A fragment over the cap: the server hangs up without reading it.
  std::string huge;
  Encoder(huge).U32(0x80000000u | (4096 + kRecordSlack + 1));
  ASSERT_EQ(::write(sv[1], huge.data(), 4), 4);
  EXPECT_EQ(::read(sv[1], buf, sizeof buf), 0);
  t.join();
  ::close(sv[1]);
}

// Calls sent together are answered in order, and a reply larger than the
// socket's buffer arrives whole at a slow reader.
TEST(Serve, PipelinedCallsAndALargeReply) {
  oneMount h;
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 4096);
  h.fs->files = {{"big", big}};
  Server srv(h, Options{});
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  std::thread t([&] { (void)srv.Serve(sv[0], Client{"peer", "", false, 0, 0}); });
  auto framed = [](const std::string& rec) {
    std::string w;
    Encoder(w).U32(0x80000000u | static_cast<uint32_t>(rec.size()));
    return w + rec;
  };
  // The reply records, as they come, without their marks.
  auto readReply = [&]() -> std::string {
    char m[4];
    size_t got = 0;
    while (got < 4) {
      ssize_t n = ::read(sv[1], m + got, 4 - got);
      if (n <= 0) return "";
      got += static_cast<size_t>(n);
    }
    size_t len = Decoder(std::string_view(m, 4)).U32() & 0x7fffffff;
    std::string rec(len, '\0');
    for (got = 0; got < len;) {
      ssize_t n = ::read(sv[1], rec.data() + got, std::min<size_t>(len - got, 4096));
      if (n <= 0) return "";
      got += static_cast<size_t>(n);
    }
    return rec;
  };
  auto bodyOf = [](const std::string& rec) {
    Decoder d(rec);
    for (int i = 0; i < 3; i++) d.U32();
    d.U32();
    d.Opaque(400);
    EXPECT_EQ(d.U32(), 0u) << "accepted";
    return rec.substr(d.pos());
  };
  std::string mnt;
  Encoder(mnt).Opaque("/x/good");
  std::string wire = framed(call(kProgNFS, 3, 0, "")) + framed(call(kProgMount, 3, 1, mnt)) +
                     framed(call(kProgNFS, 3, 0, ""));
  ASSERT_EQ(::write(sv[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
  EXPECT_EQ(bodyOf(readReply()), "");
  std::string mb = bodyOf(readReply());
  Decoder md(mb);
  ASSERT_EQ(md.U32(), kMntOK);
  std::string root(md.Opaque(64));
  EXPECT_EQ(bodyOf(readReply()), "");

  std::string la;
  Encoder le(la);
  le.Opaque(root);
  le.Opaque("big");
  wire = framed(call(kProgNFS, 3, 3, la));
  ASSERT_EQ(::write(sv[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
  std::string lb = bodyOf(readReply());
  Decoder ld(lb);
  ASSERT_EQ(ld.U32(), kOK);
  std::string fh(ld.Opaque(64));
  std::string ra;
  Encoder re(ra);
  re.Opaque(fh);
  re.U64(0);
  re.U32(1 << 20);
  wire = framed(call(kProgNFS, 3, 6, ra));
  ASSERT_EQ(::write(sv[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server meets a full buffer
  std::string body = bodyOf(readReply());
  Decoder rd(body);
  ASSERT_EQ(rd.U32(), kOK);
  if (rd.Bool()) rd.Fixed(84);
  EXPECT_EQ(rd.U32(), big.size());
  EXPECT_TRUE(rd.Bool());
  EXPECT_TRUE(rd.Opaque(1 << 20) == big);
  ::shutdown(sv[1], SHUT_WR);
  t.join();
  ::close(sv[1]);
}

}  // namespace
}  // namespace tavmo::nfs
