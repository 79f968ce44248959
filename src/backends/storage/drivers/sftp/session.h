// One SSH connection carrying one SFTP client, over libssh2 in blocking
// mode on a socket the caller dialled. The session's calls are serialised
// by its own mutex, one SFTP request (or one pipelined read or write) at a
// time, so any number of threads may share it; the socket's receive and
// send paths stamp the session's stall::Activity, and a cut socket fails
// every call still waiting on it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backends/storage/stall/stall.h"
#include "base/error.h"
#include "base/time.h"

namespace tavmo::storage::sftp {

// The facts of a libssh2 failure: its error code and, for an SFTP answer,
// the status the server gave (7 is a lost connection).
struct SSHFailure {
  int Code = 0;
  unsigned long Status = 0;
};
inline constexpr unsigned long kStatusNoSuchFile = 2;
inline constexpr unsigned long kStatusConnectionLost = 7;
inline constexpr unsigned long kStatusNoSuchPath = 10;

// Whether a libssh2 error code is a failure of the connection itself
// (socket, banner, timeout, closed channel); libssh2's generic -1 is not.
bool SocketFailure(int code);

// A failure that must never be retried (authentication or host key).
struct Refused {};

struct Attrs {
  std::string Name;
  int64_t Size = 0;
  mode_t Mode = 0;
  base::Time Mtime;
};

struct VFS {
  uint64_t FragmentSize = 0, BlockSize = 0, Blocks = 0, Free = 0, Available = 0, FSID = 0;
};

// How the server's host key is judged; exactly one applies, in this order.
struct HostKeyCheck {
  bool Insecure = false;
  std::string Pin;         // one key in authorized-keys or known-hosts form
  std::string KnownHosts;  // trust on first use in this file
};

struct Login {
  std::string Host;  // the name the host key is looked up under
  int Port = 22;
  std::string User, Password, KeyPEM;
  HostKeyCheck Check;
};

// The key of a pinned host_key line: the key type and its wire blob.
struct PublicKey {
  std::string Type, Blob;
};
base::Result<PublicKey> ParsePublicKey(std::string_view line);
// A known-hosts host pattern: bare on port 22, "[host]:port" otherwise.
std::string KnownHostsAddress(std::string_view host, int port);
// Prepares the known-hosts file (folder 0700, file 0600) before a dial.
base::Status PrepareKnownHosts(const std::string& path);

class File;

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Handshake, host-key check, authentication and the SFTP subsystem over
  // fd (taken over in every case). Failures carry SSHFailure, and Refused
  // when the host key or the credentials were turned away.
  static base::Result<std::shared_ptr<Session>> Open(int fd, const stall::ActivityPtr& act, const Login& login,
                                                     const std::string& remoteIP);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool Dead() const { return dead_.load(); }
  // The first call marks the session dead and cuts its socket.
  void close();
  const stall::ActivityPtr& Act() const { return act_; }

  // Entries of a folder as the server reports them (links not followed).
  base::Result<std::vector<Attrs>> ReadDir(const std::string& path);
  base::Result<Attrs> Stat(const std::string& path);   // follows links
  base::Result<Attrs> Lstat(const std::string& path);  // does not
  base::Result<VFS> StatVFS(const std::string& path);
  base::Result<std::unique_ptr<File>> OpenRead(const std::string& path);
  // Created when missing, truncated when present.
  base::Result<std::unique_ptr<File>> Create(const std::string& path);
  base::Status Mkdir(const std::string& path);
  // The folder and its missing parents; an existing folder is no failure.
  base::Status MkdirAll(const std::string& path);
  base::Status SetTimes(const std::string& path, base::Time t);
  base::Status Rename(const std::string& from, const std::string& to);
  base::Status Remove(const std::string& path);
  base::Status Rmdir(const std::string& path);

 private:
  friend class File;
  struct Impl;
  Session();
  std::unique_ptr<Impl> im_;
  stall::ActivityPtr act_;
  std::atomic<bool> dead_{false};
};

// An open remote file; it keeps its session alive.
class File {
 public:
  ~File();
  base::Result<size_t> Read(char* buf, size_t n);
  base::Status Write(std::string_view data);
  void Seek(uint64_t offset);
  base::Status Close();

 private:
  friend class Session;
  File(std::shared_ptr<Session> s, void* h, std::string path) : s_(std::move(s)), h_(h), path_(std::move(path)) {}
  std::shared_ptr<Session> s_;
  void* h_;
  std::string path_;
};

}  // namespace tavmo::storage::sftp
