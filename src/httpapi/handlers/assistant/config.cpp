#include "httpapi/handlers/assistant/config.h"

#include <algorithm>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/assistant/provider_error.h"
#include "edge/apierr/apierr.h"
#include "httpapi/handlers/assistant/conv.h"
#include "httpapi/handlers/auditlabel/auditlabel.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"

namespace tavmo::handlers::assistant {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kOperatorOnly = "the AI assistant is set up for the whole instance by the platform operator";
constexpr std::string_view kKeyNeedsSession =
    "Saving the AI provider's API key needs an administrator signed in to the admin panel; an API key cannot do it.";
constexpr int64_t kBodyLimit = 64 << 10;
constexpr int64_t kTestMaxTokens = 512;
constexpr std::string_view kTestPrompt = "Reply with OK.";

constexpr std::string_view kProviderOrder[] = {llm::kKindMessages, llm::kKindChatCompletions, llm::kKindNDJSON};

bool knownProvider(std::string_view p) {
  for (auto k : kProviderOrder) {
    if (p == k) return true;
  }
  return false;
}

std::string tidyProvider(std::string_view p) { return base::ToLower(base::TrimSpace(p)); }
std::string tidyBase(std::string_view b) { return std::string(base::TrimRight(base::TrimSpace(b), "/")); }

ojson adminView(const AssistantConfig& cfg, const assistantLoaded& l) {
  ojson j = l.Settings;
  j["has_key"] = l.HasKey;
  j["state"] = l.State();
  j["needs_key"] = l.Settings.NeedsKey();
  j["secret_key_configured"] = cfg.Box.Enabled();
  ojson providers = ojson::array();
  for (auto kind : kProviderOrder) {
    const auto& suggested = llm::SuggestedModels(kind);
    providers.push_back(ojson{{"kind", kind},
                              {"default_base_url", llm::DefaultBaseURL(kind)},
                              {"suggested_models", suggested.empty() ? ojson(nullptr) : ojson(suggested)}});
  }
  j["providers"] = std::move(providers);
  ojson bounds = ojson::object();
  for (const auto& b : llm::kBounds) bounds[std::string(b.Key)] = ojson::array({b.Min, b.Max});
  j["bounds"] = std::move(bounds);
  return j;
}

void writeInternal(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  kit::WriteError(w, r, 500, "internal_error", {}, {"detail", err.message()});
}

void writeBadJSON(http::ResponseWriter& w, const http::Request& r) { kit::WriteError(w, r, 400, "bad_json"); }

// Reads one optional member of a change or test body; false when it is
// there with the wrong type.
template <class T>
bool takeMember(const nlohmann::json& j, const char* key, std::optional<T>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
    out = it->get<std::string>();
  } else {
    if (!it->is_number_integer()) return false;
    // A whole number past the 64-bit range is out of every bound.
    out = it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX) ? INT64_MAX : it->get<int64_t>();
  }
  return true;
}

std::optional<assistantPatch> readPatch(const nlohmann::json& j) {
  assistantPatch p;
  std::optional<bool> clear;
  bool ok = takeMember(j, "enabled", p.Enabled) && takeMember(j, "hide_button", p.HideButton) &&
            takeMember(j, "provider", p.Provider) && takeMember(j, "base_url", p.BaseURL) &&
            takeMember(j, "model", p.Model) && takeMember(j, "max_tool_rounds", p.MaxToolRounds) &&
            takeMember(j, "max_output_tokens", p.MaxOutputTokens) &&
            takeMember(j, "max_request_tokens", p.MaxRequestTokens) &&
            takeMember(j, "timeout_seconds", p.TimeoutSeconds) &&
            takeMember(j, "requests_per_minute", p.RequestsPerMinute) &&
            takeMember(j, "retention_days", p.RetentionDays) && takeMember(j, "api_key", p.APIKey) &&
            takeMember(j, "clear_api_key", clear);
  if (!ok) return std::nullopt;
  p.ClearAPIKey = clear.value_or(false);
  return p;
}

}  // namespace

