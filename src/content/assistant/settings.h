// The instance's assistant settings: whether it is on, which provider and
// model it uses, where the provider is reached, and the bounds of every
// request; their defaults, tidying, validation and state, and New, which
// builds the provider client they name.
//
// Settings is a plain value. New builds a fresh provider for one request;
// the HTTP client it is given may be shared. Nothing here reads or writes
// storage.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/time.h"
#include "content/assistant/model.h"
#include "content/assistant/provider.h"
#include "lib/http/client.h"

namespace tavmo::assistant {

// Every settings error has this identity.
inline const base::Sentinel kErrInvalidSetting{"invalid assistant setting"};

// A setting at fault: "max_tool_rounds must be between 1 and 50", or
// "base_url is not valid" when it has no bounds (Max 0).
struct Invalid {
  std::string Field;
  int64_t Min = 0;
  int64_t Max = 0;

  std::string Text() const;
};
// The error carrying inv, with the identity kErrInvalidSetting.
base::Error ToError(Invalid inv);

// The least and greatest value of a bounded setting.
struct Bound {
  std::string_view Key;
  int64_t Min;
  int64_t Max;
};
// The six bounded settings, in the order they are checked.
inline constexpr std::array<Bound, 6> kBounds{{
    {"max_tool_rounds", 1, 50},
    {"max_output_tokens", 256, 128'000},
    {"max_request_tokens", 2'000, 10'000'000},
    {"timeout_seconds", 10, 900},
    {"requests_per_minute", 1, 600},
    {"retention_days", 1, 3'650},
}};

// The states of the assistant.
inline constexpr std::string_view kStateOff = "off";
inline constexpr std::string_view kStateNotConfigured = "not_configured";
inline constexpr std::string_view kStateOn = "on";

struct Settings {
  bool Enabled = false;
  bool HideButton = false;
  Kind Provider;
  std::string BaseURL;  // empty: the provider's default address
  std::string Model;
  // 0 or less: the default, once normalised.
  int64_t MaxToolRounds = 0;
  int64_t MaxOutputTokens = 0;
  int64_t MaxRequestTokens = 0;
  int64_t TimeoutSeconds = 0;
  int64_t RequestsPerMinute = 0;
  int64_t RetentionDays = 0;

  // Defaults filled in, provider lower-cased, text trimmed, trailing "/"
  // of the base address dropped. Values beyond their bounds are kept.
  Settings Normalized() const;
  // The first setting at fault, as an Invalid error.
  base::Status Validate() const;
  // BaseURL, or the kind's default address when it is empty.
  std::string EffectiveBaseURL() const;
  // Whether the provider needs an API key.
  bool NeedsKey() const;
  // "off", "not_configured" or "on".
  std::string_view State(bool hasKey) const;
  base::Duration Timeout() const { return base::seconds(TimeoutSeconds); }

  bool operator==(const Settings&) const = default;
};

void to_json(nlohmann::json& j, const Settings& s);
void from_json(const nlohmann::json& j, Settings& s);
void to_json(nlohmann::ordered_json& j, const Settings& s);
void from_json(const nlohmann::ordered_json& j, Settings& s);

// The provider client the settings name, over a transport with the key, 2
// retries and the settings' time limit per attempt. client may be null: a
// client of NewHTTPClient() (the system's roots) is made. The settings are
// normalised first but not validated, and Enabled is not looked at; a
// provider outside the three kinds is Invalid{"provider"}.
base::Result<std::shared_ptr<Provider>> New(const Settings& settings, std::string_view key,
                                            std::shared_ptr<const http::Client> client = nullptr);

// The default address of a kind ("" for any other).
std::string DefaultBaseURL(std::string_view kind);
// Whether base is on the host of the kind's public API endpoint.
bool IsPublicEndpoint(std::string_view kind, std::string_view base);
// Whether the public Messages API serves model with its server-side
// fallback.
bool HasServerFallback(std::string_view model);
// The models the administration suggests for a kind (none for the others).
const std::vector<std::string>& SuggestedModels(std::string_view kind);

}  // namespace tavmo::assistant
