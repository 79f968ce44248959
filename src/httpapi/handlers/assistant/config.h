// The instance's assistant configuration as it is stored, and its
// administration at /api/admin/assistant.
//
// Two settings rows hold it: "assistant.config" (the JSON of the settings)
// and "assistant.secret" (the provider's API key, sealed by the secret box
// under a label that names this row, or the empty text). AssistantConfig
// loads both anew for every assistant request (nothing is cached), saves
// them and builds the provider client they name. The API key is never
// answered, logged or written in the clear; a stored key goes only to the
// provider and address it was stored with.
//
// AssistantConfig and AssistantAdmin are built once at start and only read
// afterwards; their operations run on many request threads at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "content/assistant/provider.h"
#include "content/assistant/settings.h"
#include "edge/dbsetting/dbsetting.h"
#include "httpapi/routes/handler_set.h"
#include "kit/secretbox/secretbox.h"
#include "lib/http/client.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::assistant {

namespace llm = ::tavmo::assistant;

inline constexpr std::string_view kConfigSetting = "assistant.config";
inline constexpr std::string_view kSecretSetting = "assistant.secret";
// What the sealed key is bound to: a sealed value copied into another row
// does not open.
inline constexpr std::string_view kSecretLabel = "setting:assistant.secret";

// Saving a key without a box that can seal.
inline const base::Sentinel kErrNoSecretKey{"no TAVMO_SECRET_KEY to seal the assistant's API key with"};

// The configuration as loaded: the settings and the opened key, which is
// held only in memory.
struct assistantLoaded {
  llm::Settings Settings;
  std::string Key;
  bool HasKey = false;
  // A key row is stored, whether or not it opens.
  bool KeyRow = false;

  std::string_view State() const { return Settings.State(HasKey); }
};

struct AssistantConfig {
  std::shared_ptr<dbsetting::Store> Store;  // null: the defaults, nothing saved
  secretbox::Box Box;                       // disabled: no key can be sealed or opened
  std::shared_ptr<const http::Client> Client;  // null: the provider makes its own

  // The settings (defaults where nothing is stored, normalised) and the key.
  assistantLoaded Load(const base::Context& ctx) const;
  base::Status saveSettings(const base::Context& ctx, const llm::Settings& s) const;
  // The empty text removes the key; any other is sealed (kErrNoSecretKey
  // without a box).
  base::Status saveKey(const base::Context& ctx, std::string_view key) const;
  // The provider client of the loaded settings and key.
  base::Result<std::shared_ptr<llm::Provider>> provider(const assistantLoaded& loaded) const;
};

// A change of the settings: a member left out changes nothing.
struct assistantPatch {
  std::optional<bool> Enabled{}, HideButton{};
  std::optional<std::string> Provider{}, BaseURL{}, Model{};
  std::optional<int64_t> MaxToolRounds{}, MaxOutputTokens{}, MaxRequestTokens{}, TimeoutSeconds{},
      RequestsPerMinute{}, RetentionDays{};
  std::optional<std::string> APIKey{};
  bool ClearAPIKey = false;

  // Applies the settings members to s and gives the JSON keys of those that
  // changed; the key members are left to the caller.
  std::vector<std::string> apply(llm::Settings& s) const;
};

// The words for a failed provider call, in lang: a message for the person
// and the provider's own words (empty when there are none).
std::pair<std::string, std::string> assistantProviderWords(std::string_view lang, const base::Error& err);

// 400 assistant_out_of_bounds (field, min, max) or assistant_bad_value
// (field) for a settings error.
void writeAssistantInvalid(http::ResponseWriter& w, const http::Request& r, const base::Error& err);

class AssistantAdmin {
 public:
  std::shared_ptr<const AssistantConfig> Config;

  // GET /api/admin/assistant.
  void Get(http::ResponseWriter& w, http::Request& r) const;
  // PATCH /api/admin/assistant.
  void Patch(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/admin/assistant/test.
  void Test(http::ResponseWriter& w, http::Request& r) const;
};

// Fills the AssistantAdmin actions of the route tables.
void RegisterAssistantAdmin(routes::HandlerSet& set, std::shared_ptr<const AssistantAdmin> admin);

}  // namespace tavmo::handlers::assistant