assistantLoaded AssistantConfig::Load(const base::Context& ctx) const {
  assistantLoaded out;
  out.Settings = llm::Settings{}.Normalized();
  if (!Store) return out;
  if (auto row = Store->GetSetting(ctx, kConfigSetting); row && !base::TrimSpace(*row).empty()) {
    nlohmann::json j = nlohmann::json::parse(*row, nullptr, false);
    try {
      if (j.is_discarded() || !j.is_object()) throw std::invalid_argument("not a JSON object");
      llm::Settings s;
      from_json(j, s);
      out.Settings = s.Normalized();
    } catch (const std::exception& e) {
      base::DefaultLogger().Warn("assistant: the settings row does not parse; using the defaults", {{"err", e.what()}});
    }
  }
  auto secret = Store->GetSetting(ctx, kSecretSetting);
  if (!secret || base::TrimSpace(*secret).empty()) return out;
  out.KeyRow = true;
  std::string_view stored = base::TrimSpace(*secret);
  if (!stored.starts_with(secretbox::kPrefix)) {
    base::DefaultLogger().Warn("assistant: the API key row is not sealed; it is not used");
    return out;
  }
  auto opened = Box.OpenFor(stored, kSecretLabel);
  if (!opened) {
    base::DefaultLogger().Warn("assistant: the API key cannot be opened", {{"err", opened.error()}});
    return out;
  }
  out.Key = std::string(opened->view());
  out.HasKey = !out.Key.empty();
  return out;
}

base::Status AssistantConfig::saveSettings(const base::Context& ctx, const llm::Settings& s) const {
  if (!Store) return base::Fail(base::Error("assistant: no settings store"));
  ojson j = s;
  return Store->UpsertSetting(ctx, kConfigSetting, j.dump());
}

base::Status AssistantConfig::saveKey(const base::Context& ctx, std::string_view key) const {
  if (!Store) return base::Fail(base::Error("assistant: no settings store"));
  if (key.empty()) return Store->UpsertSetting(ctx, kSecretSetting, "");
  if (!Box.Enabled()) return base::Fail(base::Error(kErrNoSecretKey));
  auto sealed = Box.SealFor(key, kSecretLabel);
  if (!sealed) return base::Fail(base::Wrap(sealed.error(), "assistant: seal the API key"));
  return Store->UpsertSetting(ctx, kSecretSetting, *sealed);
}

base::Result<std::shared_ptr<llm::Provider>> AssistantConfig::provider(const assistantLoaded& loaded) const {
  return llm::New(loaded.Settings, loaded.Key, Client);
}

std::vector<std::string> assistantPatch::apply(llm::Settings& s) const {
  std::vector<std::string> changed;
  auto take = [&](const char* key, auto& field, const auto& given) {
    if (!given) return;
    if (field != *given) changed.emplace_back(key);
    field = *given;
  };
  take("enabled", s.Enabled, Enabled);
  take("hide_button", s.HideButton, HideButton);
  if (Provider) take("provider", s.Provider, std::optional<std::string>(tidyProvider(*Provider)));
  if (BaseURL) take("base_url", s.BaseURL, std::optional<std::string>(std::string(base::TrimSpace(*BaseURL))));
  if (Model) take("model", s.Model, std::optional<std::string>(std::string(base::TrimSpace(*Model))));
  take("max_tool_rounds", s.MaxToolRounds, MaxToolRounds);
  take("max_output_tokens", s.MaxOutputTokens, MaxOutputTokens);
  take("max_request_tokens", s.MaxRequestTokens, MaxRequestTokens);
  take("timeout_seconds", s.TimeoutSeconds, TimeoutSeconds);
  take("requests_per_minute", s.RequestsPerMinute, RequestsPerMinute);
  take("retention_days", s.RetentionDays, RetentionDays);
  s.BaseURL = std::string(base::TrimRight(s.BaseURL, "/"));
  return changed;
}

