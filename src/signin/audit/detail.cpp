#include <array>

#include <nlohmann/json.hpp>

#include "signin/audit/audit.h"
#include "signin/auth/token.h"
#include "base/strings.h"
#include "lib/json/plain_tree.h"

namespace tavmo::audit {
namespace {

const base::ValueKey<std::shared_ptr<AuditDetail>> kAuditDetailKey{"audit.detail"};

// Words that mark a metadata key as naming a secret, unless the key's last
// word only describes one ("token_id", "key_name").
constexpr std::array<std::string_view, 12> kSecretWords = {
    "password", "passwd", "passphrase", "secret", "token", "tokens",
    "key",      "pin",    "otp",        "totp",   "credential", "credentials"};
constexpr std::array<std::string_view, 8> kDescribingWords = {"id", "ids", "count", "username",
                                                              "label", "name", "kind", "scopes"};

bool auditSecretKey(std::string_view key) {
  std::string lower = base::ToLower(key);
  std::vector<std::string_view> words;
  size_t start = 0;
  for (size_t i = 0; i <= lower.size(); ++i) {
    if (i == lower.size() || lower[i] == '_' || lower[i] == '-' || lower[i] == '.') {
      if (i > start) words.emplace_back(lower.data() + start, i - start);
      start = i + 1;
    }
  }
  if (words.empty()) return false;
  bool secret = false;
  for (std::string_view w : words) {
    for (std::string_view s : kSecretWords) secret = secret || w == s;
  }
  if (!secret) return false;
  for (std::string_view d : kDescribingWords) {
    if (words.size() > 1 && words.back() == d) return false;
  }
  return true;
}

// value with every member that names a secret removed, at any depth.
nlohmann::json auditScrub(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, v] : value.items()) {
      if (!auditSecretKey(k)) out[k] = auditScrub(v);
    }
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : value) out.push_back(auditScrub(v));
    return out;
  }
  return value;
}

}  // namespace

AuditDetail::AuditDetail() = default;
AuditDetail::~AuditDetail() = default;

void AuditDetail::Add(std::string_view key, nlohmann::json value) {
  std::lock_guard lock(mu);
  if (!m) m = std::make_unique<nlohmann::json>(nlohmann::json::object());
  (*m)[std::string(key)] = std::move(value);
}

void AuditDetail::SetTarget(std::string_view id, std::string_view name) {
  std::lock_guard lock(mu);
  if (!id.empty()) targetID = std::string(id);
  if (!name.empty()) targetName = std::string(name);
}

void AuditDetail::SetAction(std::string_view action, std::string_view type) {
  std::lock_guard lock(mu);
  act = std::string(action);
  actType = std::string(type);
}

void AuditDetail::Skip() {
  std::lock_guard lock(mu);
  skip = true;
}

std::pair<base::Context, std::shared_ptr<AuditDetail>> WithAuditDetail(const base::Context& ctx) {
  auto d = std::make_shared<AuditDetail>();
  return {base::WithValue(ctx, kAuditDetailKey, d), d};
}

AuditDetail* DetailFrom(const base::Context& ctx) {
  const auto* held = base::Value(ctx, kAuditDetailKey);
  return held == nullptr ? nullptr : held->get();
}

namespace {
const base::ValueKey<AssistantCall> kAssistantCallKey{"audit.assistant_call"};
}  // namespace

base::Context WithAssistantCall(const base::Context& ctx, AssistantCall call) {
  return base::WithValue(ctx, kAssistantCallKey, std::move(call));
}

const AssistantCall* AssistantCallFrom(const base::Context& ctx) { return base::Value(ctx, kAssistantCallKey); }

void AddAuditDetail(const base::Context& ctx, std::string_view key, nlohmann::json value) {
  if (AuditDetail* d = DetailFrom(ctx)) d->Add(key, std::move(value));
}

void AddAuditValue(const base::Context& ctx, std::string_view key, const json::PlainValue& value) {
  if (AuditDetail* d = DetailFrom(ctx)) d->Add(key, json::FromPlain(value));
}

void SetAuditTarget(const base::Context& ctx, std::string_view target_id, std::string_view target_name) {
  if (AuditDetail* d = DetailFrom(ctx)) d->SetTarget(target_id, target_name);
}

void SetAuditAction(const base::Context& ctx, std::string_view action, std::string_view target_type) {
  if (AuditDetail* d = DetailFrom(ctx)) d->SetAction(action, target_type);
}

void SkipAuditRow(const base::Context& ctx) {
  if (AuditDetail* d = DetailFrom(ctx)) d->Skip();
}

std::pair<std::string, std::string> Action(const AuditDetail* d) {
  if (d == nullptr) return {};
  std::lock_guard lock(d->mu);
  return {d->act, d->actType};
}

bool Skipped(const AuditDetail* d) {
  if (d == nullptr) return false;
  std::lock_guard lock(d->mu);
  return d->skip;
}

std::pair<std::string, Metadata> ApplyTarget(const AuditDetail* d, std::string target_id, Metadata meta) {
  if (d == nullptr) return {std::move(target_id), std::move(meta)};
  std::lock_guard lock(d->mu);
  if (target_id.empty()) target_id = d->targetID;
  if (!d->targetName.empty()) {
    if (!meta.is_object()) meta = nlohmann::json::object();
    meta["target_name"] = d->targetName;
  }
  return {std::move(target_id), std::move(meta)};
}

Metadata Into(const AuditDetail* d, Metadata meta) {
  if (d == nullptr) return meta;
  std::lock_guard lock(d->mu);
  if (!d->m || d->m->empty()) return meta;
  if (!meta.is_object()) meta = nlohmann::json::object();
  for (const auto& [k, v] : d->m->items()) {
    if (!auditSecretKey(k)) meta[k] = auditScrub(v);
  }
  return meta;
}

Metadata StampTokenDoor(const base::Context& ctx, Metadata meta, std::string_view door) {
  const model::APIToken* token = auth::TokenFrom(ctx);
  if (token == nullptr) return meta;
  if (!meta.is_object()) meta = nlohmann::json::object();
  meta["token_id"] = token->ID;
  if (std::string user = auth::TokenUserFrom(ctx); !user.empty()) meta["token_username"] = user;
  if (!door.empty()) meta["via"] = std::string(door);
  return meta;
}

std::string MetadataText(const Metadata& meta) {
  if (!meta.is_object()) return {};
  return meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavmo::audit
