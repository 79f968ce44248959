// An NFS version 3 server (RFC 1813) with its MOUNT protocol, over ONC RPC
// (RFC 5531) on TCP: record marking with a fragment cap, AUTH_NULL and
// AUTH_SYS credentials, MOUNT3 (NULL, MNT, DUMP, UMNT, UMNTALL, EXPORT)
// and every NFS3 procedure, on one port.
//
// The caller gives a Handler, which turns a mount request into a
// FileSystem, and the file systems, which work on paths relative to the
// mount's root ("" is the root, segments joined with "/"). The server
// keeps the opaque file handles itself: random 128-bit values, each
// naming a file system and a path, at most HandleLimit of them (the least
// recently used is forgotten first; a forgotten handle is stale), unless
// the Handler makes handles that last (StableHandle, Restore), and the
// folder listings that continue over several READDIR replies, at most
// VerifierLimit of them.
//
// Serve runs one connection, its requests one after another; several
// connections may be served at once from different threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tavmo::nfs {

inline constexpr uint32_t kProgNFS = 100003;
inline constexpr uint32_t kProgMount = 100005;

// NFS3 status codes.
enum Stat : uint32_t {
  kOK = 0,
  kErrPerm = 1,
  kErrNoEnt = 2,
  kErrIO = 5,
  kErrAccess = 13,
  kErrExist = 17,
  kErrXDev = 18,
  kErrNotDir = 20,
  kErrIsDir = 21,
  kErrInval = 22,
  kErrFBig = 27,
  kErrNoSpc = 28,
  kErrROFS = 30,
  kErrNameTooLong = 63,
  kErrNotEmpty = 66,
  kErrDQuot = 69,
  kErrStale = 70,
  kErrBadHandle = 10001,
  kErrBadCookie = 10003,
  kErrNotSupp = 10004,
  kErrTooSmall = 10005,
  kErrServerFault = 10006,
  kErrJukebox = 10008,  // not now: the client tries again later
};

// MOUNT3 status codes used.
inline constexpr uint32_t kMntOK = 0;
inline constexpr uint32_t kMntErrAccess = 13;
inline constexpr uint32_t kMntErrServerFault = 10006;
// A mount refused because the server could not judge it now (a service it
// needs did not answer): MNT3ERR_SERVERFAULT instead of MNT3ERR_ACCES.
inline const base::Sentinel ErrMountUnjudged{"nfs: the mount cannot be judged now"};

// The status an error carries to the client.
struct StatPayload {
  Stat Code = kErrIO;
};
base::Error StatError(Stat code, std::string_view text = {});
// The code for err: its payload's, else kErrIO.
Stat StatOf(const base::Error& err);

// Who sent a request: the TCP peer and the AUTH_SYS identity, if any.
struct Client {
  std::string Remote;  // "host:port"
  std::string Host;    // the peer's IP address as text
  bool Sys = false;
  uint32_t UID = 0;
  uint32_t GID = 0;
};

struct Attr {
  bool Dir = false;
  uint32_t Perm = 0;  // permission bits
  uint64_t Size = 0;
  base::Time Mtime;
};

struct Entry {
  std::string Name;
  Attr A;
};

// How far a WRITE is made durable.
enum Stable : uint32_t { kUnstable = 0, kDataSync = 1, kFileSync = 2 };

struct SetAttrs {
  std::optional<uint32_t> Mode;
  std::optional<uint32_t> UID;
  std::optional<uint32_t> GID;
  std::optional<uint64_t> Size;
  std::optional<base::Time> Atime;
  std::optional<base::Time> Mtime;
};

struct FSFigures {
  uint64_t TotalBytes = 0;
  uint64_t FreeBytes = 0;
  uint64_t AvailBytes = 0;
  uint64_t TotalFiles = 0;
  uint64_t FreeFiles = 0;
  uint64_t AvailFiles = 0;
  uint32_t Invarsec = 0;
};

// How CREATE treats a name already taken.
enum CreateHow : uint32_t { kUnchecked = 0, kGuarded = 1, kExclusive = 2 };

