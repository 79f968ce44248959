// The captcha configuration: provider, keys, protected forms, fallback and
// the provider call's time limit.
//
// A stored row wins when it holds text, else the environment variable,
// else the default. Settings reads the configuration with a short cache,
// reports where each value came from and applies an administrator's patch.
// It is safe for concurrent use; Config values are copies.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "edge/dbsetting/dbsetting.h"
#include "kit/secretbox/secretbox.h"

namespace tavmo::captcha {

const std::vector<std::string>& Providers();  // none, turnstile, recaptcha
const std::vector<std::string>& Forms();      // login, demo_login, share_password, file_request

struct Config {
  std::string Provider = "none";
  std::string SiteKey;
  std::string Secret;
  bool SecretUnreadable = false;
  std::vector<std::string> Forms;
  std::string Fallback = "local";
  base::Duration VerifyTimeout = base::seconds(4);
  std::map<std::string, std::string> Sources;

  bool Enabled() const { return Provider == "turnstile" || Provider == "recaptcha"; }
  bool FormEnabled(std::string_view form) const;
  std::string Misconfiguration() const;
};

struct Stored {
  std::string Provider;
  std::string SiteKey;
  bool HasSecret = false;
  std::optional<std::vector<std::string>> Forms{};
  std::string Fallback;
  int64_t VerifyTimeoutMS = 0;
};

struct Patch {
  std::optional<std::string> Provider{}, SiteKey{}, Secret{};
  bool ClearSecret = false;
  std::optional<std::vector<std::string>> Forms{};
  bool ClearForms = false;
  std::optional<std::string> Fallback{};
  std::optional<int64_t> VerifyTimeoutMS{};

  base::Status Validate() const;
};
// A refused JSON body is an error here.
base::Result<Patch> ParsePatch(const nlohmann::json& j);

// A refused patch value: "captcha: bad value for <field>".
struct Invalid {
  std::string Field;
  std::optional<int64_t> Min, Max;
};
inline const base::Sentinel kErrInvalid{"captcha: bad value"};
inline const base::Sentinel kErrNoSecretKey{"captcha: no TAVMO_SECRET_KEY to seal the secret with"};

using SettingStore = dbsetting::Store;

class Settings {
 public:
  std::shared_ptr<SettingStore> Store;
  std::optional<secretbox::Box> Box;
  std::function<std::string(const std::string&)> Env;  // empty: the process environment
  base::Duration TTL{};                                 // 0: 5 s; below 0: no cache

  Config Load(const base::Context& ctx);
  void Invalidate();
  captcha::Stored GetStored(const base::Context& ctx);
  // The names of the fields changed, also when a later write failed.
  std::pair<std::vector<std::string>, base::Status> Apply(const base::Context& ctx, const Patch& p);

 private:
  base::Result<std::string> row(const base::Context& ctx, const std::string& key);
  std::string env(const std::string& name) const;
  std::pair<Config, std::optional<base::Error>> resolve(const base::Context& ctx);

  std::mutex mu_;
  std::optional<Config> cached_;
  std::chrono::steady_clock::time_point at_;
};

// The forms of a list that are known, in the fixed order.
std::vector<std::string> knownForms(const std::vector<std::string>& list);

}  // namespace tavmo::captcha
