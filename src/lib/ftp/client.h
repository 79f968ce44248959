// An FTP client for remote storages: one control connection, explicit TLS
// (AUTH TLS, then every data connection under TLS resuming the control
// connection's session), passive transfers only (EPSV, or PASV; the data
// connection always goes to the control connection's peer, whatever
// address a passive reply names), MLSD/MLST when the server offers them and
// LIST otherwise. Every read must deliver within the read limit and every
// write drain within the write limit, so a silent server is cut instead of
// hanging the caller.
//
// A Client is used by one thread at a time; CutRaw may be called from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace tavmo::ftp::client {

// A reply that was not the one expected.
struct ReplyError {
  int Code = 0;
};

// A network operation ("lookup", "dial", "read", "write", "tls") that failed.
struct NetFailure {
  std::string Op;
  bool Timeout = false;
  bool NotFound = false;  // lookup: the name does not resolve
  bool Closed = false;    // the peer closed the connection
  bool TLSRefused = false;
};

struct ClientOptions {
  std::string Host;
  int Port = 21;
  bool TLS = false;
  bool SkipVerify = false;
  bool EPSV = true;
  base::Duration DialTimeout = std::chrono::seconds(15);
  base::Duration ReadLimit = std::chrono::seconds(15);
  base::Duration WriteLimit = std::chrono::seconds(60);
  // Asked of every address before it is dialled; a failure refuses it.
  std::function<base::Status(const std::string& ip)> CheckAddress;
};

struct Entry {
  std::string Name;
  enum Type { File, Folder, Link } Kind = File;
  int64_t Size = 0;
  base::Time Mtime;
};

class Client;

// An open download: read it to its end (0), then Close, which reads the
// server's final answer.
class Transfer final : public base::ReadCloser {
 public:
  ~Transfer() override;
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Status Close() override;

 private:
  friend class Client;
  struct impl;
  explicit Transfer(std::unique_ptr<impl> i);
  std::unique_ptr<impl> impl_;
};

class Client {
 public:
  ~Client();
  // Connects (under ctx, with the dial timeout), reads the greeting and,
  // with TLS, upgrades the control connection.
  static base::Result<std::unique_ptr<Client>> Dial(const base::Context& ctx, ClientOptions opt);

  base::Status Login(std::string_view user, std::string_view password);
  // QUIT, then the connection is closed (errors ignored).
  void Quit();
  // Sends one command and reads its reply; a reply whose code is not
  // expect fails with a ReplyError payload.
  base::Status Command(std::string_view line, int expect);

  base::Result<std::vector<Entry>> List(std::string_view path);
  // MLST of one path; ErrUnsupported when the server has no MLST.
  base::Result<Entry> Lookup(std::string_view path);
  // RETR from offset (REST first when above 0).
  base::Result<std::unique_ptr<Transfer>> Retrieve(std::string_view path, int64_t offset);
  // STOR from r; after the body's end the next control read may take
  // after_body longer (given the count of bytes sent).
  base::Status Store(std::string_view path, base::Reader& r,
                     const std::function<base::Duration(int64_t)>& after_body = nullptr);
  base::Status Rename(std::string_view from, std::string_view to);

  // Shuts the control connection down (from any thread): the operation in
  // progress fails at once.
  void CutRaw();
  // Whether the connection is known to be broken.
  bool Broken() const;

  struct impl;

 private:
  explicit Client(std::unique_ptr<impl> i);
  std::unique_ptr<impl> impl_;
};

inline const base::Sentinel ErrUnsupported{"ftp: not supported by the server"};

// Parsers, exposed for tests.
// One MLSD/MLST fact line ("type=file;size=3;modify=20260101120000; name").
bool ParseFacts(std::string_view line, Entry& e);
// One LIST line in the Unix ls form; now decides the year of recent dates.
bool ParseListLine(std::string_view line, base::Time now, Entry& e);
// The port of a 229 (EPSV) or 227 (PASV) reply text, or -1.
int PassivePort(std::string_view reply, bool extended);

}  // namespace tavmo::ftp::client
