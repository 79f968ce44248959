// A bare NFSv3 client over one TCP connection (ONC RPC with AUTH_NULL, or
// AUTH_SYS as root where a server asks for it, and record marking), for the tests that need each step's answer or hold on
// to file handles: MOUNT, then LOOKUP, CREATE, MKDIR, WRITE, COMMIT, READ,
// GETATTR, SETATTR and RENAME. Requests go one at a time; every call
// answers the NFS status (or -1 when the connection or the reply failed).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "lib/nfs/xdr.h"

namespace tavmo::testnfs {

inline constexpr uint32_t kMountProg = 100005;
inline constexpr uint32_t kNFSProg = 100003;
inline constexpr uint32_t kUnstable = 0;
inline constexpr uint32_t kFileSync = 2;

class Client {
 public:
  explicit Client(int port, bool auth_sys = false) : authSys_(auth_sys) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool Connected() const { return fd_ >= 0; }

  // The root handle of the mount path, or "" when refused.
  std::string Mount(const std::string& path) {
    std::string args;
    nfs::Encoder e(args);
    e.Opaque(path);
    auto r = call(kMountProg, 3, 1, args);
    if (!r) return "";
    nfs::Decoder d(*r);
    if (d.U32() != 0) return "";
    return std::string(d.Opaque(64));
  }

  // LOOKUP of name in dir: the status; fh gets the handle.
  int Lookup(const std::string& dir, const std::string& name, std::string& fh) {
    std::string args;
    nfs::Encoder e(args);
    e.Opaque(dir);
    e.Opaque(name);
    return withHandle(call(kNFSProg, 3, 3, args), false, fh);
  }

  // CREATE, GUARDED (an existing name refused) or UNCHECKED.
  int Create(const std::string& dir, const std::string& name, bool guarded, std::string& fh) {
    std::string args;
    nfs::Encoder e(args);
    e.Opaque(dir);
    e.Opaque(name);
    e.U32(guarded ? 1 : 0);
    noAttrs(e);
    return withHandle(call(kNFSProg, 3, 8, args), true, fh);
  }

  int Mkdir(const std::string& dir, const std::string& name) {
    std::string args;
    nfs::Encoder e(args);
    e.Opaque(dir);
    e.Opaque(name);
    noAttrs(e);
    std::string fh;
    return withHandle(call(kNFSProg, 3, 9, args), true, fh);
  }

  int Remove(const std::string& dir, const std::string& name) {
    std::string args;
    nfs::Encoder e(args);
    e.Opaque(dir);
    e.Opaque(name);
    return status(call(kNFSProg, 3, 12, args));
  }

  int Rename(const std::string& from_dir, const std::string& from, const std::string& to_dir,
             const std::string& to) {
    std::string args;
    nfs::Encoder e(args);
    e.Opaque(from_dir);
    e.Opaque(from);
    e.Opaque(to_dir);
    e.Opaque(to);
    return status(call(kNFSProg, 3, 14, args));
  }

  int Write(const std::string& fh, uint64_t off, std::string_view data, uint32_t stable) {
    std::string args;
    nfs::Encoder e(args);
    e.Opaque(fh);
    e.U64(off);
    e.U32(static_cast<uint32_t>(data.size()));
    e.U32(stable);
    e.Opaque(data);
    return status(call(kNFSProg, 3, 7, args));
  }

  // COMMIT of the whole file; verf gets the server's write verifier.
  int Commit(const std::string& fh, std::string* verf = nullptr) {
    std::string args;
    nfs::Encoder e(args);
    e.Opaque(fh);
    e.U64(0);
    e.U32(0);
    auto r = call(kNFSProg, 3, 21, args);
    if (!r) return -1;
    nfs::Decoder d(*r);
    int st = static_cast<int>(d.U32());
    if (st == 0 && verf) {
      skipWcc(d);
      *verf = std::string(d.Fixed(8));
    }
    return st;
  }

  // Cuts or extends the file to size.
  int Truncate(const std::string& fh, uint64_t size) {
    std::string args;
    nfs::Encoder e(args);
    e.Opaque(fh);
    e.Bool(false);  // mode
    e.Bool(false);  // uid
    e.Bool(false);  // gid
    e.Bool(true);
    e.U64(size);
    e.U32(0);  // atime unchanged
    e.U32(0);  // mtime unchanged
    e.Bool(false);  // no guard
    return status(call(kNFSProg, 3, 2, args));
  }

