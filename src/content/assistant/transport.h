// The transport the provider clients share: a request sent with bounded
// retries and back-off that honours Retry-After, error answers turned into
// short readable messages with the API key blanked, a time limit on each
// attempt from sending to the end of the streamed answer, and JSON
// documents such as model lists.
//
// The key is sent only in the headers the providers set; it never reaches
// a message, an error or a log line (messages pass through redact). The
// transport logs one warning per retried attempt and nothing of a
// request's headers or body. Redirects are never followed: give it a
// client made by NewHTTPClient (or one whose redirect mode is kNone).
//
// A transport keeps no state between calls and may be used by several
// threads at once; an Answer belongs to the thread that reads it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/log.h"
#include "base/time.h"
#include "content/assistant/model.h"
#include "content/assistant/provider_error.h"
#include "lib/crypto/secret.h"
#include "lib/http/client.h"
#include "lib/http/headers.h"

namespace tavmo::assistant {

inline constexpr size_t kMaxErrorBody = 8192;
inline constexpr size_t kMaxJSONAnswer = 8 << 20;
inline constexpr size_t kMaxErrorWords = 300;
inline constexpr base::Duration kMaxRetryWait = base::seconds(30);

// Makes a fresh request for every attempt.
using RequestBuilder = std::function<base::Result<http::ClientRequest>()>;

// A successful (2xx) answer whose body is still to be read. Its body reads
// under the attempt's time limit: running out reads as a failure of the
// provider, not of the caller's context.
class Answer {
 public:
  Answer(http::ClientResponse resp, base::Context request, base::CancelFunc cancel, base::Duration limit);
  Answer(Answer&&) noexcept;
  Answer& operator=(Answer&&) noexcept;
  ~Answer();

  int status() const;
  const http::Headers& headers() const;
  base::Reader& body();

 private:
  class Body;
  // Closes the transfer, then ends the attempt's context.
  void end();
  std::unique_ptr<http::ClientResponse> resp_;
  std::unique_ptr<Body> body_;
  base::CancelFunc cancel_;
};

// The HTTP client for providers: no redirects followed, TLS verified against
// ca_file when given (it replaces the system's roots), else the system's.
std::shared_ptr<const http::Client> NewHTTPClient(const std::string& ca_file = "");

class transport {
 public:
  // retries: extra attempts after the first. timeout: the limit of each
  // attempt, from sending to the end of the answer; 0 for none.
  transport(std::shared_ptr<const http::Client> client, std::string_view key, int retries, base::Duration timeout);

  // Replaces the waits between attempts (tests record them); absent means
  // a real timer that the context ends.
  std::function<base::Status(const base::Context&, base::Duration)> sleep;
  // Where retried attempts are told.
  base::Logger log = base::DefaultLogger();

  // Sends with retries: 2xx answers are returned, others become a
  // ProviderError; failures with no answer are retried too. The context's
  // own end returns its error.
  base::Result<Answer> doRequest(const base::Context& ctx, std::string_view kind, const RequestBuilder& build) const;

  // GETs address and decodes its JSON answer (at most 8 MiB) into dst.
  base::Status getJSON(const base::Context& ctx, std::string_view kind, const std::string& address,
                       const http::Headers* headers, nlohmann::json& dst) const;

  // text with every occurrence of the key (when 4 characters or longer)
  // replaced by "***".
  std::string redact(std::string_view text) const;

  // Waits d unless ctx ends first (its error then).
  base::Status wait(const base::Context& ctx, base::Duration d) const;

  // The error of a non-2xx answer: its first 8 KiB read, worded, redacted.
  ProviderError answerError(std::string_view kind, http::ClientResponse& resp) const;

  // A stream reader's failure as the provider returns it: none stays none;
  // a ProviderError and the context's own end are returned unchanged;
  // anything else is "the stream broke: ...".
  base::Status streamError(std::string_view kind, base::Status err) const;

  // The configured key, for the header that carries it.
  std::string_view key() const { return key_.view(); }
  const std::shared_ptr<const http::Client>& client() const { return client_; }

 private:
  std::shared_ptr<const http::Client> client_;
  crypto::Secret key_;
  int retries_;
  base::Duration timeout_;
};

// A builder of POSTs of the JSON text body to address with
// "Content-Type: application/json" and headers. A body that could not be
// encoded fails the first build, before anything is sent.
RequestBuilder postJSON(std::string address, http::Headers headers, base::Result<std::string> body);

// The readable words of an error body: the provider's "error" text or
// "error.message" or "message", else the body's first 300 bytes trimmed,
// else "no message".
std::string errorWords(std::string_view body);

// The wait before attempt+1: Retry-After in seconds (at most 30) or as an
// HTTP date (30 s when past or 30 s or more ahead), else 0.5 s doubled per
// attempt. headers may be null (no answer).
base::Duration retryAfter(const http::Headers* headers, int attempt, base::Time now = base::Now());

// The lower-cased host name of an address without its port; "" when it does
// not parse.
std::string hostOf(std::string_view address);

}  // namespace tavmo::assistant
