#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "lib/crypto/random.h"
#include "lib/nfs/nfs.h"
#include "lib/nfs/xdr.h"

namespace tavmo::nfs {

base::Error StatError(Stat code, std::string_view text) {
  std::string t = text.empty() ? "nfs: status " + std::to_string(code) : std::string(text);
  return base::Error(std::move(t)).WithPayload(StatPayload{code});
}

Stat StatOf(const base::Error& err) {
  if (const auto* p = base::As<StatPayload>(err)) return p->Code;
  return kErrIO;
}

namespace {

// The largest file a client is told it may write (FSINFO's maxfilesize).
constexpr uint64_t kMaxFileSize = uint64_t{1} << 44;

constexpr size_t kHandleSize = 16;
// NFSv3's largest handle.
constexpr size_t kMaxHandle = 64;
// The encoded size of a fattr3.
constexpr size_t kFattrSize = 84;
constexpr size_t kMaxName = 255;
constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxAuthBody = 400;
// Entries held by the listings kept for continued READDIRs, all together.
constexpr size_t kMaxHeldEntries = 1 << 20;

// RPC message parts.
constexpr uint32_t kCall = 0;
constexpr uint32_t kReply = 1;
constexpr uint32_t kAccepted = 0;
constexpr uint32_t kDenied = 1;
constexpr uint32_t kSuccess = 0;
constexpr uint32_t kProgUnavail = 1;
constexpr uint32_t kProgMismatch = 2;
constexpr uint32_t kProcUnavail = 3;
constexpr uint32_t kGarbageArgs = 4;
constexpr uint32_t kRPCMismatch = 0;
constexpr uint32_t kAuthError = 1;
constexpr uint32_t kAuthBadCred = 1;
constexpr uint32_t kAuthNull = 0;
constexpr uint32_t kAuthSys = 1;

// ACCESS bits.
constexpr uint32_t kAccessRead = 0x01;
constexpr uint32_t kAccessLookup = 0x02;
constexpr uint32_t kAccessModify = 0x04;
constexpr uint32_t kAccessExtend = 0x08;
constexpr uint32_t kAccessDelete = 0x10;
constexpr uint32_t kAccessExecute = 0x20;

// One FNV-1a step over bytes.
uint64_t fnv(uint64_t h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

uint64_t randomU64() {
  auto b = crypto::RandomBytes(8);
  uint64_t v = 0;
  if (b) std::memcpy(&v, b->data(), 8);
  return v;
}

std::string childPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir + "/" + std::string(name);
}

// A name of a request that the server refuses itself, or kOK.
Stat badName(std::string_view name) {
  if (name.size() > kMaxName) return kErrNameTooLong;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return kErrAccess;
  }
  return kOK;
}

void timeOut(Encoder& e, base::Time t) {
  int64_t ns = base::UnixNanos(t);
  if (ns < 0) ns = 0;
  e.U32(static_cast<uint32_t>(std::min<int64_t>(ns / 1000000000, 0xffffffffLL)));
  e.U32(static_cast<uint32_t>(ns % 1000000000));
}

}  // namespace

struct Server::impl {
  Handler& h;
  Options o;
  uint64_t verifier = randomU64();
  uint64_t salt = randomU64();
  std::atomic<bool> down{false};

  // The file handles: the least recently used at the front of lru.
  struct handle {
    std::shared_ptr<FileSystem> fs;
    uint64_t fsid = 0;
    std::string path;
    std::list<std::string>::iterator at;
  };
  mutable std::mutex mu;
  std::unordered_map<std::string, handle> handles;
  std::map<std::pair<uint64_t, std::string>, std::string> byPath;
  std::list<std::string> lru;

  // Listings continued over several replies, by verifier.
  struct listing {
    uint64_t fsid = 0;
    std::string path;
    std::vector<Entry> entries;
    std::list<uint64_t>::iterator at;
  };
  std::mutex lmu;
  std::unordered_map<uint64_t, listing> listings;
  std::list<uint64_t> lorder;
  size_t held = 0;

  std::mutex cmu;
  std::set<int> conns;

  impl(Handler& handler, Options opts) : h(handler), o(opts) {
    if (verifier == 0) verifier = 1;
  }

  uint64_t fsidOf(const FileSystem* fs) const {
    if (uint64_t id = fs->ID(); id != 0) return id;
    uint64_t v = reinterpret_cast<uintptr_t>(fs);
    return fnv(salt ^ 14695981039346656037ull, std::string_view(reinterpret_cast<const char*>(&v), sizeof v));
  }

  uint64_t fileid(uint64_t fsid, const std::string& path) const {
    uint64_t h = fnv(14695981039346656037ull ^ fsid, path);
    return h == 0 ? 1 : h;
  }

