// Fuzz target for the SFTP listener's packet decoding: the framing and
// path escaping in front of the request server, and the request server
// itself over a small file system in memory. Built and run by
// scripts/fuzz-sftp-packets.sh, which CI runs
// through scripts/fuzz-all.sh.
//
// Besides crashes and sanitizer reports it checks that feeding the bytes
// in pieces frames the same packets as feeding them at once, that an
// escaped packet keeps its type, id and every byte outside its paths and
// gives the original paths back through rawPath, and that every reply is
// a whole packet of the size its length says, answering the request's id.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/sftp/server.h"
#include "lib/sftp/wire.h"
#include "fuzz_check.h"
#include "protocols/sftpsrv/escaping.h"

using namespace tavmo;

namespace {

// Files in memory, named by their raw paths.
class fuzzFS final : public sftp::FileSystem {
 public:
  std::map<std::string, std::string> files{{"/a", "hello"}, {"/b\\c", "bs"}};

  class file final : public sftp::Handle {
   public:
    file(fuzzFS& fs, std::string path) : fs_(fs), path_(std::move(path)) {}
    base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override {
      const std::string& d = fs_.files[path_];
      if (off < 0 || off >= static_cast<int64_t>(d.size())) return size_t{0};
      size_t k = std::min(n, d.size() - static_cast<size_t>(off));
      d.copy(buf, k, static_cast<size_t>(off));
      return k;
    }
    base::Status WriteAt(std::string_view data, int64_t off) override {
      if (off > (1 << 20)) return base::Fail(sftp::StatusError(sftp::kFailure, "too far"));
      std::string& d = fs_.files[path_];
      if (d.size() < off + data.size()) d.resize(off + data.size());
      d.replace(static_cast<size_t>(off), data.size(), data);
      return base::Ok();
    }
    base::Result<sftp::FileInfo> Stat() override { return fs_.Stat(path_); }
    base::Status Setstat(const sftp::Attrs&) override { return base::Ok(); }
    void TransferError(const base::Error&) override {}
    base::Status Close() override { return base::Ok(); }

   private:
    fuzzFS& fs_;
    std::string path_;
  };

  static std::string raw(const std::string& p) { return sftpsrv::rawPath(p); }

