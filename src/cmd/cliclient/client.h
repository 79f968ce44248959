// The REST client of one running server: its address, the token it sends
// as a bearer token, the HTTP client with the command line's timeouts, and
// the transfer settings later calls read.
//
// A Client is set up once (New, then the transfer fields) and then shared
// read-only by any number of threads: the HTTP client is safe for
// concurrent use and no field changes after set-up. It keeps no session
// state beyond its token and caches nothing between calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "lib/http/client.h"

namespace tavmo::cliclient {

// The connection settings Resolve gives and New takes.
struct Settings {
  std::string URL;
  std::string Token;
  std::string Realm;
  // The address of a saved session that belongs to another server, else "".
  std::string StaleURL;
  bool InsecureSkipTLSVerify = false;
};

class Client {
 public:
  // Server address without a trailing "/"; every route is appended to it.
  std::string BaseURL;
  // API key or session token; sent as a bearer token when not empty.
  std::string Token;
  std::shared_ptr<const http::Client> HTTP;
  // Size from which an upload goes staged: 0 means 8 MiB, negative never.
  int64_t StagedThreshold = 0;
  // Chunk size asked of the server for a staged upload; 0: its choice.
  int64_t ChunkSize = 0;
  // Folder of upload resume records; empty keeps none.
  std::string ResumeDir;
  // Interval between polls of a server operation; 0: 500 ms.
  base::Duration OpPollInterval{0};

  // Whether server certificates go unchecked, for connections made outside
  // HTTP (a change stream) to make the same choice.
  bool SkipTLSVerify() const { return skipTLSVerify_; }

  struct LoginRequest {
    std::string Email;
    std::string Password;
    std::string TOTP;
    std::string Realm;
  };
  struct LoginResponse {
    std::string Token;
    // The address the token belongs to (the tenant's own after a hand-off).
    std::string URL;
    bool HandedOff = false;
    std::string Raw;
  };

  // Password sign-in (POST /api/auth/login), following a hand-off to a
  // tenant's own address; a token already held is sent too.
  base::Result<LoginResponse> Login(const base::Context& ctx, const LoginRequest& req) const;
  // The signed-in account's language ("" when the answer names none).
  base::Result<std::string> AccountLanguage(const base::Context& ctx) const;
  // The browser app's texts in a language, or none when the server has no
  // such pack (or the code is empty).
  base::Result<std::optional<std::map<std::string, std::string>>> UILocale(const base::Context& ctx,
                                                                            std::string_view code) const;

 private:
  friend Client New(const Settings& s);
  bool skipTLSVerify_ = false;
};

// A client for the settings' address and token, its HTTP client made for
// the certificate switch; sends nothing.
Client New(const Settings& s);

// The options of a client's HTTP client: 15 s to connect (TLS included),
// TCP keep-alive every 30 s, idle connections dropped after 90 s, HTTP/2
// offered over TLS, proxies from the environment, the trusted roots of
// $SSL_CERT_FILE when it is set, redirects followed with
// credentials kept to their origin; skip turns certificate checks off
// (TLS 1.2 still the least).
http::ClientOptions newHTTPClientOptions(bool skip);

// The answer to a request must begin within this time once the request,
// body included, has been sent.
inline constexpr base::Duration kAnswerTimeout = base::seconds(60);

// $TAVMO_UPLOAD_STATE, else ~/.tavmo/uploads; "resolve home dir: ..."
// without a home folder.
base::Result<std::string> DefaultResumeDir();

// The user's home folder ($HOME, else the password database).
base::Result<std::string> homeDir();

}  // namespace tavmo::cliclient