  // The handle of fs's path, made when it has none.
  std::string handleOf(const std::shared_ptr<FileSystem>& fs, const std::string& path) {
    uint64_t fsid = fsidOf(fs.get());
    {
      std::lock_guard lock(mu);
      if (auto it = byPath.find({fsid, path}); it != byPath.end()) {
        auto& known = handles[it->second];
        lru.splice(lru.end(), lru, known.at);
        return it->second;
      }
    }
    // Asked outside the lock: the handler may look the file up.
    std::string id = h.StableHandle(fs, path);
    if (id.size() == kHandleSize || id.size() > kMaxHandle) id.clear();
    std::lock_guard lock(mu);
    if (auto it = byPath.find({fsid, path}); it != byPath.end()) return it->second;
    for (; id.empty();) {
      auto b = crypto::RandomBytes(kHandleSize);
      if (!b) b = std::string(kHandleSize, '\0');
      id = std::move(*b);
      if (!handles.contains(id)) break;
      // A repeat is practically impossible; a broken random source would
      // loop here, so vary the bytes ourselves.
      id[0] ^= static_cast<char>(handles.size());
      if (!handles.contains(id)) break;
      id.clear();
    }
    remember(id, fs, fsid, path);
    return id;
  }

  // Keeps id as the handle of fs's path (under mu).
  void remember(const std::string& id, const std::shared_ptr<FileSystem>& fs, uint64_t fsid, const std::string& path) {
    if (auto old = handles.find(id); old != handles.end()) {
      byPath.erase({old->second.fsid, old->second.path});
      lru.erase(old->second.at);
      handles.erase(old);
    }
    lru.push_back(id);
    handles.emplace(id, handle{fs, fsid, path, std::prev(lru.end())});
    byPath[std::make_pair(fsid, path)] = id;
    while (handles.size() > o.HandleLimit) {
      auto& old = lru.front();
      auto it = handles.find(old);
      if (it != handles.end()) {
        byPath.erase({it->second.fsid, it->second.path});
        handles.erase(it);
      }
      lru.pop_front();
    }
  }

  struct resolved {
    std::shared_ptr<FileSystem> fs;
    uint64_t fsid = 0;
    std::string path;
  };

  Stat lookup(const Client& c, std::string_view fh, resolved& out) {
    if (fh.empty() || fh.size() > kMaxHandle) return kErrBadHandle;
    {
      std::lock_guard lock(mu);
      auto it = handles.find(std::string(fh));
      if (it != handles.end() && !it->second.fs->Stale()) {
        lru.splice(lru.end(), lru, it->second.at);
        out.fs = it->second.fs;
        out.fsid = it->second.fsid;
        out.path = it->second.path;
        return kOK;
      }
    }
    // A handle of an earlier life, or of a mount whose credential came
    // back: the handler says what it names.
    if (fh.size() == kHandleSize) return kErrStale;
    auto found = h.Restore(c, fh);
    if (!found) return base::Is(found.error(), ErrNotAHandle) ? kErrBadHandle : kErrStale;
    if (!found->FS) return kErrStale;
    out.fs = found->FS;
    out.fsid = fsidOf(found->FS.get());
    out.path = found->Path;
    std::lock_guard lock(mu);
    remember(std::string(fh), out.fs, out.fsid, out.path);
    return kOK;
  }

  // After a rename the handles of from and everything below it name the
  // new place; a handle of the old target is forgotten.
  void renamed(uint64_t fsid, const std::string& from, const std::string& to) {
    std::lock_guard lock(mu);
    auto drop = [&](const std::string& path) {
      auto it = byPath.find({fsid, path});
      if (it == byPath.end()) return;
      auto h = handles.find(it->second);
      if (h != handles.end()) {
        lru.erase(h->second.at);
        handles.erase(h);
      }
      byPath.erase(it);
    };
    drop(to);
    std::vector<std::pair<std::string, std::string>> moved;  // new path, handle
    auto collect = [&](auto it) {
      moved.emplace_back(to + it->first.second.substr(from.size()), it->second);
      return byPath.erase(it);
    };
    if (auto it = byPath.find({fsid, from}); it != byPath.end()) collect(it);
    std::string below = from.empty() ? "" : from + "/";
    for (auto it = byPath.lower_bound({fsid, below}); it != byPath.end() && it->first.first == fsid &&
                                                       it->first.second.starts_with(below) && !from.empty();) {
      it = collect(it);
    }
    for (auto& [path, id] : moved) {
      auto h = handles.find(id);
      if (h == handles.end()) continue;
      drop(path);
      h->second.path = path;
      byPath[{fsid, path}] = id;
    }
  }

  void keepListing(uint64_t verf, uint64_t fsid, const std::string& path, std::vector<Entry> entries) {
    std::lock_guard lock(lmu);
    if (auto it = listings.find(verf); it != listings.end()) return;
    held += entries.size();
    lorder.push_back(verf);
    listings.emplace(verf, listing{fsid, path, std::move(entries), std::prev(lorder.end())});
    while (!lorder.empty() && (listings.size() > o.VerifierLimit || held > kMaxHeldEntries)) {
      auto it = listings.find(lorder.front());
      if (it != listings.end()) {
        held -= it->second.entries.size();
        listings.erase(it);
      }
      lorder.pop_front();
    }
  }

  bool heldListing(uint64_t verf, uint64_t fsid, const std::string& path, std::vector<Entry>& out) {
    std::lock_guard lock(lmu);
    auto it = listings.find(verf);
    if (it == listings.end() || it->second.fsid != fsid || it->second.path != path) return false;
    out = it->second.entries;
    return true;
  }

