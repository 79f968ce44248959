// The parts of the NFS server its files share: the server record, the
// spools of files being written, the file system of one mount. Not for
// other packages.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "access/acl/acl.h"
#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/files.h"
#include "edge/clientip/clientip.h"
#include "lib/nfs/nfs.h"
#include "protocols/nfssrv/server.h"
#include "files/callerfs/caller.h"
#include "protocols/protofs/conns.h"
#include "files/callerfs/files.h"
#include "protocols/protocolauth/protocolauth.h"

namespace tavmo::tcp {
class Listener;
}

namespace tavmo::nfssrv {

using steady = std::chrono::steady_clock;

class fs;

// The content of one file being written: a spool whose name is gone, the
// bytes written so far, and whether the storage has them yet.
struct spool {
  std::mutex mu;
  model::Storage storage;
  std::string rel;
  storage::DriverPtr drv;
  base::Context ctx;  // the last writer's
  std::unique_ptr<base::File> file;
  int64_t size = 0;
  // The growth checks over the file as it was when the spool was made.
  callerfs::Growth growth{0, 0};
  // The file the spool replaces was kept as a version (or there was none).
  bool versioned = true;
  bool dirty = false;
  // Made by CREATE: its writer needs "files.create" only.
  bool created = false;
  bool gone = false;  // dropped from the table; a new one takes its place
  base::Time mtime;
  steady::time_point used;
  std::optional<base::Error> failed;  // the last store that failed
};
using spoolPtr = std::shared_ptr<spool>;

struct server {
  Config cfg;
  // What the mounts' storage calls run under (a mount serves every
  // connection of its export, so it lives as long as the server);
  // cancelled at Close.
  base::Context root;
  base::CancelFunc stop;
  // The key stable file handles are signed with ("" without one).
  std::string handleKey;
  writepath::Syncer syncer;
  // The catalogue rows of stored files, many COMMITs' in one commit.
  std::unique_ptr<writepath::WriteGroup> writes;
  base::Time started;
  base::Logger log = base::DefaultLogger();

  std::mutex mu;
  std::unique_ptr<tcp::Listener> ln;
  bool closed = false;
  std::shared_ptr<nfs::Handler> handler;
  std::unique_ptr<nfs::Server> rpc;

  protofs::ConnThreads conns{"nfs", base::DefaultLogger()};

  // Spools by storage id and path.
  std::mutex smu;
  std::map<std::pair<int64_t, std::string>, spoolPtr> spools;
  std::condition_variable scv;
  bool stopping = false;
  std::thread flusher;

  // Stores a dirty spool (held under its mu) and records it; the spool
  // stays for later reads.
  base::Status store(spool& s);
  // The spool of a path, if one is open.
  spoolPtr findSpool(int64_t storage, const std::string& rel);
  // Forgets a path's spool (its unsaved bytes with it).
  void dropSpool(int64_t storage, const std::string& rel);
  // Stores every spool idle long enough and closes those unused longer.
  void flushIdle();
  // At shutdown: forgets every spool. What no COMMIT asked for is not
  // stored (the next start's write verifier makes the clients send it
  // again), so a cut upload leaves the file as it was.
  void dropAll();
  void runFlusher();
};

// The file system of one mount.
class fs final : public nfs::FileSystem {
 public:
  fs(std::shared_ptr<server> srv, protocolauth::PrincipalPtr p, model::NFSExport e, std::string sub,
     std::vector<clientip::Prefix> nets);

  base::Status Admit(const nfs::Client& c) override;
  base::Result<nfs::Attr> Stat(const std::string& path) override;
  base::Result<std::vector<nfs::Entry>> ReadDir(const std::string& path) override;
  base::Result<size_t> Read(const std::string& path, char* buf, size_t n, uint64_t off, bool& eof) override {
    std::optional<nfs::Attr> after;
    return ReadWithAttr(path, buf, n, off, eof, after);
  }
  base::Result<size_t> ReadWithAttr(const std::string& path, char* buf, size_t n, uint64_t off, bool& eof,
                                    std::optional<nfs::Attr>& after) override;
  base::Result<nfs::Stable> Write(const std::string& path, uint64_t off, std::string_view data,
                                  nfs::Stable how) override;
  base::Status Commit(const std::string& path) override;
  base::Status Create(const std::string& path, nfs::CreateHow how, const nfs::SetAttrs& attrs) override;
  base::Status Mkdir(const std::string& path) override;
  base::Status Remove(const std::string& path, bool dir) override;
  base::Status Rename(const std::string& from, const std::string& to) override;
  base::Status SetAttr(const std::string& path, const nfs::SetAttrs& attrs) override;
  base::Result<nfs::FSFigures> FSStat() override;
  bool ReadOnly() const override { return readOnly_; }
  uint64_t ID() const override;
  bool Stale() const override { return revoked(); }