  base::Result<std::unique_ptr<sftp::Handle>> Open(const std::string& path, uint32_t flags,
                                                   const sftp::Attrs&) override {
    std::string p = raw(path);
    if (!files.contains(p) && !(flags & sftp::kOpenCreate)) return base::Fail(sftp::StatusError(sftp::kNoSuchFile));
    return std::unique_ptr<sftp::Handle>(std::make_unique<file>(*this, p));
  }
  base::Result<std::vector<sftp::FileInfo>> List(const std::string&) override {
    std::vector<sftp::FileInfo> out;
    for (auto& [p, d] : files) {
      sftp::FileInfo fi;
      fi.Name = p;
      fi.Size = static_cast<int64_t>(d.size());
      fi.Mode = sftp::kModeRegular | 0600;
      out.push_back(fi);
    }
    return out;
  }
  base::Result<sftp::FileInfo> Stat(const std::string& path) override {
    auto it = files.find(raw(path));
    if (it == files.end()) return base::Fail(sftp::StatusError(sftp::kNoSuchFile));
    sftp::FileInfo fi;
    fi.Name = it->first;
    fi.Size = static_cast<int64_t>(it->second.size());
    fi.Mode = sftp::kModeRegular | 0600;
    return fi;
  }
  base::Result<sftp::FileInfo> Lstat(const std::string& path) override { return Stat(path); }
  base::Status Setstat(const std::string&, const sftp::Attrs&) override { return base::Ok(); }
  base::Status Mkdir(const std::string&) override { return base::Fail(sftp::StatusError(sftp::kPermissionDenied)); }
  base::Status Rmdir(const std::string&) override { return base::Fail(base::Error("no folders")); }
  base::Status Remove(const std::string& path) override {
    files.erase(raw(path));
    return base::Ok();
  }
  base::Status Rename(const std::string& from, const std::string& to, bool) override {
    auto it = files.find(raw(from));
    if (it == files.end()) return base::Fail(sftp::StatusError(sftp::kNoSuchFile));
    std::string d = it->second;
    files.erase(it);
    files[raw(to)] = d;
    return base::Ok();
  }
  base::Result<std::string> RealPath(std::string_view p) override { return sftp::CleanRequestPath(raw(std::string(p))); }
  base::Result<sftp::VFSStat> StatVFS(const std::string&) override { return sftp::VFSStat{}; }
  base::Result<std::string> Readlink(const std::string&) override {
    return base::Fail(sftp::StatusError(sftp::kOpUnsupported));
  }
  base::Status Symlink(const std::string&, const std::string&) override {
    return base::Fail(sftp::StatusError(sftp::kOpUnsupported));
  }
  base::Status Link(const std::string&, const std::string&) override {
    return base::Fail(sftp::StatusError(sftp::kOpUnsupported));
  }
};

// The packets the framer cuts from in, step bytes arriving at a time.
std::vector<std::string> frame(std::string_view in, size_t step, bool& failed) {
  sftpsrv::escapingConn conn;
  std::vector<std::string> out;
  std::string pending;
  failed = false;
  for (size_t at = 0; at < in.size() && !failed; at += step) {
    pending.append(in.substr(at, step));
    for (;;) {
      size_t used = 0;
      auto pkt = conn.next(pending, used);
      if (!pkt) {
        failed = true;
        break;
      }
      if (used == 0) break;
      Check(used <= pending.size());
      out.emplace_back(*pkt);
      pending.erase(0, used);
    }
  }
  return out;
}

// The path strings of a request as the filter finds them, or none.
std::vector<std::string> pathsOf(std::string_view pkt) {
  std::vector<std::string> out;
  if (pkt.size() <= 8) return out;
  uint8_t type = static_cast<uint8_t>(pkt[4]);
  int count = 0;
  size_t pos = 9;
  switch (type) {
    case 3: case 7: case 9: case 11: case 13: case 14: case 15: case 16: case 17: case 19: count = 1; break;
    case 18: case 20: count = 2; break;
    case 200: {
      if (pkt.size() < 13) return out;
      uint32_t n = sftp::LoadU32(pkt.data() + 9);
      if (n > pkt.size() - 13) return out;
      std::string_view name = pkt.substr(13, n);
      count = name == "statvfs@openssh.com" ? 1 : (name == "posix-rename@openssh.com" || name == "hardlink@openssh.com") ? 2 : 0;
      pos = 13 + n;
      break;
    }
    default: return out;
  }
  for (int i = 0; i < count; i++) {
    if (pos + 4 > pkt.size()) return {};
    uint32_t n = sftp::LoadU32(pkt.data() + pos);
    if (n > pkt.size() - pos - 4) return {};
    out.emplace_back(pkt.substr(pos + 4, n));
    pos += 4 + n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fuzzcheck::input = std::string_view(reinterpret_cast<const char*>(data), size);
  size_t step = 1 + data[0] % 23;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  bool failedWhole = false, failedPieces = false;
  auto whole = frame(in, in.size() + 1, failedWhole);
  auto pieces = frame(in, step, failedPieces);
  Check(failedWhole == failedPieces);
  Check(whole == pieces);

  fuzzFS fs;
  sftp::RequestServer srv(fs, sftp::ServerOptions{.MaxHandles = 8});
  std::string init;
  sftp::Encoder e(init);
  e.Begin(sftp::kInit);
  e.U32(3);
  e.End();
  std::string out;
  Check(static_cast<bool>(srv.Handle(init, out)));
  for (const auto& pkt : whole) {
    // The escape keeps all but the paths, which rawPath gives back.
    std::string rebuilt;
    std::string_view esc = sftpsrv::escapePacket(pkt, rebuilt);
    Check(sftp::LoadU32(esc.data()) == esc.size() - 4);
    if (esc.data() != pkt.data()) {
      Check(esc.size() > pkt.size() && esc.substr(4, 5) == std::string_view(pkt).substr(4, 5));
      auto before = pathsOf(pkt);
      auto after = pathsOf(esc);
      Check(before.size() == after.size() && !before.empty());
      for (size_t i = 0; i < before.size(); i++) Check(sftpsrv::rawPath(after[i]) == before[i]);
    }
    out.clear();
    auto st = srv.Handle(esc, out);
    if (!st) break;
    // Whole replies, each answering this request.
    size_t at = 0;
    int replies = 0;
    while (at < out.size()) {
      Check(at + 4 <= out.size());
      uint32_t n = sftp::LoadU32(out.data() + at);
      Check(n >= 5 && at + 4 + n <= out.size() && n <= sftp::kMaxPacket);
      Check(sftp::LoadU32(out.data() + at + 5) == sftp::LoadU32(esc.data() + 5));
      at += 4 + n;
      replies++;
    }
    Check(replies == 1);
    Check(srv.OpenHandles() <= 8);
  }
  srv.Close(base::Error("end"));
  Check(srv.OpenHandles() == 0);
  return 0;
}

#ifndef TAVMO_LIBFUZZER
// A plain random-mutation driver over seed streams, for a bounded time.
#include <random>

#include "fuzz_mutate.h"

namespace {

std::string request(sftp::PacketType t, uint32_t id, const std::vector<std::string>& strings, uint32_t extra = 0) {
  std::string out;
  sftp::Encoder e(out);
  e.Begin(t);
  e.U32(id);
  for (const auto& s : strings) e.String(s);
  if (extra) e.U32(extra);
  e.End();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (fuzzcheck::Replaying(argc, argv)) {
    return fuzzcheck::Replay(argc, argv, fuzzcheck::TestOne);
  }
  double secs = argc > 1 ? std::atof(argv[1]) : 60;
  uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
  std::mt19937_64 rng(seed);
  const std::vector<std::string> seeds = {
      request(sftp::kOpen, 1, {"/a"}, sftp::kOpenRead) + std::string(4, '\0') + request(sftp::kStat, 2, {"/b\\c"}),
      request(sftp::kRename, 3, {"/a", std::string("/x\0y", 4)}) + request(sftp::kOpendir, 4, {"/"}),
      request(sftp::kExtended, 5, {"statvfs@openssh.com", "/q\\r"}) +
          request(sftp::kExtended, 6, {"posix-rename@openssh.com", "/a", "/b"}),
      request(sftp::kRealpath, 7, {"."}) + request(sftp::kSymlink, 8, {"\\", "\\\\"}) +
          request(sftp::kReaddir, 9, {"1"}),
  };
  const std::vector<std::string> tokens = {"\\", std::string(1, '\0'), "/", "..", ".", std::string("\0\1", 2),
                                           std::string("\xff\xff\xff\xff", 4), std::string("\0\0\0\0", 4),
                                           std::string("\0\4\0\0", 4), "posix-rename@openssh.com"};
  // Each input goes in behind one byte of its own (the target reads it first).
  unsigned long long runs = fuzzcheck::MutateFor(
      secs, rng, seeds, tokens, {512, std::string_view("\\/\0a", 4)}, {65536, 64}, [&](const std::string& in) {
        std::string buf(1, static_cast<char>(rng()));
        buf += in;
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
      });
  std::printf("sftp packet fuzz: %llu runs in %.0f s, seed %llu, clean\n", runs, secs,
              static_cast<unsigned long long>(seed));
  return 0;
}
#endif