  void fattr(Encoder& e, const Client& c, uint64_t fsid, const std::string& path, const Attr& a) const {
    e.U32(a.Dir ? 2 : 1);
    e.U32(a.Perm & 07777);
    e.U32(a.Dir ? 2 : 1);
    e.U32(c.Sys ? c.UID : 0);
    e.U32(c.Sys ? c.GID : 0);
    uint64_t size = a.Dir ? 4096 : a.Size;
    e.U64(size);
    e.U64((size + 4095) & ~uint64_t{4095});
    e.U32(0);
    e.U32(0);
    e.U64(fsid);
    e.U64(fileid(fsid, path));
    timeOut(e, a.Mtime);
    timeOut(e, a.Mtime);
    timeOut(e, a.Mtime);
  }

  // post_op_attr of path, looked up now.
  void postAttr(Encoder& e, const Client& c, const resolved& r, const std::string& path) const {
    auto a = r.fs->Stat(path);
    e.Bool(a.has_value());
    if (a) fattr(e, c, r.fsid, path, *a);
  }
  void postAttr(Encoder& e, const Client& c, const resolved& r) const { postAttr(e, c, r, r.path); }
  // wcc_data with no attributes from before.
  void wcc(Encoder& e, const Client& c, const resolved& r, const std::string& path) const {
    e.Bool(false);
    postAttr(e, c, r, path);
  }
  void noWcc(Encoder& e) const {
    e.Bool(false);
    e.Bool(false);
  }

  bool call(const Client& c, std::string_view record, std::string& out);
  void mount(const Client& c, uint32_t proc, Decoder& d, Encoder& e, bool& garbage);
  void nfs3(const Client& c, uint32_t proc, Decoder& d, Encoder& e, bool& garbage);

  // An NFSv3 procedure on the file of its handle, and what its failure
  // reply carries after the status: post_op_attr (1), wcc_data (2), two
  // wcc_data (4), post_op_attr and wcc_data (3).
  struct procedure {
    bool (impl::*run)(const Client&, const resolved&, Decoder&, Encoder&);
    int failAttrs;
  };
  static const procedure kProcedures[22];
  static void failReply(Encoder& e, Stat code, int attrs);
  bool getattr(const Client& c, const resolved& r, Decoder& d, Encoder& e);
  bool setattr(const Client& c, const resolved& r, Decoder& d, Encoder& e);
  bool lookupChild(const Client& c, const resolved& r, Decoder& d, Encoder& e);
  bool access(const Client& c, const resolved& r, Decoder& d, Encoder& e);
  bool readlink(const Client& c, const resolved& r, Decoder& d, Encoder& e);
  bool read(const Client& c, const resolved& r, Decoder& d, Encoder& e);
  bool write(const Client& c, const resolved& r, Decoder& d, Encoder& e);
  bool create(const Client& c, const resolved& r, Decoder& d, Encoder& e);
  bool mkdir(const Client& c, const resolved& r, Decoder& d, Encoder& e);
  void makeChild(const Client& c, const resolved& r, Encoder& e, const std::string& name, bool dir, CreateHow how,
                 const SetAttrs& sa);
  bool unsupportedMake(const Client& c, const resolved& r, Decoder& d, Encoder& e);
  bool remove(const Client& c, const resolved& r, Decoder& d, Encoder& e);
  bool rmdir(const Client& c, const resolved& r, Decoder& d, Encoder& e);
  bool removeChild(const Client& c, const resolved& r, Decoder& d, Encoder& e, bool dir);
  bool rename(const Client& c, const resolved& r, Decoder& d, Encoder& e);
  bool link(const Client& c, const resolved& r, Decoder& d, Encoder& e);
  bool readdirPlain(const Client& c, const resolved& r, Decoder& d, Encoder& e);
  bool readdirPlus(const Client& c, const resolved& r, Decoder& d, Encoder& e);
  bool readdir(const Client& c, const resolved& r, Decoder& d, Encoder& e, bool plus);
  bool fsstat(const Client& c, const resolved& r, Decoder& d, Encoder& e);
  bool fsinfo(const Client& c, const resolved& r, Decoder& d, Encoder& e);
  bool pathconf(const Client& c, const resolved& r, Decoder& d, Encoder& e);
  bool commit(const Client& c, const resolved& r, Decoder& d, Encoder& e);
};

namespace {

bool sattr(Decoder& d, SetAttrs& a) {
  if (d.Bool()) a.Mode = d.U32();
  if (d.Bool()) a.UID = d.U32();
  if (d.Bool()) a.GID = d.U32();
  if (d.Bool()) a.Size = d.U64();
  for (auto* t : {&a.Atime, &a.Mtime}) {
    uint32_t how = d.U32();
    if (how == 1) {
      *t = base::Now();
    } else if (how == 2) {
      int64_t s = d.U32();
      int64_t ns = d.U32();
      *t = base::FromUnixNanos(s * 1000000000 + std::min<int64_t>(ns, 999999999));
    } else if (how != 0) {
      d.fail();
    }
  }
  return d.ok();
}

// The reply's header up to the accept status.
void replyHead(Encoder& e, uint32_t xid, uint32_t accept) {
  e.U32(xid);
  e.U32(kReply);
  e.U32(kAccepted);
  e.U32(kAuthNull);
  e.U32(0);
  e.U32(accept);
}

}  // namespace

