#include "access/e2epolicy/requests.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "base/defer.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "kit/keylock/keylock.h"

namespace tavmo::e2epolicy {

namespace {

// The first max code points of s (bytes that are no UTF-8 lead count as
// one each).
std::string requestCut(std::string_view s, size_t max) {
  size_t points = 0, i = 0;
  while (i < s.size()) {
    if (points == max) return std::string(s.substr(0, i));
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    i += std::min(len, s.size() - i);
    ++points;
  }
  return std::string(s);
}

std::string requesterName(const model::User& u) {
  for (std::string_view n : {std::string_view(u.DisplayName), std::string_view(u.Username), std::string_view(u.Email)}) {
    std::string_view t = base::TrimSpace(n);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

base::Error requestRefusal(int status, std::string code, std::string message) {
  return RequestFailure(RequestError{status, std::move(code), std::move(message), "", "", std::nullopt});
}

base::Error withRequest(int status, std::string code, std::string message, const model::E2ERequest& r) {
  return RequestFailure(RequestError{status, std::move(code), std::move(message), "", "", r});
}

}  // namespace

base::Error RequestFailure(RequestError e) {
  std::string text = e.Code + ": " + e.Message;
  return base::Error(std::move(text)).WithPayload(std::move(e));
}

Requests::Requests(RequestsOptions o) : o_(std::move(o)), locks_(std::make_unique<keylock::Map>()) {
  if (!o_.Now) o_.Now = [] { return base::Now(); };
}

Requests::~Requests() = default;

bool Requests::MayDecide(const model::E2ERequest& r, std::optional<int64_t> platform) {
  return !platform || !r.ProviderID || *r.ProviderID == *platform;
}

base::Result<Requests::Filed> Requests::Create(const base::Context& ctx, const model::User* person,
                                               const model::Storage* storage, std::string_view path,
                                               std::string_view kind, std::string_view reason,
                                               const Caller& caller) const {
  ExpireDue(ctx);
  if (person == nullptr || storage == nullptr) {
    return base::Fail(requestRefusal(401, "unauthorized", "a request is a signed-in person's, about a storage"));
  }
  std::string k = base::ToLower(base::TrimSpace(kind));
  std::string rel = acl::CleanRel(path);
  if (k != KindFile && k != KindFolder && k != KindNewFolder) {
    return base::Fail(requestRefusal(400, "bad_request", "kind must be folder, new_folder or file"));
  }
  if (k == KindFile && rel.empty()) return base::Fail(requestRefusal(400, "bad_request", "a file request names the file"));
  if (IsEncryptionName(rel)) {
    return base::Fail(requestRefusal(
        400, "bad_request", "a request names what is to be encrypted, not a key file or an encrypted file"));
  }
  std::string why = requestCut(base::TrimSpace(reason), kMaxReasonChars);
  if (why.empty()) {
    return base::Fail(requestRefusal(400, "reason_required",
                                     "say why it must be encrypted (`reason`): the administrator who decides reads it"));
  }
  if (!o_.Policy || !o_.Store) return base::Fail(base::Error(ErrPolicyUndecided));
  auto v = o_.Policy->AnswerForRequest(ctx, person, storage, rel, k);
  if (!v) {
    if (base::Is(v.error(), ErrKindMismatch)) {
      return base::Fail(requestRefusal(400, "kind_mismatch",
                                       "kind must be what is there: folder or new_folder for a folder, file for a file"));
    }
    return base::Fail(
        requestRefusal(404, "path_missing", "nothing is there: a request names a folder or a file that exists"));
  }
  if (v->Answer == AnswerAllowed) {
    return base::Fail(RequestFailure(
        {400, "not_requestable", "no approval is needed here: go ahead and encrypt", v->Answer, v->Reason, std::nullopt}));
  }
  if (v->Answer != AnswerRequest) {
    return base::Fail(RequestFailure({400, "not_requestable",
                                      "encrypting here is not allowed, and a request would not change that", v->Answer,
                                      v->Reason, std::nullopt}));
  }
  auto tenant = TRY(o_.Policy->TenantFor(ctx, person, storage));
  model::E2ERequest rec;
  rec.ProviderID = tenant;
  rec.UserID = person->ID;
  rec.Requester = requesterName(*person);
  rec.StorageID = storage->ID;
  rec.Path = ApprovalPath(rel, k);
  rec.Kind = k;
  rec.Reason = why;
  rec.Status = "pending";
  const base::Time now = o_.Now();
  rec.ExpiresAt = now + kApprovalTTL;

  model::E2ERequest stored;
  {
    // One person's filings one at a time: the count and the insert agree.
    keylock::Release release = locks_->Lock("e2e-request:" + std::to_string(person->ID));
    base::Defer unlock{[&] { release(); }};
    model::E2ERequestFilter f;
    f.UserID = person->ID;
    f.Status = "pending";
    f.Limit = kAdminListMax;
    auto waiting = TRY(o_.Store->ListE2ERequests(ctx, f));
    int count = 0;
    for (const auto& w : waiting) {
      if (w.ExpiresAt <= now) continue;
      if (w.StorageID == rec.StorageID && w.Path == rec.Path && w.Kind == rec.Kind) return Filed{w, false};
      ++count;
    }
    if (count >= kMaxPendingPerPerson) {
      return base::Fail(requestRefusal(
          429, "too_many_pending",
          fmt::format("you have {} encryption requests waiting already; wait for an administrator to answer one",
                      count)));
    }
    stored = TRY(o_.Store->CreateE2ERequest(ctx, rec));
  }
  audit(ctx, stored, "e2e_request.create", caller, "");
  announce(ctx, stored);
  return Filed{stored, true};
}

base::Result<std::vector<model::E2ERequest>> Requests::List(const base::Context& ctx, std::optional<int64_t> tenant,
                                                            std::string_view status) const {
  ExpireDue(ctx);
  std::string s(status.empty() ? std::string_view("pending") : status);
  if (s == "all") {
    s.clear();
  } else if (s != "pending" && s != "approved" && s != "rejected" && s != "expired" && s != "used") {
    return base::Fail(
        requestRefusal(400, "bad_request", "status must be pending, approved, rejected, expired, used or all"));
  }
  model::E2ERequestFilter f;
  f.ProviderID = tenant;
  f.Status = s;
  f.Limit = kAdminListMax;
  return o_.Store->ListE2ERequests(ctx, f);
}

base::Result<std::vector<model::E2ERequest>> Requests::Mine(const base::Context& ctx, int64_t user_id) const {
  ExpireDue(ctx);
  model::E2ERequestFilter f;
  f.UserID = user_id;
  f.Limit = kOwnListMax;
  return o_.Store->ListE2ERequests(ctx, f);
}

base::Result<model::E2ERequest> Requests::Decide(const base::Context& ctx, int64_t id, bool approve,
                                                 std::optional<int64_t> tenant, std::optional<int64_t> platform,
                                                 std::string_view note, const Caller& decider) const {
  ExpireDue(ctx);
  auto got = o_.Store->GetE2ERequest(ctx, id);
  if (!got) {
    if (db::IsNotFound(got.error())) return base::Fail(requestRefusal(404, "not_found", "no such encryption request"));
    return base::Fail(got.error());
  }
  model::E2ERequest r = std::move(*got);
  if (tenant && (!r.ProviderID || *r.ProviderID != *tenant)) {
    return base::Fail(requestRefusal(404, "not_found", "no such encryption request"));
  }
  if (!MayDecide(r, platform)) {
    return base::Fail(
        requestRefusal(403, "not_decidable", "this request belongs to a tenant; that tenant's administrators decide it"));
  }
  if (r.Status != "pending") {
    return base::Fail(withRequest(409, "not_pending", "this request is already " + r.Status, r));
  }
  const base::Time now = o_.Now();
  if (r.ExpiresAt <= now) {
    model::E2ERequest was = r;
    if (!expire(ctx, r, "pending")) {
      if (auto again = o_.Store->GetE2ERequest(ctx, id)) was = std::move(*again);
    } else {
      was.Status = "expired";
      was.DecidedAt = was.ExpiresAt;
    }
    return base::Fail(withRequest(409, "not_pending", "this request is already " + was.Status, was));
  }
  model::E2ERequest next = r;
  next.DecidedBy = decider.ID;
  next.Decider = decider.Name;
  next.DecidedAt = now;
  next.DecisionNote = requestCut(base::TrimSpace(note), kMaxReasonChars);
  std::string action;
  if (approve) {
    next.Status = "approved";
    next.ExpiresAt = now + kApprovalTTL;
    action = "e2e_request.approve";
  } else {
    next.Status = "rejected";
    action = "e2e_request.reject";
  }
  bool changed = TRY(o_.Store->UpdateE2ERequest(ctx, next, "pending"));
  if (!changed) {
    model::E2ERequest fresh = r;
    if (auto again = o_.Store->GetE2ERequest(ctx, id)) fresh = std::move(*again);
    return base::Fail(withRequest(409, "not_pending", "this request was decided meanwhile", fresh));
  }
  audit(ctx, next, action, decider, nlohmann::json{{"note", next.DecisionNote}}.dump());
  announce(ctx, next);
  return next;
}

bool Requests::expire(const base::Context& ctx, model::E2ERequest r, std::string_view from) const {
  r.Status = "expired";
  if (from == "pending") r.DecidedAt = r.ExpiresAt;
  auto changed = o_.Store->UpdateE2ERequest(ctx, r, from);
  if (!changed) {
    base::DefaultLogger().Warn("e2epolicy: could not expire a request", {{"request_id", r.ID}, {"err", changed.error()}});
    return false;
  }
  if (!*changed) return false;
  audit(ctx, r, "e2e_request.expire", Caller{}, nlohmann::json{{"was", from}}.dump());
  return true;
}

int Requests::ExpireDue(const base::Context& ctx) const {
  if (!o_.Store) return 0;
  int total = 0;
  for (std::string_view status : {"pending", "approved"}) {
    for (;;) {
      const base::Time now = o_.Now();
      model::E2ERequestFilter f;
      f.Status = std::string(status);
      f.ExpiresBefore = now;
      f.Limit = kExpiryPage;
      auto due = o_.Store->ListE2ERequests(ctx, f);
      if (!due) {
        base::DefaultLogger().Warn("e2epolicy: could not read the requests to expire",
                                   {{"status", std::string(status)}, {"err", due.error()}});
        break;
      }
      int changed = 0;
      for (const auto& r : *due) {
        if (r.ExpiresAt > now) continue;
        if (expire(ctx, r, status)) ++changed;
      }
      total += changed;
      if (static_cast<int>(due->size()) < kExpiryPage || changed == 0) break;
    }
  }
  return total;
}

void Requests::RunSweeper(const base::Context& ctx) const {
  do {
    ExpireDue(ctx);
  } while (base::Sleep(ctx, std::chrono::hours(1)));
}

void Requests::audit(const base::Context& ctx, const model::E2ERequest& r, std::string_view action, const Caller& who,
                     const std::string& extra) const {
  std::string name;
  if (auto s = o_.Store->GetStorage(ctx, r.StorageID)) name = s->Name;
  nlohmann::json meta{{"storage_id", r.StorageID}, {"path", r.Path},           {"kind", r.Kind},
                      {"status", r.Status},        {"requester", r.Requester}, {"requester_id", r.UserID}};
  if (r.ProviderID) meta["tenant_id"] = *r.ProviderID;
  if (!extra.empty()) {
    auto more = nlohmann::json::parse(extra, nullptr, false);
    if (more.is_object()) meta.update(more);
  }
  Audit(ctx, o_.Store.get(),
        AuditEvent{std::string(action), "e2e_request", std::to_string(r.ID), name + "://" + r.Path, who.ID, who.TokenID,
                   who.IP, meta.dump()});
}

std::vector<int64_t> Requests::platformDeciders(const base::Context& ctx, const model::E2ERequest& r) const {
  if (!o_.Policy || !o_.Policy->MultiTenant()) return {};
  auto super = o_.Store->GetSupertenant(ctx);
  if (!super || !*super) {
    if (!super) base::DefaultLogger().Warn("e2epolicy: the supertenant could not be read", {{"err", super.error()}});
    return {};
  }
  if (r.ProviderID && *r.ProviderID != (*super)->ID) return {};
  auto users = o_.Store->ListUsersByProvider(ctx, (*super)->ID);
  if (!users) {
    base::DefaultLogger().Warn("e2epolicy: the platform's administrators could not be read", {{"err", users.error()}});
    return {};
  }
  std::vector<int64_t> out;
  for (const auto& u : *users)
    if (u.Enabled && u.Role == "admin") out.push_back(u.ID);
  return out;
}

void Requests::announce(const base::Context& ctx, const model::E2ERequest& r) const {
  if (!o_.Notify) return;
  std::string storageName;
  if (auto s = o_.Store->GetStorage(ctx, r.StorageID)) storageName = s->Name;
  RequestNotice n;
  n.StorageID = r.StorageID;
  n.Path = r.Path;
  auto slash = r.Path.rfind('/');
  n.Name = r.Path.empty() ? storageName : slash == std::string::npos ? r.Path : r.Path.substr(slash + 1);
  nlohmann::json meta{{"request_id", r.ID}, {"target_kind", r.Kind}, {"storage", storageName}};
  const base::Context quiet = base::WithoutCancel(ctx);
  auto send = [&](const RequestNotice& one) {
    if (auto st = o_.Notify(quiet, one); !st) {
      base::DefaultLogger().Warn("e2epolicy: request notice not sent", {{"request_id", r.ID}, {"err", st.error()}});
    }
  };
  if (r.Status == "pending") {
    n.Event = "e2e.request_created";
    meta["requester"] = r.Requester;
    meta["reason"] = r.Reason;
    n.Meta = meta.dump();
    auto deciders = platformDeciders(ctx, r);
    if (deciders.empty()) {
      send(n);
      return;
    }
    for (size_t i = 0; i < deciders.size(); ++i) {
      RequestNotice one = n;
      one.To = deciders[i];
      one.NoWebhook = i > 0;
      send(one);
    }
    return;
  }
  if (r.Status == "approved" || r.Status == "rejected") {
    n.Event = "e2e.request_decided";
    meta["decision"] = r.Status;
    meta["note"] = r.DecisionNote;
    meta["decider"] = r.Decider;
    n.Meta = meta.dump();
    n.To = r.UserID;
    send(n);
  }
}

}  // namespace tavmo::e2epolicy