  // What names path across restarts: the storage (0 at the virtual root)
  // and the catalogue row (0 for the storage's root); none for a path
  // with no row yet.
  std::optional<std::pair<int64_t, int64_t>> stableRef(const std::string& path);
  // The mount path of the row node_id of storage_id (0: its root), when
  // it lies in the mount.
  std::optional<std::string> pathOfRow(int64_t storage_id, int64_t node_id);
  const model::NFSExport& exported() const { return export_; }

  void attach(std::shared_ptr<protocolauth::LiveSession> live) { live_ = std::move(live); }
  const std::shared_ptr<protocolauth::LiveSession>& live() const { return live_; }
  bool revoked() const;
  const base::Context& ctx() const { return ctx_; }

  // A resolved path: no storage is the virtual root.
  struct target {
    std::optional<model::Storage> storage;
    std::optional<acl::Set> set;
    std::string rel;
    bool mount = false;  // the mount's root
    bool root() const { return !storage; }
    const acl::Set* acl() const { return set ? &*set : nullptr; }
  };
  base::Result<target> resolve(const std::string& path);

 private:
  std::pair<std::string, std::string> split(const std::string& path) const;
  bool canTraverse(const acl::Set* set, std::string_view rel) const { return caller_.CanTraverse(set, rel); }
  bool canRead(const acl::Set* set, std::string_view rel) const { return caller_.CanRead(set, rel); }
  bool canDo(const model::Storage& st, const acl::Set* set, std::string_view rel, std::string_view perm) const {
    return caller_.CanDo(st, set, rel, perm);
  }
  std::string writeNeed(const model::Storage& st, std::string_view rel) { return caller_.WriteNeed(st, rel); }
  base::Result<storage::DriverPtr> driverFor(const model::Storage& st);
  std::vector<std::pair<model::Storage, acl::Set>> visibleStorages();
  nfs::Attr storageAttr(const model::Storage& st, const acl::Set* set) const;
  uint32_t perm(const model::Storage& st, const acl::Set* set, std::string_view rel, bool dir) const;
  // The spool of a file opened for writing: the open one, or a new one
  // holding the stored content (keep: at most this many bytes of it).
  base::Result<spoolPtr> writable(const target& t, std::optional<int64_t> keep);
  base::Status grow(spool& s, int64_t end);

  std::shared_ptr<server> srv_;
  model::NFSExport export_;
  bool readOnly_;
  callerfs::Caller caller_;
  const base::Context& ctx_ = caller_.ctx();
  callerfs::Files files_;
  std::string rootStorage_;
  std::string rootPrefix_;
  std::vector<clientip::Prefix> nets_;
  std::shared_ptr<protocolauth::LiveSession> live_;
};

// The NFS status for an error of the file layer, a storage, the quota or
// the naming rules.
base::Error mapErr(const base::Error& err);
base::Error permissionDenied();
base::Error notFound();
// The leaf-name check of the path's last segment.
base::Status refuseName(std::string_view rel);
std::string mimeOf(std::string_view path);
// Stable file handles (handles.cpp): the key in file (made when missing),
// a handle of an export's row signed with key, and what a handle names
// once its signature holds.
base::Result<std::string> handleKey(const std::string& file);
std::string signedHandle(const std::string& key, int64_t export_id, int64_t storage_id, int64_t node_id);
struct handleRef {
  int64_t exportID = 0;
  int64_t storageID = 0;
  int64_t nodeID = 0;
};
std::optional<handleRef> openHandle(const std::string& key, std::string_view handle);

// A new file in dir, open for reading and writing, whose name is gone.
base::Result<std::unique_ptr<base::File>> unnamedSpool(const std::string& dir);

}  // namespace tavmo::nfssrv