bool Server::impl::call(const Client& conn, std::string_view record, std::string& out) {
  Decoder d(record);
  uint32_t xid = d.U32();
  uint32_t type = d.U32();
  if (!d.ok() || type != kCall) return false;
  // The reply is encoded in place after its record mark, set at the end.
  std::string& body = out;
  const size_t markAt = body.size();
  body.append(4, '\0');
  Encoder e(body);
  uint32_t rpcvers = d.U32();
  uint32_t prog = d.U32();
  uint32_t vers = d.U32();
  uint32_t proc = d.U32();
  uint32_t flavor = d.U32();
  std::string_view cred = d.Opaque(kMaxAuthBody);
  d.U32();
  d.Opaque(kMaxAuthBody);
  if (!d.ok()) {
    body.resize(markAt);
    return false;
  }
  if (rpcvers != 2) {
    e.U32(xid);
    e.U32(kReply);
    e.U32(kDenied);
    e.U32(kRPCMismatch);
    e.U32(2);
    e.U32(2);
  } else {
    Client c = conn;
    bool credOK = flavor == kAuthNull;
    if (flavor == kAuthSys) {
      Decoder a(cred);
      a.U32();
      a.Opaque(255);
      c.UID = a.U32();
      c.GID = a.U32();
      uint32_t n = a.U32();
      if (n > 16) a.fail();
      for (uint32_t i = 0; i < n && a.ok(); i++) a.U32();
      credOK = a.ok() && a.remaining() == 0;
      c.Sys = credOK;
    }
    if (!credOK) {
      e.U32(xid);
      e.U32(kReply);
      e.U32(kDenied);
      e.U32(kAuthError);
      e.U32(kAuthBadCred);
    } else if (prog != kProgNFS && prog != kProgMount) {
      replyHead(e, xid, kProgUnavail);
    } else if (vers != 3) {
      replyHead(e, xid, kProgMismatch);
      e.U32(3);
      e.U32(3);
    } else {
      size_t head = body.size();
      replyHead(e, xid, kSuccess);
      bool garbage = false;
      bool known = prog == kProgNFS ? proc <= 21 : proc <= 5;
      if (!known) {
        body.resize(head);
        replyHead(e, xid, kProcUnavail);
      } else {
        if (prog == kProgNFS) {
          nfs3(c, proc, d, e, garbage);
        } else {
          mount(c, proc, d, e, garbage);
        }
        if (garbage || !d.ok()) {
          body.resize(head);
          replyHead(e, xid, kGarbageArgs);
        }
      }
    }
  }
  uint32_t mark = 0x80000000u | static_cast<uint32_t>(body.size() - markAt - 4);
  std::string m;
  Encoder(m).U32(mark);
  body.replace(markAt, 4, m);
  return true;
}

void Server::impl::mount(const Client& c, uint32_t proc, Decoder& d, Encoder& e, bool& garbage) {
  switch (proc) {
    case 0:  // NULL
      return;
    case 1: {  // MNT
      std::string_view path = d.Opaque(kMaxPath);
      if (!d.ok()) {
        garbage = true;
        return;
      }
      auto fs = h.Mount(c, path);
      if (!fs || !*fs) {
        e.U32(!fs && base::Is(fs.error(), ErrMountUnjudged) ? kMntErrServerFault : kMntErrAccess);
        return;
      }
      e.U32(kMntOK);
      e.Opaque(handleOf(*fs, ""));
      e.U32(1);
      e.U32(kAuthNull);
      return;
    }
    case 2:  // DUMP: no list is kept
    case 5:  // EXPORT: the paths are secrets
      e.Bool(false);
      return;
    case 3:  // UMNT
      d.Opaque(kMaxPath);
      return;
    default:  // UMNTALL
      return;
  }
}

// The NFSv3 procedures. Each decodes its arguments after the file handle
// and encodes its reply after the status; false means the arguments were
// not whole (the call answers GARBAGE_ARGS).
const Server::impl::procedure Server::impl::kProcedures[22] = {
    {nullptr, 0},                    // NULL
    {&impl::getattr, 0},             // GETATTR
    {&impl::setattr, 2},             // SETATTR
    {&impl::lookupChild, 1},         // LOOKUP
    {&impl::access, 1},              // ACCESS
    {&impl::readlink, 1},            // READLINK
    {&impl::read, 1},                // READ
    {&impl::write, 2},               // WRITE
    {&impl::create, 2},              // CREATE
    {&impl::mkdir, 2},               // MKDIR
    {&impl::unsupportedMake, 2},     // SYMLINK
    {&impl::unsupportedMake, 2},     // MKNOD
    {&impl::remove, 2},              // REMOVE
    {&impl::rmdir, 2},               // RMDIR
    {&impl::rename, 4},              // RENAME
    {&impl::link, 3},                // LINK
    {&impl::readdirPlain, 1},        // READDIR
    {&impl::readdirPlus, 1},         // READDIRPLUS
    {&impl::fsstat, 1},              // FSSTAT
    {&impl::fsinfo, 1},              // FSINFO
    {&impl::pathconf, 1},            // PATHCONF
    {&impl::commit, 2},              // COMMIT
};