std::pair<std::string, std::string> assistantProviderWords(std::string_view lang, const base::Error& err) {
  if (const llm::ProviderError* pe = llm::AsProviderError(err)) {
    if (pe->Unauthorized()) return {apierr::Text(lang, "assistant_provider_key"), pe->Message};
    if (base::Contains(base::ToLower(pe->Message), "does not support tools")) {
      return {apierr::Text(lang, "assistant_no_tools"), pe->Message};
    }
    return {apierr::Text(lang, "assistant_provider", {{"detail", pe->Message}}), pe->Message};
  }
  if (base::Is(err, base::kErrDeadlineExceeded)) return {apierr::Text(lang, "assistant_timeout"), ""};
  return {apierr::Text(lang, "assistant_provider", {{"detail", err.message()}}), err.message()};
}

void writeAssistantInvalid(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  const llm::Invalid* inv = base::As<llm::Invalid>(err);
  if (inv && inv->Max > 0) {
    kit::WriteError(w, r, 400, "assistant_out_of_bounds",
                    {{"field", inv->Field}, {"min", std::to_string(inv->Min)}, {"max", std::to_string(inv->Max)}});
    return;
  }
  kit::WriteError(w, r, 400, "assistant_bad_value", {{"field", inv ? inv->Field : std::string("settings")}});
}

void AssistantAdmin::Get(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kOperatorOnly)) return;
  kit::WriteJSON(w, 200, adminView(*Config, Config->Load(r.Context())));
}

void AssistantAdmin::Patch(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kOperatorOnly)) return;
  auto doc = kit::ReadJSONObject(r, kBodyLimit);
  if (!doc) {
    writeBadJSON(w, r);
    return;
  }
  auto patch = readPatch(*doc);
  if (!patch) {
    writeBadJSON(w, r);
    return;
  }
  if (kit::RefuseUnchanged(w, *doc,
                           {"enabled", "hide_button", "provider", "base_url", "model", "max_tool_rounds",
                            "max_output_tokens", "max_request_tokens", "timeout_seconds", "requests_per_minute",
                            "retention_days", "api_key", "clear_api_key"})) {
    return;
  }
  const base::Context& ctx = r.Context();
  assistantLoaded cur = Config->Load(ctx);
  llm::Settings next = cur.Settings;
  std::vector<std::string> changed = patch->apply(next);
  if (auto st = next.Validate(); !st) {
    writeAssistantInvalid(w, r, st.error());
    return;
  }
  std::string newKey(base::TrimSpace(patch->APIKey.value_or("")));
  // A token may read and test, but not choose the key the instance sends.
  if (!newKey.empty() && !kit::SessionOnly(w, r, kKeyNeedsSession)) return;
  // A stored key does not follow a changed provider or address: the
  // change brings the key for the new one, or clears it.
  bool moved = next.Provider != cur.Settings.Provider || next.EffectiveBaseURL() != cur.Settings.EffectiveBaseURL();
  if (moved && cur.HasKey && newKey.empty() && !patch->ClearAPIKey) {
    kit::WriteError(w, r, 409, "assistant_key_moved");
    return;
  }
  if (!newKey.empty() || (patch->ClearAPIKey && cur.KeyRow)) {
    if (auto st = Config->saveKey(ctx, newKey); !st) {
      if (base::Is(st.error(), kErrNoSecretKey)) {
        kit::WriteError(w, r, 409, "assistant_no_secret_key");
        return;
      }
      base::DefaultLogger().Warn("assistant: the API key could not be saved", {{"err", st.error()}});
      writeInternal(w, r, st.error());
      return;
    }
    changed.emplace_back("api_key");
  }
  if (auto st = Config->saveSettings(ctx, next); !st) {
    writeInternal(w, r, st.error());
    return;
  }
  audit::AddAuditDetail(ctx, "changed", changed);
  kit::WriteJSON(w, 200, adminView(*Config, Config->Load(ctx)));
}

