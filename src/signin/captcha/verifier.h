// The bot check of the sign-in and public forms.
//
// Verifier asks the configured provider's site-verify service whether a
// browser's token is good, lets each accepted token work once, and when
// the provider cannot be reached or the configuration cannot work, stands
// in with the built-in proof-of-work challenge for two minutes. It also
// serves the browser's configuration, the challenge answer, the probe of a
// draft configuration and the single-use upload passes. One verifier
// exists per process; every method is safe for concurrent use.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "signin/captcha/local.h"
#include "signin/captcha/settings.h"

namespace tavmo::http {
class Client;
}

namespace tavmo::captcha {

struct Result {
  std::string Status;  // passed, skipped, invalid, fallback, unavailable
  std::string Reason;
  std::optional<captcha::Challenge> Challenge;

  bool OK() const { return Status == "passed" || Status == "skipped"; }
  int HTTPStatus() const;
};

struct Fields {
  std::string CaptchaToken{}, CfTurnstileResponse{}, GRecaptchaResponse{}, TurnstileToken{}, CaptchaLocal{};
  std::string Token() const;
};

struct Alarms {
  std::function<void(const std::string& kind)> Counted;
  std::function<void(int64_t count, base::Duration window, const std::string& cause, const std::string& form)>
      Fallback;
  std::function<void(const std::string& reason, const std::string& form)> Misconfigured;
};

struct PublicConfig {
  std::string Provider = "none";
  std::optional<std::string> SiteKey, Script;
  std::string Fallback;
  std::vector<std::string> Forms;
  bool Misconfigured = false;
  bool FallbackActive = false;
  std::string LocalField = "captcha_local";
  std::string TokenField = "captcha_token";
};
void to_json(nlohmann::ordered_json& j, const PublicConfig& c);

struct Probe {
  bool Reachable = false;
  bool SecretOK = false;
  std::vector<std::string> Codes;
  std::string Misconfigured;
  std::string Cause;
};
void to_json(nlohmann::ordered_json& j, const Probe& p);

bool TokenShapeOK(std::string_view provider, std::string_view token);

class Verifier {
 public:
  std::shared_ptr<captcha::Settings> Settings;
  std::shared_ptr<captcha::Marks> Marks;
  std::shared_ptr<http::Client> Client;
  captcha::Local Local;
  std::string PassKey;
  captcha::Alarms Alarms;
  std::map<std::string, std::string> Siteverify;
  std::function<base::Time()> Now;

  Result Check(const base::Context& ctx, std::string_view form, const Fields& f, std::string_view ip);
  captcha::Config Config(const base::Context& ctx);
  bool FallbackActive(const base::Context& ctx);
  int64_t FallbackTotal() const { return total_.load(); }

  PublicConfig Public(const base::Context& ctx);
  std::pair<int, nlohmann::ordered_json> ChallengeAnswer(const base::Context& ctx);
  captcha::Probe ProbeWith(const base::Context& ctx, const captcha::Config& draft);
  std::pair<std::string, base::Time> IssuePass(std::string_view scope);
  bool SpendPass(const base::Context& ctx, std::string_view pass, std::string_view scope);

 private:
  struct exchange {
    bool reachable = false;
    bool success = false;
    std::vector<std::string> codes;
    std::string cause;
    std::string misconfiguration;
    int status = 0;
  };
  base::Time now() const { return Now ? Now() : base::Now(); }
  std::shared_ptr<captcha::Marks> marks();
  const http::Client& client();
  Result checkLocal(const base::Context& ctx, const captcha::Config& cfg, std::string_view payload);
  Result checkToken(const base::Context& ctx, const captcha::Config& cfg, const std::string& token,
                    std::string_view ip, std::string_view form);
  exchange siteverify(const base::Context& ctx, const captcha::Config& cfg, std::string_view token,
                      std::string_view ip);
  exchange siteverifyOnce(const base::Context& ctx, const std::string& url, const std::string& body,
                          base::Duration timeout);
  std::string siteverifyURL(std::string_view provider) const;
  Result outage(const base::Context& ctx, const captcha::Config& cfg, const std::string& cause,
                std::string_view form);
  Result misconfigured(const base::Context& ctx, const captcha::Config& cfg, const std::string& reason,
                       std::string_view form);
  base::Result<Challenge> activate(const base::Context& ctx, const std::string& kind, const std::string& cause,
                                   std::string_view form);
  void count(const std::string& kind, const std::string& cause, std::string_view form);
  void tellMisconfigured(const std::string& reason, std::string_view form);
  void pruneNowAndThen(const base::Context& ctx);
  std::string passSignature(std::string_view scope, std::string_view payload) const;

  std::atomic<int64_t> total_{0};
  std::mutex mu_;
  int64_t window_ = -1;
  int64_t windowN_ = 0;
  int64_t told_ = -1;
  std::map<std::string, base::Time> toldMis_;
  std::shared_ptr<captcha::Marks> lazyMarks_;
  std::shared_ptr<http::Client> lazyClient_;
  std::atomic<int64_t> lastPrune_{0};
};

}  // namespace tavmo::captcha