void Server::impl::nfs3(const Client& c, uint32_t proc, Decoder& d, Encoder& e, bool& garbage) {
  if (proc == 0) return;
  if (proc >= std::size(kProcedures)) {
    garbage = true;
    return;
  }
  resolved r;
  std::string_view fh = d.Opaque(64);
  if (!d.ok()) {
    garbage = true;
    return;
  }
  Stat st = lookup(c, fh, r);
  if (st == kOK) {
    if (auto ok = r.fs->Admit(c); !ok) st = StatOf(ok.error());
  }
  const procedure& p = kProcedures[proc];
  if (st != kOK) {
    // Before the handle is known a failure carries no attributes.
    failReply(e, st, p.failAttrs);
    return;
  }
  garbage = !(this->*p.run)(c, r, d, e);
}

void Server::impl::failReply(Encoder& e, Stat code, int attrs) {
  e.U32(code);
  for (int i = 0; i < attrs; i++) e.Bool(false);
}

bool Server::impl::getattr(const Client& c, const resolved& r, Decoder&, Encoder& e) {
  auto a = r.fs->Stat(r.path);
  if (!a) {
    failReply(e, StatOf(a.error()), 0);
    return true;
  }
  e.U32(kOK);
  fattr(e, c, r.fsid, r.path, *a);
  return true;
}

bool Server::impl::setattr(const Client& c, const resolved& r, Decoder& d, Encoder& e) {
  SetAttrs sa;
  if (!sattr(d, sa)) return false;
  if (d.Bool()) {
    d.U32();
    d.U32();
  }
  if (!d.ok()) return false;
  bool changes = sa.Size || sa.Mtime || sa.Atime || sa.Mode || sa.UID || sa.GID;
  if (changes && r.fs->ReadOnly()) {
    failReply(e, kErrROFS, 2);
    return true;
  }
  if (auto ok = r.fs->SetAttr(r.path, sa); !ok) {
    e.U32(StatOf(ok.error()));
    wcc(e, c, r, r.path);
    return true;
  }
  e.U32(kOK);
  wcc(e, c, r, r.path);
  return true;
}

bool Server::impl::lookupChild(const Client& c, const resolved& r, Decoder& d, Encoder& e) {
  std::string_view name = d.Opaque(kMaxPath);
  if (!d.ok()) return false;
  if (Stat bad = badName(name); bad != kOK) {
    e.U32(bad);
    postAttr(e, c, r);
    return true;
  }
  std::string path = childPath(r.path, name);
  auto a = r.fs->Stat(path);
  if (!a) {
    e.U32(StatOf(a.error()));
    postAttr(e, c, r);
    return true;
  }
  e.U32(kOK);
  e.Opaque(handleOf(r.fs, path));
  e.Bool(true);
  fattr(e, c, r.fsid, path, *a);
  postAttr(e, c, r);
  return true;
}

bool Server::impl::access(const Client& c, const resolved& r, Decoder& d, Encoder& e) {
  uint32_t want = d.U32();
  if (!d.ok()) return false;
  auto a = r.fs->Stat(r.path);
  if (!a) {
    failReply(e, StatOf(a.error()), 1);
    return true;
  }
  uint32_t grant = 0;
  if (a->Perm & 0444) grant |= kAccessRead | (a->Dir ? kAccessLookup : 0);
  if (a->Perm & 0111) grant |= a->Dir ? kAccessLookup : kAccessExecute;
  if ((a->Perm & 0222) && !r.fs->ReadOnly()) {
    grant |= kAccessModify | kAccessExtend | (a->Dir ? kAccessDelete : 0);
  }
  e.U32(kOK);
  e.Bool(true);
  fattr(e, c, r.fsid, r.path, *a);
  e.U32(grant & want);
  return true;
}

// There are no links.
bool Server::impl::readlink(const Client& c, const resolved& r, Decoder&, Encoder& e) {
  e.U32(kErrInval);
  postAttr(e, c, r);
  return true;
}

bool Server::impl::read(const Client& c, const resolved& r, Decoder& d, Encoder& e) {
  uint64_t off = d.U64();
  uint32_t count = std::min(d.U32(), o.MaxIO);
  if (!d.ok()) return false;
  // The data is read straight into its place in the reply, after a head
  // of known size when the attributes come (the usual case).
  std::string& out = e.out();
  const size_t at = out.size();
  constexpr size_t kHead = 4 + 4 + kFattrSize + 4 + 4 + 4;
  out.resize_and_overwrite(at + kHead + count + 3, [](char*, size_t n) { return n; });
  bool eof = false;
  std::optional<Attr> after;
  auto n = r.fs->ReadWithAttr(r.path, out.data() + at + kHead, count, off, eof, after);
  if (!n) {
    out.resize(at);
    e.U32(StatOf(n.error()));
    postAttr(e, c, r);
    return true;
  }
  size_t got = std::min<size_t>(*n, count);
  std::string head;
  Encoder h(head);
  h.U32(kOK);
  if (after) {
    h.Bool(true);
    fattr(h, c, r.fsid, r.path, *after);
  } else {
    postAttr(h, c, r);
  }
  h.U32(static_cast<uint32_t>(got));
  h.Bool(eof);
  h.U32(static_cast<uint32_t>(got));
  if (head.size() != kHead) std::memmove(out.data() + at + head.size(), out.data() + at + kHead, got);
  std::memcpy(out.data() + at, head.data(), head.size());
  size_t end = at + head.size() + got;
  size_t pad = (4 - got % 4) % 4;
  std::memset(out.data() + end, 0, pad);
  out.resize(end + pad);
  return true;
}