void AssistantAdmin::Test(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kOperatorOnly)) return;
  auto body = http::ReadBody(r, kBodyLimit);
  if (!body) {
    writeBadJSON(w, r);
    return;
  }
  std::optional<std::string> provider, baseURL, model, key;
  if (!base::TrimSpace(*body).empty()) {
    nlohmann::json j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !takeMember(j, "provider", provider) ||
        !takeMember(j, "base_url", baseURL) || !takeMember(j, "model", model) || !takeMember(j, "api_key", key)) {
      writeBadJSON(w, r);
      return;
    }
  }
  const base::Context& ctx = r.Context();
  audit::SetAuditAction(ctx, "assistant.test", "assistant");
  assistantLoaded stored = Config->Load(ctx);
  assistantLoaded tested = stored;
  if (provider) tested.Settings.Provider = tidyProvider(*provider);
  if (baseURL) tested.Settings.BaseURL = tidyBase(*baseURL);
  if (model) tested.Settings.Model = std::string(base::TrimSpace(*model));
  std::string given(base::TrimSpace(key.value_or("")));
  if (!given.empty()) {
    tested.Key = given;
  } else if (tested.Settings.Provider == stored.Settings.Provider &&
             tested.Settings.EffectiveBaseURL() == stored.Settings.EffectiveBaseURL()) {
    tested.Key = stored.Key;
  } else {
    tested.Key.clear();  // a stored key never goes to another provider or address
  }
  tested.HasKey = !tested.Key.empty();
  tested.Settings = tested.Settings.Normalized();
  base::Status valid = tested.Settings.Validate();
  if (valid && !knownProvider(tested.Settings.Provider)) valid = base::Fail(llm::ToError(llm::Invalid{"provider"}));
  if (!valid) {
    writeAssistantInvalid(w, r, valid.error());
    return;
  }
  std::string lang = auditlabel::readerLang(r);
  auto p = Config->provider(tested);
  if (!p) {
    writeAssistantInvalid(w, r, p.error());
    return;
  }
  auto [tctx, cancel] = base::WithTimeout(ctx, tested.Settings.Timeout());
  ojson answer = ojson::object();
  answer["ok"] = false;
  answer["models"] = ojson::array();
  if (auto models = (*p)->Models(tctx)) {
    answer["models"] = *models;
    if (!tested.Settings.Model.empty() && !models->empty()) {
      answer["model_listed"] = std::find(models->begin(), models->end(), tested.Settings.Model) != models->end();
    }
  }
  if (tested.Settings.Model.empty()) {
    answer["message"] = assistantText(lang, "test.no_model");
    cancel();
    kit::WriteJSON(w, 200, answer);
    return;
  }
  llm::Request req;
  req.Model = tested.Settings.Model;
  req.Messages = {llm::Message{llm::Role::kUser, {llm::Part{.Kind = llm::PartKind::kText, .Text = std::string(kTestPrompt)}}}};
  req.Tools = {llm::ToolDef{"noop", "Does nothing. Do not call it.", R"({"type":"object","properties":{}})"}};
  req.MaxTokens = kTestMaxTokens;
  auto turn = (*p)->Chat(tctx, req, [](std::string_view) {});
  if (turn) {
    answer["ok"] = true;
    answer["message"] = assistantText(lang, "test.ok");
  } else {
    base::Error err = turn.error();
    if (auto done = tctx.Err(); !llm::AsProviderError(err) && !done && base::Is(done.error(), base::kErrDeadlineExceeded)) {
      err = base::Error(base::kErrDeadlineExceeded);
    }
    auto [message, detail] = assistantProviderWords(lang, err);
    answer["message"] = message;
    if (!detail.empty()) answer["detail"] = detail;
  }
  cancel();
  kit::WriteJSON(w, 200, answer);
}

void RegisterAssistantAdmin(routes::HandlerSet& set, std::shared_ptr<const AssistantAdmin> admin) {
  set.Set("AssistantAdmin.Get", [admin](http::ResponseWriter& w, http::Request& r) { admin->Get(w, r); });
  set.Set("AssistantAdmin.Patch", [admin](http::ResponseWriter& w, http::Request& r) { admin->Patch(w, r); });
  set.Set("AssistantAdmin.Test", [admin](http::ResponseWriter& w, http::Request& r) { admin->Test(w, r); });
}

}  // namespace tavmo::handlers::assistant