  // The file's size, or -1 with the status in st.
  int64_t Size(const std::string& fh, int* st = nullptr) {
    std::string args;
    nfs::Encoder e(args);
    e.Opaque(fh);
    auto r = call(kNFSProg, 3, 1, args);
    if (!r) {
      if (st) *st = -1;
      return -1;
    }
    nfs::Decoder d(*r);
    int s = static_cast<int>(d.U32());
    if (st) *st = s;
    if (s != 0) return -1;
    for (int i = 0; i < 5; i++) d.U32();  // type, mode, nlink, uid, gid
    return static_cast<int64_t>(d.U64());
  }

  // Up to n bytes at off; nullopt with st set on a refusal.
  std::optional<std::string> Read(const std::string& fh, uint64_t off, uint32_t n, int* st = nullptr) {
    std::string args;
    nfs::Encoder e(args);
    e.Opaque(fh);
    e.U64(off);
    e.U32(n);
    auto r = call(kNFSProg, 3, 6, args);
    if (!r) {
      if (st) *st = -1;
      return std::nullopt;
    }
    nfs::Decoder d(*r);
    int s = static_cast<int>(d.U32());
    if (st) *st = s;
    if (s != 0) return std::nullopt;
    skipPostOp(d);
    d.U32();   // count
    d.Bool();  // eof
    return std::string(d.Opaque(1u << 24));
  }

 private:
  static void noAttrs(nfs::Encoder& e) {
    for (int i = 0; i < 4; i++) e.Bool(false);  // mode, uid, gid, size
    e.U32(0);                                   // atime
    e.U32(0);                                   // mtime
  }
  static void skipPostOp(nfs::Decoder& d) {
    if (d.Bool()) d.Fixed(84);
  }
  static void skipWcc(nfs::Decoder& d) {
    if (d.Bool()) d.Fixed(24);
    skipPostOp(d);
  }
  static int status(const std::optional<std::string>& r) {
    if (!r) return -1;
    nfs::Decoder d(*r);
    return static_cast<int>(d.U32());
  }
  // A reply that carries a handle: LOOKUP's always, CREATE's and MKDIR's
  // after a flag.
  static int withHandle(const std::optional<std::string>& r, bool flagged, std::string& fh) {
    if (!r) return -1;
    nfs::Decoder d(*r);
    int st = static_cast<int>(d.U32());
    if (st != 0) return st;
    if (!flagged || d.Bool()) fh = std::string(d.Opaque(64));
    return st;
  }

  std::optional<std::string> call(uint32_t prog, uint32_t vers, uint32_t proc, const std::string& args) {
    if (fd_ < 0) return std::nullopt;
    std::string msg;
    nfs::Encoder e(msg);
    e.U32(0);  // the record mark, filled below
    e.U32(++xid_);
    e.U32(0);  // CALL
    e.U32(2);  // RPC version
    e.U32(prog);
    e.U32(vers);
    e.U32(proc);
    if (authSys_) {
      // AUTH_SYS: stamp, machine name, uid 0, gid 0, no more groups.
      std::string cred;
      nfs::Encoder c(cred);
      c.U32(0);
      c.Opaque("tavmo-test");
      c.U32(0);
      c.U32(0);
      c.U32(0);
      e.U32(1);
      e.Opaque(cred);
    } else {
      e.U32(0);  // AUTH_NULL credential
      e.U32(0);
    }
    e.U32(0);  // AUTH_NULL verifier
    e.U32(0);
    msg += args;
    uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(msg.size() - 4));
    msg.replace(0, 4, reinterpret_cast<const char*>(&mark), 4);
    if (!sendAll(msg)) return std::nullopt;
    std::string reply;
    for (;;) {
      std::string head;
      if (!recvAll(head, 4)) return std::nullopt;
      uint32_t m = 0;
      std::memcpy(&m, head.data(), 4);
      m = ntohl(m);
      std::string frag;
      if (!recvAll(frag, m & 0x7fffffffu)) return std::nullopt;
      reply += frag;
      if (m & 0x80000000u) break;
    }
    nfs::Decoder d(reply);
    if (d.U32() != xid_ || d.U32() != 1 || d.U32() != 0) return std::nullopt;  // xid, REPLY, accepted
    d.U32();          // verifier flavor
    d.Opaque(400);    // verifier body
    if (d.U32() != 0) return std::nullopt;  // SUCCESS
    if (!d.ok()) return std::nullopt;
    return reply.substr(d.pos());
  }

  bool sendAll(const std::string& b) {
    size_t done = 0;
    while (done < b.size()) {
      ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool recvAll(std::string& out, size_t n) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::recv(fd_, out.data() + got, n - got, 0);
      if (k <= 0) return false;
      got += static_cast<size_t>(k);
    }
    return true;
  }

  int fd_ = -1;
  uint32_t xid_ = 0;
  bool authSys_ = false;
};

}  // namespace tavmo::testnfs
