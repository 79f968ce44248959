// The parts of the SFTP server its files share: the server record, the
// ban list, a signed-in session, the file system of one channel and its
// read and write handles. Not for other packages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "access/acl/acl.h"
#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/time.h"
#include "catalogue/model/files.h"
#include "content/filebody/filebody.h"
#include "content/writepath/writepath.h"
#include "lib/sftp/filesystem.h"
#include "protocols/protocolauth/protocolauth.h"
#include "files/callerfs/caller.h"
#include "protocols/protofs/conns.h"
#include "files/callerfs/files.h"
#include "protocols/sftpsrv/server.h"

namespace tavmo::sftpsrv {

// Reads of a file go to the storage in blocks of this size, at most this
// many held per handle.
inline constexpr int64_t kBlockSize = 4 * 1024 * 1024;
inline constexpr size_t kBlocksHeld = 4;
// How long a channel reuses a storage record it looked up by name.
inline constexpr base::Duration kStorageTTL = base::seconds(2);

// Hosts that failed too many handshakes lately. IPv6 hosts count by their
// /64 network.
class banList {
 public:
  static constexpr int kBanAfter = 8;
  static constexpr size_t kSweepAbove = 4096;
  static constexpr base::Duration kWindow = base::seconds(600);

  bool banned(const std::string& host);
  void fail(const std::string& host);
  void ok(const std::string& host);
  size_t size();

  std::function<base::Time()> now = base::Now;

 private:
  struct banEntry {
    int n = 0;
    base::Time until;
  };
  std::mutex mu_;
  std::unordered_map<std::string, banEntry> fails_;
};
// The key a host is counted under: an IPv6 address's /64 network, any
// other text as it is.
std::string banKey(std::string_view host);

// The server record every connection shares.
struct server {
  Config cfg;
  // What every connection's context derives from; cancelled at Close.
  base::Context root;
  base::CancelFunc stop;
  std::shared_ptr<ssh::Server> ssh;
  writepath::Syncer syncer;
  // The catalogue rows of stored uploads, written together with those of
  // the other connections' uploads stored meanwhile; an upload is answered
  // once its rows are committed.
  std::unique_ptr<writepath::WriteGroup> writes;
  base::Logger log = base::DefaultLogger();

  std::mutex mu;
  std::unique_ptr<tcp::Listener> ln;
  bool closed = false;

  protofs::ConnThreads conns{"sftp", base::DefaultLogger()};

  banList bans;
};

// A signed-in caller of one connection.
struct session {
  base::Context ctx;  // the connection's: ends with it or the server
  protocolauth::PrincipalPtr principal;
  std::string login;
  std::shared_ptr<protocolauth::LiveSession> live;
};

// The file system of one SFTP channel.
class fs final : public sftp::FileSystem {
 public:
  fs(std::shared_ptr<server> srv, std::shared_ptr<session> sess);

  base::Result<std::unique_ptr<sftp::Handle>> Open(const std::string& path, uint32_t flags,
                                                   const sftp::Attrs& attrs) override;
  base::Result<std::vector<sftp::FileInfo>> List(const std::string& path) override;
  base::Result<sftp::FileInfo> Stat(const std::string& path) override;
  base::Result<sftp::FileInfo> Lstat(const std::string& path) override { return Stat(path); }
  base::Status Setstat(const std::string& path, const sftp::Attrs& attrs) override;
  base::Status Mkdir(const std::string& path) override;
  base::Status Rmdir(const std::string& path) override;
  base::Status Remove(const std::string& path) override;
  base::Status Rename(const std::string& from, const std::string& to, bool replace) override;
  base::Result<std::string> RealPath(std::string_view path) override;
  base::Result<sftp::VFSStat> StatVFS(const std::string& path) override;
  base::Result<std::string> Readlink(const std::string& path) override;
  base::Status Symlink(const std::string& target, const std::string& link) override;
  base::Status Link(const std::string& from, const std::string& to) override;

  // Reads in blocks and writes spooled until the handle closes.
  base::Result<std::unique_ptr<sftp::Handle>> fileRead(const std::string& path);
  base::Result<std::unique_ptr<sftp::Handle>> fileWrite(const std::string& path, uint32_t flags);

  const std::shared_ptr<server>& srv() const { return srv_; }
  const base::Context& ctx() const { return caller_.ctx(); }

 private:
  std::shared_ptr<server> srv_;
  std::shared_ptr<session> sess_;
  callerfs::Caller caller_;
  callerfs::Files files_;
};

// The client's answer for an error of the file layer, a storage or a
// driver.
base::Error mapStorageErr(const base::Error& err);
// "application/octet-stream" unless the extension of the last segment
// names a type.
std::string mimeOf(std::string_view path);

base::Error invalidArgument();

// Host keys (hostkeys.cpp): loads the keys of dir, making missing ones.
base::Result<std::vector<crypto::Secret>> hostKeys(const std::string& dir, base::Logger& log);

}  // namespace tavmo::sftpsrv
