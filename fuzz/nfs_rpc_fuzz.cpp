// Fuzz target for what an NFS client sends: ONC RPC call records (the
// call header, AUTH_NULL and AUTH_SYS credentials) and the XDR arguments of
// every MOUNT3 and NFS3 procedure, run through the server against a small
// file system in memory. Built and run by scripts/fuzz-nfs-rpc.sh, not by
// CI.
//
// Besides crashes and sanitizer reports it checks that every record that is
// an RPC call gets exactly one reply record whose mark gives its length and
// whose transaction id is the call's.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "lib/nfs/nfs.h"
#include "fuzz_check.h"
#include "lib/nfs/xdr.h"

namespace {

using namespace tavmo;

// A few files and folders in memory; writes are bounded.
class memFS final : public nfs::FileSystem {
 public:
  std::map<std::string, std::string> files{{"a", "alpha"}, {"d/b", "beta"}};
  std::map<std::string, bool> dirs{{"", true}, {"d", true}};

  base::Status Admit(const nfs::Client&) override { return base::Ok(); }
  base::Result<nfs::Attr> Stat(const std::string& p) override {
    if (dirs.contains(p)) return nfs::Attr{true, 0755, 0, {}};
    auto it = files.find(p);
    if (it == files.end()) return base::Fail(nfs::StatError(nfs::kErrNoEnt));
    return nfs::Attr{false, 0644, it->second.size(), {}};
  }
  base::Result<std::vector<nfs::Entry>> ReadDir(const std::string& p) override {
    if (!dirs.contains(p)) return base::Fail(nfs::StatError(nfs::kErrNotDir));
    std::vector<nfs::Entry> out;
    std::string pre = p.empty() ? "" : p + "/";
    for (auto& [k, v] : files) {
      if (k.starts_with(pre) && k.find('/', pre.size()) == std::string::npos) out.push_back({k.substr(pre.size()), {}});
    }
    return out;
  }
  base::Result<size_t> Read(const std::string& p, char* buf, size_t n, uint64_t off, bool& eof) override {
    auto it = files.find(p);
    if (it == files.end()) return base::Fail(nfs::StatError(nfs::kErrIsDir));
    const std::string& s = it->second;
    if (off >= s.size()) {
      eof = true;
      return size_t{0};
    }
    size_t k = std::min<size_t>(n, s.size() - off);
    std::memcpy(buf, s.data() + off, k);
    eof = off + k >= s.size();
    return k;
  }
  base::Result<nfs::Stable> Write(const std::string& p, uint64_t off, std::string_view d, nfs::Stable) override {
    if (off > (1 << 16) || d.size() > (1 << 16) - off) return base::Fail(nfs::StatError(nfs::kErrFBig));
    auto& s = files[p];
    if (s.size() < off + d.size()) s.resize(off + d.size());
    s.replace(off, d.size(), d);
    return nfs::kFileSync;
  }
  base::Status Commit(const std::string&) override { return base::Ok(); }
  base::Status Create(const std::string& p, nfs::CreateHow how, const nfs::SetAttrs&) override {
    if (files.size() > 64) return base::Fail(nfs::StatError(nfs::kErrNoSpc));
    if (files.contains(p) && how != nfs::kUnchecked) return base::Fail(nfs::StatError(nfs::kErrExist));
    files[p];
    return base::Ok();
  }
  base::Status Mkdir(const std::string& p) override {
    if (dirs.size() > 64) return base::Fail(nfs::StatError(nfs::kErrNoSpc));
    dirs[p] = true;
    return base::Ok();
  }
  base::Status Remove(const std::string& p, bool) override {
    if (!files.erase(p)) return base::Fail(nfs::StatError(nfs::kErrNoEnt));
    return base::Ok();
  }
  base::Status Rename(const std::string& from, const std::string& to) override {
    auto n = files.extract(from);
    if (!n) return base::Fail(nfs::StatError(nfs::kErrNoEnt));
    n.key() = to;
    files.insert(std::move(n));
    return base::Ok();
  }
  base::Status SetAttr(const std::string&, const nfs::SetAttrs&) override { return base::Ok(); }
  base::Result<nfs::FSFigures> FSStat() override { return nfs::FSFigures{}; }
  bool ReadOnly() const override { return false; }
};

class handler final : public nfs::Handler {
 public:
  std::shared_ptr<memFS> fs = std::make_shared<memFS>();
  base::Result<std::shared_ptr<nfs::FileSystem>> Mount(const nfs::Client&, std::string_view path) override {
    if (path != "/x/e") return base::Fail(base::Error("no"));
    return std::shared_ptr<nfs::FileSystem>(fs);
  }
};

handler* g_handler = nullptr;
nfs::Server* g_server = nullptr;
const nfs::Client g_client{"127.0.0.1:1", "127.0.0.1", false, 0, 0};

nfs::Server& server() {
  if (!g_server) {
    g_handler = new handler;
    nfs::Options o;
    o.HandleLimit = 64;
    o.VerifierLimit = 16;
    o.MaxIO = 1 << 16;
    g_server = new nfs::Server(*g_handler, o);
  }
  return *g_server;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  fuzzcheck::input = in;
  std::string out;
  bool call = nfs::HandleRecord(server(), g_client, in, out);
  if (!call) {
    Check(out.empty());
    return 0;
  }
  nfs::Decoder d(out);
  uint32_t mark = d.U32();
  Check((mark & 0x80000000u) != 0);
  Check((mark & 0x7fffffffu) == out.size() - 4);
  nfs::Decoder c(in);
  Check(d.U32() == c.U32());
  Check(d.U32() == 1);
  return 0;
}

#ifndef TAVMO_LIBFUZZER
#include <random>
#include <vector>

#include "fuzz_mutate.h"

namespace {

std::string callRecord(uint32_t prog, uint32_t proc, const std::string& args, bool sys) {
  std::string out;
  nfs::Encoder e(out);
  e.U32(42);
  e.U32(0);
  e.U32(2);
  e.U32(prog);
  e.U32(3);
  e.U32(proc);
  if (sys) {
    std::string cred;
    nfs::Encoder c(cred);
    c.U32(1);
    c.Opaque("fuzzhost");
    c.U32(1000);
    c.U32(1000);
    c.U32(2);
    c.U32(1);
    c.U32(2);
    e.U32(1);
    e.Opaque(cred);
  } else {
    e.U32(0);
    e.U32(0);
  }
  e.U32(0);
  e.U32(0);
  return out + args;
}

}  // namespace

// A plain random-mutation driver over seed calls for a bounded time. The
// seeds carry the handle of a real mount, so mutations reach the
// procedures and not only the handle check.
int main(int argc, char** argv) {
  double secs = argc > 1 ? std::atof(argv[1]) : 60;
  uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
  if (!fuzzcheck::Replaying(argc, argv)) std::printf("nfs rpc fuzz: %.0f s, seed %llu\n", secs, static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);

  std::string mntArgs;
  nfs::Encoder(mntArgs).Opaque("/x/e");
  std::string out;
  nfs::HandleRecord(server(), g_client, callRecord(nfs::kProgMount, 1, mntArgs, false), out);
  nfs::Decoder d(out);
  // mark, xid, type, reply status, verifier (2), accept status, mount status
  for (int i = 0; i < 8; i++) d.U32();
  std::string root(d.Opaque(64));
  if (root.size() != 16) {
    std::fprintf(stderr, "nfs rpc fuzz: no mount\n");
    return 1;
  }
  // Kept inputs run after the same mount as a fuzzing run's.
  if (fuzzcheck::Replaying(argc, argv)) {
    return fuzzcheck::Replay(argc, argv, fuzzcheck::TestOne);
  }
  auto fh = [&](std::string extra) {
    std::string a;
    nfs::Encoder(a).Opaque(root);
    return a + extra;
  };
  auto name = [](std::string_view n) {
    std::string a;
    nfs::Encoder(a).Opaque(n);
    return a;
  };
  auto u64 = [](uint64_t v) {
    std::string a;
    nfs::Encoder(a).U64(v);
    return a;
  };
  auto u32 = [](uint32_t v) {
    std::string a;
    nfs::Encoder(a).U32(v);
    return a;
  };
  std::string sattr = u32(1) + u32(0644) + u32(0) + u32(0) + u32(1) + u64(3) + u32(1) + u32(2) + u32(5) + u32(6);
  const std::vector<std::string> seeds = {
      callRecord(nfs::kProgMount, 1, mntArgs, true),
      callRecord(nfs::kProgMount, 3, mntArgs, false),
      callRecord(nfs::kProgMount, 5, "", false),
      callRecord(nfs::kProgNFS, 0, "", true),
      callRecord(nfs::kProgNFS, 1, fh(""), true),
      callRecord(nfs::kProgNFS, 2, fh(sattr + u32(1) + u32(1) + u32(2)), true),
      callRecord(nfs::kProgNFS, 3, fh(name("a")), false),
      callRecord(nfs::kProgNFS, 4, fh(u32(0x3f)), true),
      callRecord(nfs::kProgNFS, 6, fh(u64(1) + u32(100)), true),
      callRecord(nfs::kProgNFS, 7, fh(u64(2) + u32(5) + u32(0) + name("hello")), true),
      callRecord(nfs::kProgNFS, 8, fh(name("n") + u32(0) + sattr), true),
      callRecord(nfs::kProgNFS, 8, fh(name("x") + u32(2) + std::string(8, 'v')), true),
      callRecord(nfs::kProgNFS, 9, fh(name("m") + sattr), true),
      callRecord(nfs::kProgNFS, 12, fh(name("a")), true),
      callRecord(nfs::kProgNFS, 14, fh(name("a") + name("") + name("b")), true),
      callRecord(nfs::kProgNFS, 16, fh(u64(0) + std::string(8, '\0') + u32(300)), true),
      callRecord(nfs::kProgNFS, 17, fh(u64(1) + std::string(8, '\1') + u32(200) + u32(600)), true),
      callRecord(nfs::kProgNFS, 18, fh(""), true),
      callRecord(nfs::kProgNFS, 19, fh(""), true),
      callRecord(nfs::kProgNFS, 20, fh(""), true),
      callRecord(nfs::kProgNFS, 21, fh(u64(0) + u32(0)), true),
  };
  // A count or length word set to something large or small.
  auto word = [](std::string& s, size_t at, std::mt19937_64& rng) {
    if (at + 4 <= s.size()) {
      static const uint32_t kWords[] = {0, 1, 3, 4, 16, 255, 256, 1024, 0x7fffffff, 0xffffffff};
      uint32_t w = kWords[rng() % 10];
      for (int k = 0; k < 4; k++) s[at + k] = static_cast<char>(w >> (24 - 8 * k));
    }
  };
  unsigned long long runs = fuzzcheck::SpliceFor(secs, rng, seeds, {6, "", 8, 32}, word, fuzzcheck::TestOne);
  std::printf("nfs rpc fuzz: %llu inputs, no failure\n", runs);
  return 0;
}
#endif
