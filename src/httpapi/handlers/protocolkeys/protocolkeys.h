// The protocol credentials every signed-in person manages: S3 access keys,
// SSH public keys (SFTP) and NFS exports, each listed with the connection
// facts a client needs, created, switched off and on, and deleted.
// Switching a credential off or deleting it ends the live protocol
// sessions that signed in with it.
//
// The three records are built once by the handler wiring and only read
// afterwards; their operations run on many request threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "catalogue/db/store_fwd.h"
#include "edge/config/config.h"
#include "lib/http/handler.h"
#include "protocols/protocolauth/protocolauth.h"
#include "httpapi/routes/handler_set.h"

namespace tavmo::handlers::protocolkeys {

// What an FTPS client needs to connect, as the SSH key list shows it.
struct FTPSFacts {
  bool Enabled = false;
  std::string Host;
  int64_t Port = 2121;
  int64_t PasvMin = 30000;
  int64_t PasvMax = 30100;
  bool SelfSigned = true;
  bool AllowPlain = false;
};
void to_json(nlohmann::ordered_json& j, const FTPSFacts& f);
FTPSFacts FTPSFactsFor(const config::Config& cfg);

// The host of the public URL; the port of a listen address, or fallback.
std::string PublicHost(std::string_view public_url);
int64_t ListenPort(std::string_view addr, int64_t fallback);

// The host or address an answer names: while follow is on (no public
// address is configured) the host the request was sent to, when it has a
// usable one; else the fixed one.
struct AnswerAddress {
  std::string Fixed;
  bool Follow = false;
  // The public address's path (a base path), put after a followed origin.
  std::string BasePath;

  std::string HostFor(const http::Request& r) const;
  // "scheme://host[:port]" and the base path of the request, or Fixed.
  std::string BaseFor(const http::Request& r) const;
};

class S3Keys {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<protocolauth::Resolver> Auth;
  std::string Endpoint;
  // The S3 domain, or empty for "/s3" under the address.
  std::string Domain;
  // The address under which Endpoint lives, followed per request.
  AnswerAddress Address;
  bool Enabled = false;
  bool PathStyle = false;

  std::string EndpointFor(const http::Request& r) const;

  void List(http::ResponseWriter& w, http::Request& r) const;
  void Create(http::ResponseWriter& w, http::Request& r) const;
  void SetState(http::ResponseWriter& w, http::Request& r) const;
  void Delete(http::ResponseWriter& w, http::Request& r) const;
};
// The endpoint is the S3 domain's or "/s3" under the public URL.
std::shared_ptr<S3Keys> NewS3Keys(std::shared_ptr<db::Store> store, std::shared_ptr<protocolauth::Resolver> auth,
                                  bool enabled, std::string_view domain, std::string_view public_url);

class SSHKeys {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<protocolauth::Resolver> Auth;
  bool Enabled = false;
  AnswerAddress Host;
  int64_t Port = 2022;
  FTPSFacts FTPS;
  // The FTPS host follows the request unless it is configured.
  bool FTPSHostConfigured = false;
  // Whether WebDAV (/dav) is served, told beside the other doors.
  bool WebDAV = true;

  void List(http::ResponseWriter& w, http::Request& r) const;
  void Create(http::ResponseWriter& w, http::Request& r) const;
  void SetState(http::ResponseWriter& w, http::Request& r) const;
  void Delete(http::ResponseWriter& w, http::Request& r) const;
};

class NFSExports {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<protocolauth::Resolver> Auth;
  bool Enabled = false;
  AnswerAddress Host;
  int64_t Port = 2049;

  void List(http::ResponseWriter& w, http::Request& r) const;
  void Create(http::ResponseWriter& w, http::Request& r) const;
  void SetState(http::ResponseWriter& w, http::Request& r) const;
  void Delete(http::ResponseWriter& w, http::Request& r) const;
};

struct ProtocolKeys {
  std::shared_ptr<S3Keys> S3;
  std::shared_ptr<SSHKeys> SSH;
  std::shared_ptr<NFSExports> NFS;
};
// The three records over the configuration.
ProtocolKeys NewProtocolKeys(const config::Config& cfg, std::shared_ptr<db::Store> store,
                             std::shared_ptr<protocolauth::Resolver> auth);
// Registers "S3Keys.*", "SSHKeys.*" and "NFSExports.*".
void RegisterProtocolKeys(routes::HandlerSet& set, const ProtocolKeys& keys);

}  // namespace tavmo::handlers::protocolkeys
