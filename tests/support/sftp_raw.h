// Bare SFTP packets over a libssh session channel, for the tests that
// need exact requests (open flags, bytes in paths, extensions) or broken
// ones. Packets are built with the project's wire encoder; replies are
// read whole.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lib/sftp/wire.h"
#include "support/ssh_client.h"

namespace tavmo::testssh {

struct Reply {
  uint8_t Type = 0;
  uint32_t ID = 0;
  std::string Body;  // after the id
  // For STATUS replies.
  uint32_t Code() const { return sftp::Decoder(Body).U32(); }
  std::string Message() const {
    sftp::Decoder d(Body);
    d.U32();
    return std::string(d.String());
  }
  std::string Handle() const { return std::string(sftp::Decoder(Body).String()); }
};

class RawSFTP {
 public:
  // Signs in with a password and starts the subsystem; Ready() tells.
  RawSFTP(int port, const std::string& user, const std::string& password) : c_(port) {
    if (!c_.Connected() || !c_.Password(user, password)) return;
    ch_ = c_.Subsystem();
    if (!ch_) return;
    std::string init;
    sftp::Encoder e(init);
    e.Begin(sftp::kInit);
    e.U32(3);
    e.End();
    if (!SendBytes(init)) return;
    auto v = Recv();
    ready_ = v && v->Type == sftp::kVersion;
  }
  bool Ready() const { return ready_; }
  ssh_channel Channel() const { return ch_; }
  Client& Conn() { return c_; }

  bool SendBytes(const std::string& bytes) {
    return ch_ && ssh_channel_write(ch_, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
                      static_cast<int>(bytes.size());
  }
  // Sends a request with the next id; body adds the fields after the id.
  uint32_t Send(sftp::PacketType type, const std::function<void(sftp::Encoder&)>& body) {
    std::string out;
    sftp::Encoder e(out);
    e.Begin(type);
    uint32_t id = ++id_;
    e.U32(id);
    body(e);
    e.End();
    SendBytes(out);
    return id;
  }
  // The next reply; none when the channel ended or nothing came in time.
  std::optional<Reply> Recv(int timeout_ms = 30000) {
    std::string head = read(4, timeout_ms);
    if (head.size() < 4) return std::nullopt;
    uint32_t n = sftp::LoadU32(head.data());
    std::string body = read(n, timeout_ms);
    if (body.size() < n || n < 1) return std::nullopt;
    Reply r;
    r.Type = static_cast<uint8_t>(body[0]);
    if (n >= 5) {
      r.ID = sftp::LoadU32(body.data() + 1);
      r.Body = body.substr(5);
    } else {
      r.Body = body.substr(1);
    }
    return r;
  }
  std::optional<Reply> Call(sftp::PacketType type, const std::function<void(sftp::Encoder&)>& body) {
    Send(type, body);
    return Recv();
  }

  // Helpers for the common requests.
  std::optional<Reply> Open(const std::string& path, uint32_t flags) {
    return Call(sftp::kOpen, [&](sftp::Encoder& e) {
      e.String(path);
      e.U32(flags);
      e.U32(0);
    });
  }
  std::optional<Reply> Write(const std::string& handle, uint64_t off, const std::string& data) {
    return Call(sftp::kWrite, [&](sftp::Encoder& e) {
      e.String(handle);
      e.U64(off);
      e.String(data);
    });
  }
  std::optional<Reply> Read(const std::string& handle, uint64_t off, uint32_t len) {
    return Call(sftp::kRead, [&](sftp::Encoder& e) {
      e.String(handle);
      e.U64(off);
      e.U32(len);
    });
  }
  std::optional<Reply> Close(const std::string& handle) {
    return Call(sftp::kClose, [&](sftp::Encoder& e) { e.String(handle); });
  }
  std::optional<Reply> Path(sftp::PacketType type, const std::string& path) {
    return Call(type, [&](sftp::Encoder& e) { e.String(path); });
  }
  std::optional<Reply> TwoPaths(sftp::PacketType type, const std::string& a, const std::string& b) {
    return Call(type, [&](sftp::Encoder& e) {
      e.String(a);
      e.String(b);
    });
  }
  std::optional<Reply> Extended(const std::string& name, const std::function<void(sftp::Encoder&)>& body) {
    return Call(sftp::kExtended, [&](sftp::Encoder& e) {
      e.String(name);
      body(e);
    });
  }

 private:
  std::string read(size_t n, int timeout_ms) {
    std::string out;
    char buf[65536];
    while (out.size() < n) {
      int got = ssh_channel_read_timeout(ch_, buf, static_cast<uint32_t>(std::min(n - out.size(), sizeof buf)), 0,
                                         timeout_ms);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }

  Client c_;
  ssh_channel ch_ = nullptr;
  uint32_t id_ = 0;
  bool ready_ = false;
};

}  // namespace tavmo::testssh