bool Server::impl::write(const Client& c, const resolved& r, Decoder& d, Encoder& e) {
  uint64_t off = d.U64();
  uint32_t count = d.U32();
  uint32_t how = d.U32();
  std::string_view data = d.Opaque(o.MaxIO);
  if (!d.ok() || how > kFileSync || data.size() < count) return false;
  data = data.substr(0, count);
  if (r.fs->ReadOnly()) {
    failReply(e, kErrROFS, 2);
    return true;
  }
  // A write that would end past the largest file FSINFO announces is too
  // big, whatever the file system behind: an offset near 2^64 would
  // otherwise wrap around when its end is reckoned.
  if (off > kMaxFileSize || count > kMaxFileSize - off) {
    failReply(e, kErrFBig, 2);
    return true;
  }
  auto done = r.fs->Write(r.path, off, data, static_cast<Stable>(how));
  if (!done) {
    e.U32(StatOf(done.error()));
    wcc(e, c, r, r.path);
    return true;
  }
  e.U32(kOK);
  wcc(e, c, r, r.path);
  e.U32(count);
  e.U32(*done);
  e.U64(verifier);
  return true;
}

bool Server::impl::create(const Client& c, const resolved& r, Decoder& d, Encoder& e) {
  std::string name(d.Opaque(kMaxPath));
  SetAttrs sa;
  auto how = static_cast<CreateHow>(d.U32());
  if (how == kExclusive) {
    d.Fixed(8);
  } else if (how <= kGuarded) {
    sattr(d, sa);
  } else {
    d.fail();
  }
  if (!d.ok()) return false;
  makeChild(c, r, e, name, false, how, sa);
  return true;
}

bool Server::impl::mkdir(const Client& c, const resolved& r, Decoder& d, Encoder& e) {
  std::string name(d.Opaque(kMaxPath));
  SetAttrs sa;
  sattr(d, sa);
  if (!d.ok()) return false;
  makeChild(c, r, e, name, true, kUnchecked, sa);
  return true;
}

void Server::impl::makeChild(const Client& c, const resolved& r, Encoder& e, const std::string& name, bool dir,
                             CreateHow how, const SetAttrs& sa) {
  if (Stat bad = badName(name); bad != kOK) {
    e.U32(bad);
    wcc(e, c, r, r.path);
    return;
  }
  if (r.fs->ReadOnly()) return failReply(e, kErrROFS, 2);
  std::string path = childPath(r.path, name);
  if (auto made = dir ? r.fs->Mkdir(path) : r.fs->Create(path, how, sa); !made) {
    e.U32(StatOf(made.error()));
    wcc(e, c, r, r.path);
    return;
  }
  e.U32(kOK);
  e.Bool(true);
  e.Opaque(handleOf(r.fs, path));
  postAttr(e, c, r, path);
  wcc(e, c, r, r.path);
}

// SYMLINK and MKNOD: there are no links or device files. Their arguments
// are not read.
bool Server::impl::unsupportedMake(const Client&, const resolved&, Decoder&, Encoder& e) {
  e.U32(kErrNotSupp);
  noWcc(e);
  return true;
}

bool Server::impl::remove(const Client& c, const resolved& r, Decoder& d, Encoder& e) {
  return removeChild(c, r, d, e, false);
}

bool Server::impl::rmdir(const Client& c, const resolved& r, Decoder& d, Encoder& e) {
  return removeChild(c, r, d, e, true);
}

bool Server::impl::removeChild(const Client& c, const resolved& r, Decoder& d, Encoder& e, bool dir) {
  std::string name(d.Opaque(kMaxPath));
  if (!d.ok()) return false;
  if (Stat bad = badName(name); bad != kOK) {
    e.U32(bad);
    wcc(e, c, r, r.path);
    return true;
  }
  if (r.fs->ReadOnly()) {
    failReply(e, kErrROFS, 2);
    return true;
  }
  auto gone = r.fs->Remove(childPath(r.path, name), dir);
  e.U32(gone ? kOK : StatOf(gone.error()));
  wcc(e, c, r, r.path);
  return true;
}

bool Server::impl::rename(const Client& c, const resolved& r, Decoder& d, Encoder& e) {
  std::string from(d.Opaque(kMaxPath));
  std::string_view tofh = d.Opaque(64);
  std::string to(d.Opaque(kMaxPath));
  if (!d.ok()) return false;
  resolved rt;
  Stat tst = lookup(c, tofh, rt);
  if (tst == kOK && rt.fs != r.fs) tst = kErrXDev;
  if (tst == kOK) tst = badName(from);
  if (tst == kOK) tst = badName(to);
  if (tst == kOK && r.fs->ReadOnly()) tst = kErrROFS;
  std::string src = childPath(r.path, from);
  std::string dst = tst == kOK ? childPath(rt.path, to) : std::string();
  if (tst == kOK) {
    auto moved = r.fs->Rename(src, dst);
    if (moved) {
      renamed(r.fsid, src, dst);
    } else {
      tst = StatOf(moved.error());
    }
  }
  e.U32(tst);
  wcc(e, c, r, r.path);
  if (rt.fs) {
    wcc(e, c, rt, rt.path);
  } else {
    noWcc(e);
  }
  return true;
}

