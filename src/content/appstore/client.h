// The HTTP side of talking to app stores: one guarded client (no private or
// local address unless loopback is allowed, a 30-second limit per call,
// redirects never followed, every answer read up to its own size limit),
// the one request routine that turns every failure into a coded store
// error, and the plain calls of the store protocol: the store's keys, an
// install link, and how an install link ended.
//
// A Client holds no mutable state once made: one serves every task of the
// server at once, sharing its connection pool.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "content/appstore/signed.h"
#include "edge/outbound/outbound.h"
#include "lib/http/headers.h"

namespace tavmo::http {
class Client;
}

namespace tavmo::appstore {

// Answer limits of the store's endpoints.
inline constexpr size_t kKeysLimit = 65536;
inline constexpr size_t kIntentLimit = 262144;
inline constexpr size_t kIndexLimit = 16 << 20;
inline constexpr size_t kIndexSigLimit = 4096;
inline constexpr size_t kMediaLimit = 5 << 20;

// A store's answer: its status and body, read whole within the limit.
struct Answer {
  int Status = 0;
  std::string Body;
};

struct Client {
  // Carries every request (made by NewClient).
  std::shared_ptr<const http::Client> HTTP;
  // When set, an address that is a refused IP literal is refused before
  // any connection; names are screened by HTTP's own dial.
  std::optional<outbound::Policy> Guard;
  // Sent as User-Agent; not sent when empty.
  std::string UserAgent;

  // GET /v1/keys.json, read and validated.
  base::Result<KeySet> Keys(const base::Context& ctx, std::string_view origin) const;
  // GET /v1/install/<token>, read as an envelope but not verified. A token
  // not of the store's form is refused before any request.
  base::Result<Envelope> Intent(const base::Context& ctx, std::string_view origin, std::string_view token) const;
  // POST /v1/install/<token>/complete with {"instance_id", "result"}.
  base::Status Complete(const base::Context& ctx, std::string_view origin, std::string_view token,
                        std::string_view instance_id, std::string_view result) const;

  // For the other calls of the store client. The body (none: nullptr) is
  // written as JSON text and sent by doRaw.
  base::Result<Answer> doJSON(const base::Context& ctx, std::string_view method, std::string_view origin,
                              std::string_view path, const nlohmann::ordered_json* body, size_t limit) const;
  // One request below the origin: Accept and (with a body) Content-Type
  // application/json, the user agent, then the extra headers. Every
  // failure is a store error: a refused address store_invalid, transport
  // and cut-off answers store_unreachable, a redirect or an answer over
  // the limit store_bad_answer. The caller judges any other status.
  base::Result<Answer> doRaw(const base::Context& ctx, std::string_view method, std::string_view origin,
                             std::string_view path, std::optional<std::string_view> body,
                             const http::Headers* extra, size_t limit) const;
};

// The guarded client: loopback addresses allowed when the flag is set,
// the trusted roots from the file SSL_CERT_FILE names when it is set.
std::shared_ptr<Client> NewClient(bool loopback, std::string user_agent);

}  // namespace tavmo::appstore
