// An SSH-2 server over libssh that serves subsystems only: it runs the
// handshake and sign-in of one connection on the calling thread, asks a
// Handler about passwords and keys, and feeds the bytes of every session
// channel that opened an accepted subsystem to that subsystem's Channel.
//
// Nothing else is served: shells, commands, terminals, environment,
// forwarding and global requests are refused. Every connection has
// deadlines: the handshake and sign-in as a whole, a write that makes no
// progress, and optionally idleness; Shutdown ends the connections at
// their next idle moment and cuts those still open after a grace time.
// A Server is shared by all connection threads; Serve runs one connection
// and returns when it ends. Keep libssh out of other headers: this one
// hides it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "lib/crypto/secret.h"

namespace tavmo::ssh {

struct Options {
  // The software part of the identification line "SSH-2.0-<Version>".
  std::string Version = "tavmo";
  // Private host keys in a form libssh reads (PEM of PKCS#8, PKCS#1 or
  // OpenSSH's own), offered in this order.
  std::vector<crypto::Secret> HostKeys;
  // Text shown before sign-in; empty sends none.
  std::string Banner;
  // Failed sign-in attempts (passwords and keys) before the connection
  // is closed.
  int MaxAuthTries = 6;
  base::Duration HandshakeTimeout = base::seconds(120);
  // A write that moves no byte for this long cuts the connection.
  base::Duration StallTimeout = base::seconds(60);
  // No request for this long ends the connection; 0: no limit.
  base::Duration IdleTimeout{};
  // After Shutdown, connections still open this long are cut.
  base::Duration CloseGrace = base::seconds(5);
};

// Whether text is a private key libssh can use; the error is libssh's.
base::Status ParsePrivateKey(std::string_view text);

// One served subsystem of a session channel.
class Channel {
 public:
  virtual ~Channel() = default;
  // The bytes that arrived and were not used yet, in order; answers the
  // number used (0: more are needed) and appends replies to out. An error
  // ends the channel with exit status 1.
  virtual base::Result<size_t> Feed(std::string_view in, std::string& out) = 0;
  // The input ended: cleanly (the client's EOF) or not (why). Answers the
  // exit status sent to the client.
  virtual int Finish(const base::Status& why) = 0;
};

// What the connection knows once it is established.
struct ConnInfo {
  std::string ClientVersion;  // the client's identification line
  // Cuts the connection from any thread (its channels end unclean);
  // harmless after the connection ended.
  std::function<void()> Cut;
};

// The sign-in and channel decisions of one connection, called on its
// thread.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Password(std::string_view login, std::string_view password) = 0;
  // key is the public key's wire form. verified false: the client only
  // asks whether the key would do, and nothing may be granted; true: it
  // proved it holds the private key.
  virtual bool PublicKey(std::string_view login, std::string_view key, bool verified) = 0;
  // A refused attempt; method is "password" or "publickey".
  virtual void AuthFailed(std::string_view login, std::string_view method) {}
  // Asked after Password or PublicKey said no: non-empty when nothing was
  // judged (a service the sign-in needs did not answer). The connection
  // is then closed with this reason in its disconnect message instead of
  // refusing the credentials, and the attempt is not counted.
  virtual std::string Unjudged() { return ""; }
  virtual void Established(const ConnInfo& info) = 0;
  // A subsystem request on a session channel: the channel, or null to
  // refuse it.
  virtual std::unique_ptr<Channel> Subsystem(std::string_view name) = 0;
};

class Server {
 public:
  static base::Result<std::shared_ptr<Server>> New(Options opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the accepted socket fd (which it takes and closes) until the
  // connection ends. An error means the handshake or sign-in failed (the
  // client never got in); success means it got in, however it ended.
  base::Status Serve(int fd, std::string_view remote, Handler& h);
  // Connections end at their next idle moment; those still open after
  // CloseGrace are cut. New ones are refused.
  void Shutdown();
  size_t Open() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavmo::ssh