// There are no hard links.
bool Server::impl::link(const Client&, const resolved&, Decoder& d, Encoder& e) {
  d.Opaque(64);
  d.Opaque(kMaxPath);
  e.U32(kErrNotSupp);
  e.Bool(false);
  noWcc(e);
  return true;
}

bool Server::impl::readdirPlain(const Client& c, const resolved& r, Decoder& d, Encoder& e) {
  return readdir(c, r, d, e, false);
}

bool Server::impl::readdirPlus(const Client& c, const resolved& r, Decoder& d, Encoder& e) {
  return readdir(c, r, d, e, true);
}

bool Server::impl::fsstat(const Client& c, const resolved& r, Decoder&, Encoder& e) {
  auto f = r.fs->FSStat();
  if (!f) {
    e.U32(StatOf(f.error()));
    postAttr(e, c, r);
    return true;
  }
  e.U32(kOK);
  postAttr(e, c, r);
  e.U64(f->TotalBytes);
  e.U64(f->FreeBytes);
  e.U64(f->AvailBytes);
  e.U64(f->TotalFiles);
  e.U64(f->FreeFiles);
  e.U64(f->AvailFiles);
  e.U32(f->Invarsec);
  return true;
}

bool Server::impl::fsinfo(const Client& c, const resolved& r, Decoder&, Encoder& e) {
  e.U32(kOK);
  postAttr(e, c, r);
  e.U32(o.MaxIO);
  e.U32(o.MaxIO);
  e.U32(4096);
  e.U32(o.MaxIO);
  e.U32(o.MaxIO);
  e.U32(4096);
  e.U32(64 * 1024);
  e.U64(kMaxFileSize);
  e.U32(0);
  e.U32(1);
  // FSF3_HOMOGENEOUS | FSF3_CANSETTIME
  e.U32(0x0008 | 0x0010);
  return true;
}

bool Server::impl::pathconf(const Client& c, const resolved& r, Decoder&, Encoder& e) {
  e.U32(kOK);
  postAttr(e, c, r);
  e.U32(1);
  e.U32(static_cast<uint32_t>(kMaxName));
  e.Bool(true);
  e.Bool(true);
  e.Bool(false);
  e.Bool(true);
  return true;
}

bool Server::impl::commit(const Client& c, const resolved& r, Decoder& d, Encoder& e) {
  d.U64();
  d.U32();
  if (!d.ok()) return false;
  auto done = r.fs->Commit(r.path);
  e.U32(done ? kOK : StatOf(done.error()));
  wcc(e, c, r, r.path);
  if (done) e.U64(verifier);
  return true;
}

bool Server::impl::readdir(const Client& c, const resolved& r, Decoder& d, Encoder& e, bool plus) {
  uint64_t cookie = d.U64();
  std::string_view cv = d.Fixed(8);
  uint32_t dircount = d.U32();
  uint32_t maxcount = plus ? d.U32() : dircount;
  if (!d.ok()) return false;
  uint64_t verf = 0;
  std::memcpy(&verf, cv.data(), 8);
  std::vector<Entry> entries;
  if (cookie == 0 || !heldListing(verf, r.fsid, r.path, entries)) {
    auto list = r.fs->ReadDir(r.path);
    if (!list) {
      e.U32(StatOf(list.error()));
      postAttr(e, c, r);
      return true;
    }
    entries = std::move(*list);
    if (cookie == 0 || verf == 0) verf = randomU64() | 1;
  }
  if (cookie > entries.size()) {
    e.U32(kErrBadCookie);
    postAttr(e, c, r);
    return true;
  }
  size_t start = e.size();
  e.U32(kOK);
  postAttr(e, c, r);
  e.Fixed(std::string_view(reinterpret_cast<const char*>(&verf), 8));
  // What fits: maxcount bounds the whole reply, dircount (READDIRPLUS)
  // the names and cookies alone.
  size_t limit = std::max<size_t>(maxcount, 512);
  size_t used = e.size() - start + 8;
  size_t names = 0;
  size_t i = static_cast<size_t>(cookie);
  size_t sent = 0;
  for (; i < entries.size(); i++) {
    const Entry& en = entries[i];
    std::string path = childPath(r.path, en.Name);
    size_t nameLen = (en.Name.size() + 3) & ~size_t{3};
    size_t need = 4 + 8 + 4 + nameLen + 8;
    size_t nameNeed = 8 + 4 + nameLen + 8;
    if (plus) need += 4 + 84 + 4 + 4 + kMaxHandle;
    if (used + need > limit || (plus && names + nameNeed > std::max<size_t>(dircount, 512))) break;
    used += need;
    names += nameNeed;
    e.Bool(true);
    e.U64(fileid(r.fsid, path));
    e.Opaque(en.Name);
    e.U64(i + 1);
    if (plus) {
      e.Bool(true);
      fattr(e, c, r.fsid, path, en.A);
      e.Bool(true);
      e.Opaque(handleOf(r.fs, path));
    }
    sent++;
  }
  if (sent == 0 && i < entries.size()) {
    e.out().resize(start);
    e.U32(kErrTooSmall);
    postAttr(e, c, r);
    return true;
  }
  e.Bool(false);
  bool eof = i >= entries.size();
  e.Bool(eof);
  if (!eof && cookie == 0) keepListing(verf, r.fsid, r.path, std::move(entries));
  return true;
}

