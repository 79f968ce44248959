// The client that stalls mid-upload: it announces a 10 MiB multipart
// upload, sends its headers and the first kilobyte of the body, then
// nothing more, holding the connection open.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tavmo::testproc {

// A connection to the loopback port that sent that much of an upload with
// the given header lines (a session cookie, each ending in CRLF); -1 when it
// could not connect or send. From the loopback address from (host order,
// such as 127.0.1.7) when given, else from the system's choice.
inline int StalledUpload(int port, const std::string& headers, uint32_t from = 0) {
  // Not inherited by a child (a load generator sized for few descriptors).
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (from != 0) {
    sockaddr_in src{};
    src.sin_family = AF_INET;
    src.sin_addr.s_addr = htonl(from);
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const std::string all = "POST /api/files/manager?q=upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers +
                          "Content-Type: multipart/form-data; boundary=stall\r\nContent-Length: 10485760\r\n\r\n"
                          "--stall\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"s.bin\"\r\n\r\n" +
                          std::string(1024, 's');
  if (::send(fd, all.data(), all.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(all.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server has answered or closed fd (readable: an answer or the
// end).
inline bool Settled(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

}  // namespace tavmo::testproc
