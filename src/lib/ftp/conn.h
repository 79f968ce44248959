// The sockets of the FTP server's connections (not for other packages): a
// non-blocking descriptor, optionally under TLS, whose every read and
// write waits with a deadline; and the cut switch that lets another
// thread end a client's connections without touching descriptors that
// were closed and reused since.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

typedef struct ssl_st SSL;

namespace tavmo::ftp {

using steadyClock = std::chrono::steady_clock;
using deadline = steadyClock::time_point;

inline const base::Sentinel ErrTimeout{"ftp: timed out"};

// What ties the TLS sessions of one control connection together: a random
// mark written into the session tickets issued on it and on its data
// connections. A data connection resumes only a session whose ticket
// carries its own control connection's mark; any other ticket (another
// client's, an earlier connection's) gets a full handshake.
struct tlsBinding {
  unsigned char mark[16];
  bool made = false;  // false: no randomness, so no ticket resumes
  // A fresh random mark.
  static tlsBinding make();
};
// The SSL extra-data slot a connection's binding sits in (tls.cpp, whose
// ticket callbacks read it).
int tlsBindingIndex();

deadline after(std::chrono::nanoseconds d);

// Waits until fd is ready for events (POLLIN, POLLOUT) or the deadline.
base::Status waitFD(int fd, short events, deadline dl);

class sock {
 public:
  explicit sock(int fd);
  ~sock();
  sock(const sock&) = delete;
  sock& operator=(const sock&) = delete;

  int fd() const { return fd_; }
  bool tls() const { return ssl_ != nullptr; }
  SSL* ssl() const { return ssl_; }

  // Becomes the server side of a TLS connection, its sessions bound to
  // binding (which must outlive the connection).
  base::Status handshake(void* ssl_ctx, const tlsBinding& binding, deadline dl);
  // Whether the handshake resumed an earlier session.
  bool resumed() const;
  // Becomes the client side, checking the certificate against host when
  // the context verifies, resuming session when given.
  base::Status handshakeClient(void* ssl_ctx, const std::string& host, void* session, deadline dl);
  // Some bytes; 0 at the end of the stream.
  base::Result<size_t> read(char* buf, size_t n, deadline dl);
  base::Status write(std::string_view data, deadline dl);
  // Sends close_notify once (errors ignored).
  void closeTLS(deadline dl);
  // Bytes are waiting to be read (or the peer closed).
  bool readable() const;

 private:
  base::Status sslWait(int ret, deadline dl, const char* what);
  int fd_;
  SSL* ssl_ = nullptr;
  bool shut_ = false;
};

// The descriptors of one client that another thread may cut.
class cutSwitch {
 public:
  enum Slot { kControl = 0, kData = 1, kPassive = 2 };
  void set(Slot s, int fd);
  void clear(Slot s) { set(s, -1); }
  // Shuts every descriptor down; later ones are shut as they are set.
  void cut();
  bool isCut() const { return cut_.load(); }
  // The client is gone: cut does nothing from now on.
  void gone();

 private:
  std::mutex mu_;
  int fds_[3] = {-1, -1, -1};
  bool gone_ = false;
  std::atomic<bool> cut_{false};
};

}  // namespace tavmo::ftp