// ---- connections -----------------------------------------------------------------

namespace {

using steady = std::chrono::steady_clock;

// Waits until fd is ready for events or the deadline; false on a time-out.
// No deadline: waits as long as it takes.
bool waitFor(int fd, short events, std::optional<steady::time_point> deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    int ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - steady::now()).count();
      if (left < 0) return false;
      ms = static_cast<int>(std::min<int64_t>(left + 1, INT32_MAX));
    }
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

std::optional<steady::time_point> deadlineIn(base::Duration d) {
  if (d.count() <= 0) return std::nullopt;
  return steady::now() + d;
}

// One connection's socket, non-blocking: reads ahead into a buffer so a
// small call costs one read, and polls only when nothing has arrived.
class conn {
 public:
  explicit conn(int fd) : fd_(fd), buf_(new char[kBuf]) {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  }

  // Waits for the next request's first byte; false when the time is up
  // first.
  bool waitRequest(base::Duration idle) {
    return pos_ < len_ || waitFor(fd_, POLLIN, deadlineIn(idle));
  }

  // Reads exactly n bytes; false when the peer left, an error or the
  // deadline came first.
  bool readFull(char* out, size_t n, steady::time_point deadline) {
    size_t have = std::min(n, len_ - pos_);
    std::memcpy(out, buf_.get() + pos_, have);
    pos_ += have;
    out += have;
    n -= have;
    while (n > 0) {
      // A large rest goes straight to its place, a small one through the
      // buffer with whatever follows it.
      bool direct = n >= kBuf / 2;
      ssize_t got = ::read(fd_, direct ? out : buf_.get(), direct ? n : kBuf);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFor(fd_, POLLIN, deadline)) return false;
        continue;
      }
      if (got <= 0) return false;
      size_t k = static_cast<size_t>(got);
      if (!direct) {
        pos_ = 0;
        len_ = k;
        k = std::min(k, n);
        std::memcpy(out, buf_.get(), k);
        pos_ = k;
      }
      out += k;
      n -= k;
    }
    return true;
  }

  // Sends all of data; false when the peer left or made no room for
  // stall.
  bool writeAll(std::string_view data, base::Duration stall) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!waitFor(fd_, POLLOUT, deadlineIn(stall))) return false;
        continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  static constexpr size_t kBuf = 64 * 1024;
  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t len_ = 0;
};

}  // namespace

Server::Server(Handler& h, Options o) : p_(std::make_unique<impl>(h, o)) {}

Server::~Server() = default;

uint64_t Server::Verifier() const { return p_->verifier; }

size_t Server::Handles() const {
  std::lock_guard lock(p_->mu);
  return p_->handles.size();
}

void Server::Shutdown() {
  p_->down = true;
  std::lock_guard lock(p_->cmu);
  for (int fd : p_->conns) ::shutdown(fd, SHUT_RDWR);
}

bool HandleRecord(Server& s, const Client& c, std::string_view record, std::string& out) {
  return s.p_->call(c, record, out);
}

base::Status Server::Serve(int fd, const Client& c) {
  {
    std::lock_guard lock(p_->cmu);
    if (p_->down) {
      ::close(fd);
      return base::Ok();
    }
    p_->conns.insert(fd);
  }
  base::Status result = base::Ok();
  const size_t cap = p_->o.MaxIO + kRecordSlack;
  conn sock(fd);
  std::string record, out;
  for (;;) {
    if (p_->down) break;
    if (!sock.waitRequest(p_->o.IdleTimeout)) break;
    record.clear();
    bool last = false;
    int fragments = 0;
    bool broken = false;
    auto deadline = steady::now() + p_->o.RecordTimeout;
    while (!last) {
      char mark[4];
      if (!sock.readFull(mark, 4, deadline)) {
        broken = fragments > 0;
        if (!broken) last = true;
        record.clear();
        break;
      }
      uint32_t m = (uint32_t{static_cast<unsigned char>(mark[0])} << 24) |
                   (uint32_t{static_cast<unsigned char>(mark[1])} << 16) |
                   (uint32_t{static_cast<unsigned char>(mark[2])} << 8) | uint32_t{static_cast<unsigned char>(mark[3])};
      last = (m & 0x80000000u) != 0;
      size_t len = m & 0x7fffffffu;
      if (++fragments > kMaxFragments || record.size() + len > cap) {
        result = base::Fail(base::Errorf("nfs: a request over {} bytes", cap));
        broken = true;
        break;
      }
      size_t at = record.size();
      // Filled by the read at once: no need to clear it first.
      record.resize_and_overwrite(at + len, [](char*, size_t n) { return n; });
      if (!sock.readFull(record.data() + at, len, deadline)) {
        broken = true;
        break;
      }
    }
    if (broken) {
      if (result) result = base::Fail(base::Error("nfs: the connection broke off within a request"));
      break;
    }
    if (record.empty() && fragments == 0) break;  // the client left
    out.clear();
    if (!p_->call(c, record, out)) {
      result = base::Fail(base::Error("nfs: a record that is not an RPC call"));
      break;
    }
    if (!sock.writeAll(out, p_->o.RecordTimeout)) break;
  }
  {
    std::lock_guard lock(p_->cmu);
    p_->conns.erase(fd);
  }
  ::close(fd);
  return result;
}

}  // namespace tavmo::nfs
