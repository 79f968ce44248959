#include "signin/auth/handoff.h"

#include <nlohmann/json.hpp>

#include "signin/auth/auth.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"
#include "catalogue/model/apps.h"

namespace tavmo::auth {
namespace {

std::string handoffKey(std::string_view text) { return crypto::Sha256(text); }

std::string lowerHost(std::string_view h) { return base::ToLower(base::TrimSpace(h)); }

}  // namespace

base::Error HandoffRefused(std::string_view reason) {
  return base::Errorf("auth: handoff refused ({})", reason)
      .WithSentinel(ErrHandoffRefused)
      .WithPayload(HandoffRefusal{std::string(reason)});
}

std::unique_ptr<HandoffStore> NewHandoffStore() { return std::make_unique<HandoffStore>(); }

base::Result<std::string> HandoffStore::Issue(base::Duration lifetime, HandoffTicket ticket) {
  std::string text = TRY(crypto::RandomToken(32));
  base::Time t = now();
  ticket.IssuedAt = t;
  ticket.ExpiresAt = t + lifetime;
  ticket.Host = lowerHost(ticket.Host);
  std::lock_guard lock(mu_);
  for (auto it = tickets_.begin(); it != tickets_.end();) {
    if (it->second.ExpiresAt < t) it = tickets_.erase(it);
    else ++it;
  }
  tickets_[handoffKey(text)] = std::move(ticket);
  return text;
}

HandoffStore::Redeemed HandoffStore::Redeem(std::string_view text, std::string_view purpose, std::string_view host) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return {std::nullopt, HandoffRefused("unknown")};
  std::optional<HandoffTicket> ticket;
  {
    std::lock_guard lock(mu_);
    auto it = tickets_.find(handoffKey(t));
    if (it != tickets_.end()) {
      ticket = std::move(it->second);
      tickets_.erase(it);
    }
  }
  if (!ticket) return {std::nullopt, HandoffRefused("unknown")};
  if (now() > ticket->ExpiresAt) return {ticket, HandoffRefused("expired")};
  if (ticket->Purpose != purpose) return {ticket, HandoffRefused("wrong_purpose")};
  if (ticket->Host.empty() || !base::EqualFold(ticket->Host, base::TrimSpace(host)))
    return {ticket, HandoffRefused("wrong_host")};
  return {ticket, std::nullopt};
}

size_t HandoffStore::Size() const {
  std::lock_guard lock(mu_);
  return tickets_.size();
}

base::Result<model::User> CheckHandoffTarget(const base::Context& ctx, db::Store& store, bool multi_tenant,
                                             const HandoffTicket* ticket, std::string_view host) {
  if (ticket == nullptr) return base::Fail(HandoffRefused("unknown"));
  if (ticket->Purpose == kHandoffLogin && ticket->ActorID != ticket->SubjectID)
    return base::Fail(HandoffRefused("actor_is_not_subject"));
  auto actor = store.GetUser(ctx, ticket->ActorID);
  if (!actor || !actor->Enabled) return base::Fail(HandoffRefused("actor_gone"));
  model::User subject = *actor;
  if (ticket->SubjectID != ticket->ActorID) {
    auto s = store.GetUser(ctx, ticket->SubjectID);
    if (!s) return base::Fail(HandoffRefused("subject_gone"));
    subject = *s;
  }
  if (!subject.Enabled || !LoginAllowed(ctx, &store, multi_tenant, &subject))
    return base::Fail(HandoffRefused("subject_gone"));
  auto tenant = store.GetProviderByHost(ctx, lowerHost(host));
  if (!tenant || !*tenant || (*tenant)->ID != ticket->ProviderID ||
      (*tenant)->ID != subject.ProviderID.value_or(0))
    return base::Fail(HandoffRefused("wrong_tenant"));
  return subject;
}

void AuditHandoff(const base::Context& ctx, db::AuditStore* store, std::string_view action,
                  const HandoffTicket* ticket, std::string_view presented_host, std::string_view reason) {
  if (ticket == nullptr) {
    base::DefaultLogger().Debug("auth: handoff refused", {{"reason", reason}, {"host", presented_host}});
    return;
  }
  if (store == nullptr) return;
  nlohmann::ordered_json meta{{"purpose", ticket->Purpose},
                              {"actor_id", ticket->ActorID},
                              {"subject_id", ticket->SubjectID},
                              {"host", ticket->Host},
                              {"provider_id", ticket->ProviderID}};
  std::string_view presented = base::TrimSpace(presented_host);
  if (!presented.empty() && !base::EqualFold(presented, ticket->Host)) meta["presented_on"] = presented;
  if (!reason.empty()) meta["reason"] = reason;
  model::AuditEntry row;
  row.UserID = ticket->ActorID;
  row.Action = std::string(action);
  row.TargetType = "user";
  row.TargetID = std::to_string(ticket->SubjectID);
  row.Metadata = meta.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (store->InsertAuditEntry(ctx, row)) return;
  // The actor may be gone: the row without a row user.
  row.UserID.reset();
  if (auto st = store->InsertAuditEntry(ctx, row); !st) {
    base::DefaultLogger().Warn("auth: could not write a handoff audit row", {{"action", action}, {"err", st.error()}});
  }
}

}  // namespace tavmo::auth
