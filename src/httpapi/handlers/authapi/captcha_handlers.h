// The captcha endpoints and gates: the browser's configuration, the local
// challenge and the upload pass of a file-request link (CaptchaEndpoints),
// the operator's settings view, change and provider test (CaptchaAdmin),
// and the verifier's wiring at start.
//
// Both records are built once and only read afterwards; the rate-limit
// windows lock themselves, so one record serves every request.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "httpapi/routes/handler_set.h"
#include "signin/captcha/verifier.h"
#include "edge/config/config.h"
#include "catalogue/db/store_fwd.h"
#include "httpapi/handlers/authapi/auth.h"
#include "httpapi/handlers/kit/ip_limiter.h"

namespace tavmo::handlers::authapi {

class CaptchaEndpoints final : public Captcha {
 public:
  std::shared_ptr<captcha::Verifier> V;

  explicit CaptchaEndpoints(std::shared_ptr<captcha::Verifier> v) : V(std::move(v)) {}

  void Config(http::ResponseWriter& w, http::Request& r);
  void LocalChallenge(http::ResponseWriter& w, http::Request& r);
  void DropPass(http::ResponseWriter& w, http::Request& r);

  bool Protected(const base::Context& ctx, std::string_view form);
  bool Gate(http::ResponseWriter& w, const http::Request& r, std::string_view form,
            const CaptchaFields& fields) override;
  bool GateDropUpload(http::ResponseWriter& w, const http::Request& r, std::string_view link_token);

 private:
  kit::IPLimiter configLimit_{std::chrono::seconds(60), 120, kCaptchaLimiterKeys},
      challengeLimit_{std::chrono::seconds(60), 10, kCaptchaLimiterKeys},
      passLimit_{std::chrono::seconds(60), 30, kCaptchaLimiterKeys};
  // Distinct clients counted per span.
  static constexpr int kCaptchaLimiterKeys = 100'000;
};

// Writes the refusal of a failed check in the catalogue envelope.
void writeCaptchaRefusal(http::ResponseWriter& w, const http::Request& r, std::string_view status,
                         std::string_view reason, const std::optional<captcha::Challenge>& challenge);
// A small JSON body of at most limit bytes; an empty body reads as null.
base::Result<nlohmann::json> readCaptchaBody(http::Request& r, int64_t limit);
// "file_request:" and the hex SHA-256 of the trimmed, lower-cased token.
std::string passScope(std::string_view link_token);

class CaptchaAdmin {
 public:
  std::shared_ptr<captcha::Verifier> V;

  void Get(http::ResponseWriter& w, http::Request& r) const;
  void Patch(http::ResponseWriter& w, http::Request& r) const;
  void Test(http::ResponseWriter& w, http::Request& r) const;

 private:
  nlohmann::ordered_json view(const base::Context& ctx) const;
};

// What the verifier's alarms reach, each absent until its service exists:
// the fallback counter of the metrics, and the administrator notices
// (captcha_fallback with the window in whole minutes, captcha_misconfigured).
struct CaptchaAlarmSinks {
  std::function<void(const std::string& cause)> CountFallback;
  std::function<void(int64_t count, int64_t minutes, const std::string& cause, const std::string& form)> Fallback;
  std::function<void(const std::string& reason, const std::string& form)> Misconfigured;
};

// 32 bytes: SHA-256 of a fixed label and the trimmed secret key, or random
// bytes of this process when there is no secret key.
std::string captchaLocalKey(std::string_view secret_key);
// The verifier the router uses, over the catalogue's settings and marks.
std::shared_ptr<captcha::Verifier> newCaptchaVerifier(const config::Config& cfg, std::shared_ptr<db::Store> store,
                                                      CaptchaAlarmSinks sinks = {});
// The origin the provider's widget frames come from, or "".
std::string captchaFrameSource(captcha::Verifier* v, const http::Request& r);

// Builds the verifier and both records, registers their actions, and
// gives the gate for the sign-in endpoints and the frame origins of the
// provider's widget for HTML answers.
struct CaptchaWiring {
  std::shared_ptr<CaptchaEndpoints> Endpoints;
  std::function<std::vector<std::string>(const http::Request&)> FrameSources;
};
CaptchaWiring WireCaptcha(const config::Config& cfg, std::shared_ptr<db::Store> store, routes::HandlerSet& set,
                          CaptchaAlarmSinks sinks = {});

// Registers Captcha.* and CaptchaAdmin.* by action name.
void RegisterCaptcha(routes::HandlerSet& set, std::shared_ptr<CaptchaEndpoints> c, std::shared_ptr<CaptchaAdmin> admin);

}  // namespace tavmo::handlers::authapi
