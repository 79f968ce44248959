// An FTP server (RFC 959 with the extensions clients use today: explicit
// TLS by AUTH TLS, PBSZ and PROT (RFC 4217), EPSV (RFC 2428), SIZE, MDTM,
// REST STREAM and MLST/MLSD (RFC 3659), MFMT and AVBL), passive mode only.
// The caller supplies a Driver (settings, sign-in, the TLS configuration)
// and, per signed-in client, a FileSystem; the server does the protocol.
//
// Every connection runs on a thread of its own; a client's commands are
// handled in order and a transfer runs on the client's thread, which
// still answers ABOR. Every wait on a client has a deadline, a command
// line is at most 4 KiB, a passive port takes one connection, only from
// the control connection's address. Server methods are safe from any
// thread; a Client handle's Close may be called from any thread.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace tavmo::ftp {

class TLSConfig;

// The errors a FileSystem returns; the server answers 550 for them, 553
// for ErrFileNameNotAllowed, 552 for ErrNoSpace (a quota or disk that does
// not hold the file: permanent, so clients do not retry) and 421 for
// ErrUnavailable (a service the answer needs is down: try again later);
// a wrapping error's text is the reply.
inline const base::Sentinel ErrNotExist{"file does not exist"};
inline const base::Sentinel ErrPermission{"permission denied"};
inline const base::Sentinel ErrInvalid{"invalid argument"};
inline const base::Sentinel ErrFileNameNotAllowed{"filename not allowed"};
inline const base::Sentinel ErrNoSpace{"storage allocation exceeded"};
inline const base::Sentinel ErrUnavailable{"service not available"};

enum class TLSRequirement { Optional, Mandatory };

struct Settings {
  std::string ListenAddr;  // "host:port"
  std::string PublicHost;  // IPv4 address for PASV; empty: the control connection's own
  std::string Banner;
  int PassivePortMin = 0;
  int PassivePortMax = 0;
  int IdleTimeout = 900;  // seconds
  TLSRequirement TLS = TLSRequirement::Mandatory;
};

struct FileInfo {
  std::string Name;
  bool Dir = false;
  int64_t Size = 0;
  uint32_t Mode = 0;  // permission bits (0700, 0400, ...)
  base::Time ModTime;
};

// One open file of a transfer. Read returns 0 at the end.
class Transfer {
 public:
  virtual ~Transfer() = default;
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
  virtual base::Status Write(std::string_view data) = 0;
  // whence: 0 from the start, 1 from the position, 2 from the end.
  virtual base::Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // The data connection failed; the transfer must not be committed.
  virtual void TransferError(const base::Error& err) {}
  virtual base::Status Close() = 0;
};

// The files of one signed-in client; paths are absolute and clean.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual base::Result<std::vector<FileInfo>> ReadDir(const std::string& path) = 0;
  virtual base::Result<FileInfo> Stat(const std::string& path) = 0;
  virtual base::Status Mkdir(const std::string& path) = 0;
  virtual base::Status Remove(const std::string& path) = 0;
  virtual base::Status RemoveDir(const std::string& path) = 0;
  virtual base::Status Rename(const std::string& from, const std::string& to) = 0;
  virtual base::Status Chtimes(const std::string& path, base::Time mtime) = 0;
  virtual base::Result<int64_t> GetAvailableSpace(const std::string& path) = 0;
  // flags: O_RDONLY, or O_WRONLY with O_CREAT and O_TRUNC or O_APPEND;
  // offset: the REST offset (the server then seeks the transfer to it).
  virtual base::Result<std::unique_ptr<Transfer>> GetHandle(const std::string& path, int flags, int64_t offset) = 0;
};

// A connected client as the driver sees it.
class Client {
 public:
  virtual ~Client() = default;
  virtual uint32_t ID() const = 0;  // unique within the process
  virtual std::string RemoteAddr() const = 0;  // "host:port", "[v6]:port"
  virtual std::string ClientVersion() const = 0;  // from CLNT; often empty
  virtual bool HasTLSForControl() const = 0;
  virtual std::any Extra() const = 0;
  virtual void SetExtra(std::any v) = 0;
  virtual base::Status SetTLSRequirement(TLSRequirement r) = 0;
  // Ends the connection; from any thread.
  virtual void Close() = 0;
  // A function that ends the connection, harmless once the client is
  // gone (for closers that may run later, on another thread).
  virtual std::function<void()> Closer() = 0;
};

// A sign-in refusal whose text the client is told (an account locked
// after too many failed attempts, say); any other refusal is answered
// "Authentication failed", telling nothing about the account.
inline const base::Sentinel ErrToldRefusal{"ftp: sign-in refused with a reason"};

class Driver {
 public:
  virtual ~Driver() = default;
  virtual base::Result<Settings> GetSettings() = 0;
  // The greeting's text.
  virtual std::string ClientConnected(Client& c) = 0;
  virtual void ClientDisconnected(Client& c) = 0;
  // On USER, before the TLS requirement is applied to it.
  virtual base::Status PreAuthUser(Client& c, std::string_view user) = 0;
  // On USER over TLS: the name the client asked for in its handshake.
  virtual base::Status VerifyConnection(Client& c, std::string_view user, std::string_view server_name) = 0;
  // On PASS: the client's files, or an error that refuses it (530 with
  // "Authentication failed", or with the error's own text when it is
  // ErrToldRefusal; 421 and its text when it is ErrUnavailable).
  virtual base::Result<std::unique_ptr<FileSystem>> AuthUser(Client& c, std::string_view user,
                                                             std::string_view password) = 0;
  virtual std::shared_ptr<TLSConfig> GetTLSConfig() = 0;
};

struct Options {
  base::Logger Log = base::Logger(nullptr);      // none: nothing is logged
  size_t MaxConns = 0;                           // 0: below the descriptor limit
  base::Duration AcceptTimeout = base::seconds(30);  // for a passive connection
  base::Duration IOTimeout = base::seconds(60);       // progress of a transfer or a reply
};

class Server {
 public:
  static std::unique_ptr<Server> New(Driver& d, Options o = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Asks the driver for its settings and binds the address.
  base::Status Listen();
  // Accepts until Close; no error when Close ended it.
  base::Status Serve();
  // Stops accepting, cuts every client and waits for their threads.
  void Close();
  // The bound address, or "".
  std::string Addr() const;

  struct impl;

 private:
  explicit Server(std::shared_ptr<impl> p);
  std::shared_ptr<impl> p_;
};

}  // namespace tavmo::ftp