// The files of one mount. Every operation may be called from several
// connections at once. Errors become NFS status codes through StatOf.
class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Checked before every request on one of the mount's handles; an error
  // refuses the request.
  virtual base::Status Admit(const Client& c) = 0;
  // Names given to the file system are never empty, ".", "..", longer
  // than 255 bytes, nor hold "/" or NUL: the server refuses those itself.
  virtual base::Result<Attr> Stat(const std::string& path) = 0;
  virtual base::Result<std::vector<Entry>> ReadDir(const std::string& path) = 0;
  // Up to n bytes at off; eof when the data ends within them.
  virtual base::Result<size_t> Read(const std::string& path, char* buf, size_t n, uint64_t off, bool& eof) = 0;
  // Read, with the file's attributes after it when the read learnt them
  // on its way (else after stays empty and the server asks Stat).
  virtual base::Result<size_t> ReadWithAttr(const std::string& path, char* buf, size_t n, uint64_t off, bool& eof,
                                            std::optional<Attr>& after) {
    return Read(path, buf, n, off, eof);
  }
  // Stores data at off; answers how durable it is now (at least how).
  virtual base::Result<Stable> Write(const std::string& path, uint64_t off, std::string_view data, Stable how) = 0;
  // Makes every earlier write of path durable.
  virtual base::Status Commit(const std::string& path) = 0;
  // A new empty file; an existing one is kept (kUnchecked, the size of
  // attrs then applied) or refused with kErrExist.
  virtual base::Status Create(const std::string& path, CreateHow how, const SetAttrs& attrs) = 0;
  virtual base::Status Mkdir(const std::string& path) = 0;
  virtual base::Status Remove(const std::string& path, bool dir) = 0;
  virtual base::Status Rename(const std::string& from, const std::string& to) = 0;
  virtual base::Status SetAttr(const std::string& path, const SetAttrs& attrs) = 0;
  virtual base::Result<FSFigures> FSStat() = 0;
  virtual bool ReadOnly() const = 0;
  // A number naming this file system across restarts (the files' ids are
  // made from it); 0: one of this server's life.
  virtual uint64_t ID() const { return 0; }
  // The mount no longer serves (its credential was revoked): its handles
  // are given to the Handler's Restore again.
  virtual bool Stale() const { return false; }
};

// Restore's answer for bytes that are no handle this server makes
// (NFS3ERR_BADHANDLE); any other error answers the handle as stale.
inline const base::Sentinel ErrNotAHandle{"nfs: not a handle of this server"};

// A file system and a path in it.
struct Located {
  std::shared_ptr<FileSystem> FS;
  std::string Path;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // The file system for a MNT of path, or an error (MNT3ERR_ACCES;
  // MNT3ERR_SERVERFAULT for ErrMountUnjudged).
  virtual base::Result<std::shared_ptr<FileSystem>> Mount(const Client& c, std::string_view path) = 0;
  // A handle for fs's path that names it across restarts (at most 64
  // bytes, never 16), or "" when the handler has none: the server then
  // makes a random one of its life.
  virtual std::string StableHandle(const std::shared_ptr<FileSystem>& fs, const std::string& path) { return ""; }
  // What a handle made by StableHandle (in this life or an earlier one)
  // names, for client c: ErrNotAHandle for bytes it never made, another
  // error for a handle whose file or export no longer serves (stale).
  virtual base::Result<Located> Restore(const Client& c, std::string_view handle) {
    return base::Fail(base::Error(ErrNotAHandle));
  }
};

struct Options {
  size_t HandleLimit = 65536;
  size_t VerifierLimit = 65536;
  // The most bytes of one READ or WRITE (FSINFO's rtmax and wtmax).
  uint32_t MaxIO = 1 << 20;
  // A connection without a request this long is closed; 0: never.
  base::Duration IdleTimeout{};
  // A request's record must arrive within this once begun.
  base::Duration RecordTimeout = base::seconds(60);
};

class Server {
 public:
  Server(Handler& h, Options o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the connection fd (owned, closed at the end) until the client
  // leaves, breaks the protocol or Shutdown is called.
  base::Status Serve(int fd, const Client& c);
  // Ends every Serve at its next request; new connections end at once.
  void Shutdown();

  // The write verifier of this server's life.
  uint64_t Verifier() const;
  size_t Handles() const;

  struct impl;

 private:
  friend bool HandleRecord(Server& s, const Client& c, std::string_view record, std::string& out);
  std::unique_ptr<impl> p_;
};

// The largest record (all fragments) a request may have, and the most
// fragments: a WRITE of MaxIO bytes with its arguments fits.
inline constexpr size_t kRecordSlack = 64 * 1024;
inline constexpr int kMaxFragments = 64;

// The procedures of one decoded request record, for tests and fuzzing:
// runs the record through the server as connection c would and appends the
// reply record (with its record mark) to out. false: the connection must
// end (the record was not an RPC call).
bool HandleRecord(Server& s, const Client& c, std::string_view record, std::string& out);

}  // namespace tavmo::nfs
