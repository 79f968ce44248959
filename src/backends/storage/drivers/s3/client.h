// The S3 client of the S3 driver: requests signed with Signature V4 (or
// sent unsigned without keys), sent through lib/http, their answers read
// as S3 answers, under the request policy of the storage.
//
// Every operation call runs through three stages: an operation clock that
// turns a lasting outage into one "is unavailable" error, a retry loop
// that honours the policy's attempts and wall-time budget (never retrying
// a TLS refusal), and per attempt an answer watch and a body guard that
// cut an answer that does not come or stops arriving. A client is made
// once per driver and is safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/storage/stall/stall.h"
#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "lib/crypto/secret.h"
#include "lib/http/client.h"
#include "lib/sigv4/sigv4.h"

namespace tavmo::storage::s3 {

// The storage's request policy: the stall policy plus the certificate
// switch.
struct policy : stall::Policy {
  bool skipTLSVerify = false;

  // How long one attempt waits for the answer (and each read of it): ten
  // minutes for the operations the store answers only when done.
  base::Duration answerLimit(std::string_view op) const;
};
policy policyFrom(const storage::Config& config);
// CopyObject, UploadPartCopy, CompleteMultipartUpload.
bool longAnswer(std::string_view op);

// An S3 error answer (also a 200 whose body is an Error document).
struct apiError {
  int Status = 0;
  std::string Code;
  std::string Message;
  std::string RequestID;
};

// The clock of one operation call, with the last attempt's own failure.
struct opClock {
  stall::Clock Clock;
  std::string op;
  std::optional<base::Error> last;
};

// The retryer's refusal to go on; the error wraps the failure that was to
// be retried.
struct retriesStoppedError {
  std::string why;
};

// A request body that failed on our side (it ended early, it ran past its
// size, it could not be rewound): never retried.
struct bodyFault {};

// Whether the failure is a TLS refusal (never retried).
bool refusedByTLS(const base::Error& err);

// The standard retry decisions with the policy's attempts and budget: the
// retryable test, the shared retry quota and the back-off, plus the budget
// checks of GetRetryToken and RetryDelay.
class budgetRetryer {
 public:
  explicit budgetRetryer(int maxAttempts) : maxAttempts_(maxAttempts) {}
  int MaxAttempts() const { return maxAttempts_; }
  // refusedByTLS first, then the standard tests.
  bool IsErrorRetryable(const base::Error& err) const;
  // A release function that gives the quota back once the retried
  // attempt succeeds, or the refusal.
  base::Result<std::function<void()>> GetRetryToken(const base::Context& ctx, const base::Error& err,
                                                    const opClock* clock);
  base::Result<base::Duration> RetryDelay(int attempt, const base::Error& err, const opClock* clock) const;
  // Credits the quota for a call that succeeded at its first attempt.
  void Succeeded();
  int quota() const { return tokens_.load(); }

 private:
  int maxAttempts_;
  std::atomic<int> tokens_{500};
};

// What one operation sends.
struct call {
  std::string op;      // "PutObject"
  std::string method = "GET";
  std::string key;     // object key; empty for the bucket
  sigv4::Pairs query;  // unencoded
  sigv4::Pairs headers;
  std::string fixed;   // a small body sent whole (hashed into the signature)
  // A streamed body (UNSIGNED-PAYLOAD) of exactly length bytes; it must
  // seek so that a retry can start it again.
  base::Reader* body = nullptr;
  int64_t length = 0;
  // Keep the answer body open for the caller instead of reading it.
  bool stream = false;
};

// An answer of status 2xx.
struct answer {
  int status = 0;
  http::Headers headers;
  std::string data;                        // read in full unless streamed
  std::unique_ptr<base::ReadCloser> body;  // streamed
};

struct clientOptions {
  std::string endpoint;  // empty: the AWS endpoint of the region
  std::string region;
  std::string bucket;
  bool pathStyle = false;
  std::string accessKey;
  crypto::Secret secretKey;
  policy pol;
  std::string display;  // the store's name in unavailability errors
  const storage::DialGuard* guard = nullptr;
};

class client {
 public:
  static base::Result<std::unique_ptr<client>> New(clientOptions o);

  // One operation call under the policy.
  base::Result<answer> Do(const base::Context& ctx, call& c);
  // A presigned URL of the request for the given time.
  std::string Presign(const call& c, base::Duration expires) const;

  const policy& Policy() const { return opts_.pol; }
  budgetRetryer& retryer() { return retryer_; }
  // The wire address and Host of a key.
  std::string urlOf(std::string_view key, std::string* host, std::string* path) const;

 private:
  explicit client(clientOptions o);
  base::Result<answer> operation(const base::Context& ctx, call& c);
  base::Result<answer> retryLoop(const base::Context& ctx, opClock& clock, call& c);
  base::Result<answer> attempt(const base::Context& ctx, opClock& clock, call& c);
  base::Result<answer> roundTrip(const base::Context& ctx, call& c, base::Duration answerWatch);

  clientOptions opts_;
  std::string scheme_, host_, basePath_;
  budgetRetryer retryer_;
  std::unique_ptr<http::Client> http_;
};

}  // namespace tavmo::storage::s3
