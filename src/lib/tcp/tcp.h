// Plain TCP listeners for the servers that speak their own protocol over
// sockets (SSH, FTP): binding a "host:port" text, accepting connections
// as descriptors, and waking a blocked Accept when the listener closes.
//
// A Listener is shared by the thread that accepts and the thread that
// closes it; Accept and Close may race safely. Accepted descriptors belong
// to the caller.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::tcp {

inline const base::Sentinel ErrClosed{"tcp: listener closed"};

struct Accepted {
  int FD = -1;
  std::string Remote;  // "host:port" ("[v6]:port" for IPv6)
  std::string Host;    // the remote host alone
};

class Listener {
 public:
  // addr: "host:port", ":port" (every address), "[v6]:port"; port 0 picks
  // a free one.
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view addr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound address ("127.0.0.1:40000", "[::]:2022").
  const std::string& Addr() const { return addr_; }
  int Port() const { return port_; }
  // The next connection; ErrClosed once Close was called.
  base::Result<Accepted> Accept();
  void Close();

 private:
  Listener(int fd, std::string addr, int port) : fd_(fd), addr_(std::move(addr)), port_(port) {}
  int fd_;
  std::string addr_;
  int port_;
  std::atomic<bool> closed_{false};
};

// Splits "host:port" ("[v6]:port"); the host may be empty.
base::Status SplitHostPort(std::string_view addr, std::string& host, std::string& port);
// The host part of an address, or the whole text when it has no port.
std::string HostOf(std::string_view addr);
// Connections the descriptor limit leaves room for, with a reserve for
// files, the catalogue and the other listeners.
size_t AutoConnectionCap();

}  // namespace tavmo::tcp
