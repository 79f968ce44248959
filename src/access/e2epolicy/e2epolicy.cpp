#include "access/e2epolicy/e2epolicy.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "access/perm/loader.h"
#include "backends/storage/storage.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::e2epolicy {

namespace {

// The text before the last "/", or the root.
std::string policyParentOf(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(p.substr(0, slash));
}

bool policyNoRow(const base::Error& e) { return db::IsNotFound(e); }

// A storage-relative path as the catalogue stores it: "/" in front, the
// root as "".
std::string policyCataloguePath(std::string_view rel) { return rel.empty() ? std::string() : "/" + std::string(rel); }

}  // namespace

struct Service::facts {
  Settings settings;
  bool admin = false;
  acl::Set set;
};

base::Error Refused(std::string_view reason) {
  return base::Error(fmt::format("{}: {}", ErrEncryptionNotAllowed.message(), reason))
      .WithSentinel(ErrEncryptionNotAllowed)
      .WithPayload(RefusedError{std::string(reason)});
}

std::string KnownPolicy(std::string_view stored) {
  std::string_view w = base::TrimSpace(stored);
  if (w == PolicyOff || w == PolicyAdmins || w == PolicyPermitted || w == PolicyApproval) return std::string(w);
  return std::string(PolicyPermitted);
}

Verdict Decide(const Settings& s, bool admin, bool may_encrypt) {
  if (!s.Ceiling) return {std::string(AnswerDenied), std::string(ReasonTenantDisabled)};
  if (s.Policy == PolicyOff) return {std::string(AnswerDenied), std::string(ReasonPolicyOff)};
  if (s.Policy == PolicyAdmins && !admin) return {std::string(AnswerDenied), std::string(ReasonAdminsOnly)};
  if (admin) return {std::string(AnswerAllowed), ""};
  if (!may_encrypt) return {std::string(AnswerDenied), std::string(ReasonPermission)};
  if (s.Policy == PolicyApproval) return {std::string(AnswerRequest), std::string(ReasonApprovalRequired)};
  return {std::string(AnswerAllowed), ""};
}

Target TargetOf(std::string_view path) {
  std::string rel = acl::CleanRel(path);
  auto slash = rel.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
  if (base::EqualFold(last, ".tavmo-e2e.json")) return {policyParentOf(rel), std::string(KindFolder)};
  if (last.size() >= 5 && base::EqualFold(last.substr(last.size() - 4), ".tve"))
    return {policyParentOf(rel), std::string(KindFile)};
  return {};
}

bool IsEncryptionName(std::string_view path) { return !TargetOf(path).Kind.empty(); }

std::string ApprovalPath(std::string_view path, std::string_view kind) {
  std::string rel = acl::CleanRel(path);
  return kind == KindFile ? policyParentOf(rel) : rel;
}

bool FileThere(const base::Context& ctx, storage::Driver* d, std::string_view path) {
  if (d == nullptr) return false;
  auto st = d->Stat(ctx, path);
  return st && st->Kind != storage::KindDir;
}

bool RelocationEncrypts(const base::Context& ctx, storage::Driver* d, std::string_view from, std::string_view to,
                        bool same_storage) {
  Target dst = TargetOf(to);
  if (dst.Kind.empty()) return false;
  Target src = TargetOf(from);
  if (src.Kind == KindFile && dst.Kind == KindFile) return false;
  if (src.Kind == KindFolder && dst.Kind == KindFolder && same_storage && src.Folder == dst.Folder) return false;
  if (d == nullptr) return true;
  auto st = d->Stat(ctx, from);
  if (!st) return true;
  return st->Kind != storage::KindDir;
}

base::Error DoorError(const model::User* person, const model::Storage* storage, const base::Error& err) {
  if (base::Is(err, ErrEncryptionNotAllowed) || base::Is(err, ErrPolicyUndecided)) return err;
  base::DefaultLogger().Error("e2e policy: could not decide a create",
                              {{"storage_id", storage ? storage->ID : 0}, {"user_id", person ? person->ID : 0},
                               {"err", err}});
  return base::Error(ErrPolicyUndecided);
}

Service::Service(Options o) : o_(std::move(o)) {
  if (!o_.ACL && o_.Store) o_.ACL = std::make_shared<acl::Resolver>(o_.Store, perm::NewLoader(o_.Store));
  if (!o_.Now) o_.Now = [] { return base::Now(); };
}

std::shared_ptr<Service> New(Options o) { return std::make_shared<Service>(std::move(o)); }

base::Result<std::optional<int64_t>> Service::TenantFor(const base::Context& ctx, const model::User* person,
                                                        const model::Storage* storage) const {
  if (!o_.MultiTenant || !o_.Store) return std::optional<int64_t>();
  std::optional<int64_t> own;
  if (person != nullptr && person->ProviderID) {
    auto t = o_.Store->GetProvider(ctx, *person->ProviderID);
    if (!t) return base::Fail(base::Wrapf(t.error(), "e2epolicy: tenant of user {}", person->ID));
    if (!t->IsSupertenant) return std::optional<int64_t>(t->ID);
    own = t->ID;
  }
  if (storage != nullptr) {
    auto id = o_.Store->GetProviderIDForStorage(ctx, storage->ID);
    if (!id) return base::Fail(base::Wrapf(id.error(), "e2epolicy: tenant of storage {}", storage->ID));
    if (*id) return std::optional<int64_t>(**id);
  }
  return own;
}

base::Result<Settings> Service::PolicyFor(const base::Context& ctx, std::optional<int64_t> tenant) const {
  Settings s;
  if (!o_.Store) return s;
  if (o_.MultiTenant && tenant) {
    auto e = o_.Store->GetProviderE2E(ctx, *tenant);
    if (!e) return base::Fail(base::Wrapf(e.error(), "e2epolicy: tenant {}", *tenant));
    s.Ceiling = e->Allowed;
    s.Policy = KnownPolicy(e->Policy);
    return s;
  }
  auto v = o_.Store->GetSetting(ctx, SettingPolicy);
  if (!v && !policyNoRow(v.error()))
    return base::Fail(base::Wrapf(v.error(), "e2epolicy: {}", SettingPolicy));
  s.Policy = KnownPolicy(v ? *v : "");
  return s;
}

base::Result<Service::facts> Service::factsFor(const base::Context& ctx, const model::User* person,
                                               const model::Storage& storage) const {
  facts f;
  std::optional<int64_t> tenant = TRY(TenantFor(ctx, person, &storage));
  f.settings = TRY(PolicyFor(ctx, tenant));
  f.admin = person != nullptr && person->Role == "admin";
  if (!o_.ACL) return base::Fail("e2epolicy: permissions: no access resolver");
  auto set = o_.ACL->LoadSet(ctx, person, &storage);
  if (!set) return base::Fail(base::Wrap(set.error(), "e2epolicy: permissions"));
  f.set = std::move(*set);
  return f;
}

std::shared_ptr<storage::Driver> Service::reachable(const base::Context& ctx, int64_t storage) const {
  if (!o_.Drivers) return nullptr;
  auto d = o_.Drivers(ctx, storage);
  if (!d) {
    base::DefaultLogger().Debug("e2epolicy: the storage's own answer is not available; the catalogue's stands",
                                {{"storage_id", storage}, {"err", d.error()}});
    return nullptr;
  }
  return *d;
}

base::Result<bool> Service::folderIsNew(const base::Context& ctx, const model::Storage& storage,
                                        const std::string& path) const {
  auto held = o_.Store->HasLiveNodesUnder(ctx, storage.ID, policyCataloguePath(path));
  if (!held) return base::Fail(base::Wrap(held.error(), "e2epolicy: what the folder holds"));
  if (*held) return false;
  if (!o_.Drivers) return true;
  auto d = reachable(ctx, storage.ID);
  if (!d) return false;
  auto list = d->List(ctx, path);
  if (!list) {
    if (base::Is(list.error(), storage::ErrNotFound)) return true;
    base::DefaultLogger().Debug("e2epolicy: a folder the storage could not list is not new",
                                {{"storage_id", storage.ID}, {"err", list.error()}});
    return false;
  }
  return list->empty();
}

base::Result<std::vector<Service::place>> Service::approvalPlaces(const base::Context& ctx,
                                                                  const model::Storage& storage,
                                                                  const std::string& path,
                                                                  std::string_view kind) const {
  std::vector<place> out;
  if (kind == KindFile) {
    out.push_back({std::string(KindFile), policyParentOf(path)});
  } else if (kind == KindNewFolder) {
    out.push_back({std::string(KindNewFolder), path});
  } else {
    out.push_back({std::string(KindFolder), path});
    if (!path.empty() && TRY(folderIsNew(ctx, storage, path)))
      out.push_back({std::string(KindNewFolder), policyParentOf(path)});
  }
  return out;
}

base::Status Service::useApproval(const base::Context& ctx, const model::User& person,
                                  const model::Storage& storage, const std::vector<place>& places,
                                  const std::string& folder) const {
  for (const place& p : places) {
    auto req = o_.Store->FindApprovedE2ERequest(ctx, person.ID, storage.ID, p.Path, p.Kind, o_.Now());
    if (!req) {
      if (policyNoRow(req.error())) continue;
      return base::Fail(base::Wrap(req.error(), "e2epolicy: approval"));
    }
    model::E2ERequest used = *req;
    used.Status = "used";
    used.UsedAt = o_.Now();
    auto changed = o_.Store->UpdateE2ERequest(ctx, used, "approved");
    if (!changed) return base::Fail(base::Wrapf(changed.error(), "e2epolicy: use approval {}", used.ID));
    if (!*changed) continue;
    if (o_.OnUse) o_.OnUse(ctx, used, &person, folder);
    return base::Ok();
  }
  return base::Fail(Refused(ReasonApprovalRequired));
}

base::Status Service::checkCreate(const base::Context& ctx, const model::User* person,
                                  const model::Storage* storage, std::string_view path, approvals use) const {
  Target t = TargetOf(path);
  if (t.Kind.empty()) return base::Ok();
  if (person == nullptr || storage == nullptr) return base::Fail(Refused(ReasonPermission));
  facts f = TRY(factsFor(ctx, person, *storage));
  std::string at = t.Kind == KindFile ? acl::CleanRel(path) : t.Folder;
  Verdict v = Decide(f.settings, f.admin, f.set.Can(at, "files.encrypt"));
  if (v.Answer == AnswerAllowed) return base::Ok();
  if (v.Answer == AnswerRequest && use != approvals::kNone) {
    std::vector<place> places = TRY(approvalPlaces(ctx, *storage, at, t.Kind));
    if (use == approvals::kSpend) return useApproval(ctx, *person, *storage, places, t.Folder);
    for (const place& p : places) {
      auto req = o_.Store->FindApprovedE2ERequest(ctx, person->ID, storage->ID, p.Path, p.Kind, o_.Now());
      if (req) return base::Ok();
      if (!policyNoRow(req.error())) return base::Fail(base::Wrap(req.error(), "e2epolicy: approval"));
    }
    return base::Fail(Refused(ReasonApprovalRequired));
  }
  return base::Fail(Refused(v.Reason));
}

base::Status Service::CheckCreate(const base::Context& ctx, const model::User* person,
                                  const model::Storage* storage, std::string_view path) const {
  return checkCreate(ctx, person, storage, path, approvals::kSpend);
}

base::Status Service::CheckCreateWithoutApproval(const base::Context& ctx, const model::User* person,
                                                 const model::Storage* storage, std::string_view path) const {
  return checkCreate(ctx, person, storage, path, approvals::kNone);
}

base::Status Service::CheckCreateApproved(const base::Context& ctx, const model::User* person,
                                          const model::Storage* storage, std::string_view path) const {
  return checkCreate(ctx, person, storage, path, approvals::kLook);
}

base::Result<bool> Service::carriesEncryption(const base::Context& ctx, int64_t storage,
                                              const std::string& path) const {
  auto nodes = o_.Store->ListNodesUnder(ctx, storage, policyCataloguePath(path), false);
  if (!nodes) return base::Fail(base::Wrap(nodes.error(), "e2epolicy: what the copied folder holds"));
  for (const model::Node& n : *nodes)
    if (n.Type == "file" && IsEncryptionName(n.Path)) return true;
  return false;
}

base::Status Service::CheckCopy(const base::Context& ctx, const model::User* person, const model::Storage* dest,
                                std::string_view dest_path, int64_t src_storage, std::string_view src_path,
                                bool src_is_folder) const {
  if (!src_is_folder) return CheckCreate(ctx, person, dest, dest_path);
  std::string dst = acl::CleanRel(dest_path);
  std::optional<facts> f;
  if (person != nullptr && dest != nullptr) {
    f = TRY(factsFor(ctx, person, *dest));
    if (Decide(f->settings, f->admin, f->set.Can(dst, "files.encrypt")).Answer == AnswerAllowed) return base::Ok();
  }
  if (!o_.Store) return base::Ok();
  if (!TRY(carriesEncryption(ctx, src_storage, acl::CleanRel(src_path)))) return base::Ok();
  if (!f) return base::Fail(Refused(ReasonPermission));
  Verdict v = Decide(f->settings, f->admin, f->set.Can(dst, "files.encrypt"));
  if (v.Answer == AnswerRequest && !dst.empty())
    return useApproval(ctx, *person, *dest, {{std::string(KindNewFolder), policyParentOf(dst)}}, dst);
  if (v.Answer == AnswerRequest) return base::Fail(Refused(ReasonApprovalRequired));
  return base::Fail(Refused(v.Reason));
}

base::Result<bool> Service::SourceIsFolder(const base::Context& ctx, int64_t src_storage, storage::Driver* d,
                                           std::string_view path) const {
  std::string rel = acl::CleanRel(path);
  if (rel.empty()) return true;
  std::shared_ptr<storage::Driver> held;
  if (d == nullptr && o_.Drivers) {
    auto got = o_.Drivers(ctx, src_storage);
    if (!got) return base::Fail(base::Wrapf(got.error(), "e2epolicy: storage {}", src_storage));
    held = *got;
    d = held.get();
  }
  if (d != nullptr) {
    auto st = d->Stat(ctx, rel);
    if (!st) {
      if (base::Is(st.error(), storage::ErrNotFound)) return false;
      return base::Fail(base::Wrap(st.error(), "e2epolicy: stat the copied item"));
    }
    return st->Kind == storage::KindDir;
  }
  if (!o_.Store) return false;
  auto n = o_.Store->GetNodeByPath(ctx, src_storage, pathkey::Hash(src_storage, rel));
  if (!n) {
    if (policyNoRow(n.error())) return false;
    return base::Fail(base::Wrap(n.error(), "e2epolicy: node lookup"));
  }
  return n->Type != "file";
}

// ---- answers for display --------------------------------------------------------------

base::Result<std::string> Service::kindAt(const base::Context& ctx, const model::Storage& storage,
                                          const std::string& path) const {
  if (path.empty()) return std::string(KindFolder);
  auto n = o_.Store->GetNodeByPath(ctx, storage.ID, pathkey::Hash(storage.ID, policyCataloguePath(path)));
  if (n) return std::string(n->Type == "file" ? KindFile : KindFolder);
  if (!policyNoRow(n.error())) return base::Fail(base::Wrap(n.error(), "e2epolicy: node lookup"));
  auto d = reachable(ctx, storage.ID);
  if (!d) return std::string();
  auto st = d->Stat(ctx, path);
  if (!st) {
    if (base::Is(st.error(), storage::ErrNotFound)) return std::string();
    return base::Fail(base::Wrap(st.error(), "e2epolicy: stat"));
  }
  return std::string(st->Kind == storage::KindDir ? KindFolder : KindFile);
}

base::Result<Verdict> Service::answer(const base::Context& ctx, const facts& f, const model::User& person,
                                      const model::Storage& storage, const std::string& path, std::string_view kind,
                                      bool filing) const {
  Verdict v = Decide(f.settings, f.admin, f.set.Can(path, "files.encrypt"));
  if (v.Answer != AnswerRequest) return v;
  std::string there = TRY(kindAt(ctx, storage, path));
  std::string settled;
  if (kind.empty()) {
    settled = there == KindFile ? std::string(KindFile) : std::string(KindFolder);
  } else if (kind == KindFile && there != KindFolder) {
    settled = std::string(KindFile);
  } else if ((kind == KindFolder || kind == KindNewFolder) && there != KindFile) {
    settled = std::string(kind);
  } else {
    return base::Fail(ErrKindMismatch);
  }
  std::vector<place> places = TRY(approvalPlaces(ctx, storage, path, settled));
  for (const place& p : places) {
    auto req = o_.Store->FindApprovedE2ERequest(ctx, person.ID, storage.ID, p.Path, p.Kind, o_.Now());
    if (req) return Verdict{std::string(AnswerAllowed), ""};
    if (!policyNoRow(req.error())) return base::Fail(base::Wrap(req.error(), "e2epolicy: approval lookup"));
  }
  if (filing && there.empty()) return base::Fail(ErrNothingThere);
  return v;
}

namespace {

Verdict policyDenied() { return {std::string(AnswerDenied), std::string(ReasonPermission)}; }

void warnDenied(const model::User* person, const model::Storage* storage, const base::Error& err) {
  base::DefaultLogger().Warn("e2epolicy: no answer, denying",
                             {{"user_id", person ? person->ID : 0}, {"storage_id", storage ? storage->ID : 0},
                              {"err", err}});
}

}  // namespace

Verdict Service::AnswerForKind(const base::Context& ctx, const model::User* person, const model::Storage* storage,
                               std::string_view path, std::string_view kind) const {
  if (person == nullptr || storage == nullptr || !o_.Store) return policyDenied();
  auto f = factsFor(ctx, person, *storage);
  if (!f) {
    warnDenied(person, storage, f.error());
    return policyDenied();
  }
  auto v = answer(ctx, *f, *person, *storage, acl::CleanRel(path), kind, false);
  if (!v) {
    if (!base::Is(v.error(), ErrKindMismatch)) warnDenied(person, storage, v.error());
    return policyDenied();
  }
  return *v;
}

Verdict Service::AnswerFor(const base::Context& ctx, const model::User* person, const model::Storage* storage,
                           std::string_view path) const {
  return AnswerForKind(ctx, person, storage, path, "");
}

std::vector<Verdict> Service::VerdictsFor(const base::Context& ctx, const model::User* person,
                                          const model::Storage* storage, const std::vector<Ask>& asks) const {
  std::vector<Verdict> out(asks.size(), policyDenied());
  if (person == nullptr || storage == nullptr || !o_.Store) return out;
  auto f = factsFor(ctx, person, *storage);
  if (!f) {
    warnDenied(person, storage, f.error());
    return out;
  }
  for (size_t i = 0; i < asks.size(); ++i) {
    auto v = answer(ctx, *f, *person, *storage, acl::CleanRel(asks[i].Rel), asks[i].Kind, false);
    if (v) {
      out[i] = std::move(*v);
      continue;
    }
    if (base::Is(v.error(), ErrKindMismatch)) continue;
    // Whatever failed would fail the asks after it too.
    warnDenied(person, storage, v.error());
    break;
  }
  return out;
}

std::vector<std::string> Service::AnswersForKinds(const base::Context& ctx, const model::User* person,
                                                  const model::Storage* storage, const std::vector<Ask>& asks) const {
  std::vector<std::string> out;
  for (auto& v : VerdictsFor(ctx, person, storage, asks)) out.push_back(std::move(v.Answer));
  return out;
}

std::vector<std::string> Service::AnswersFor(const base::Context& ctx, const model::User* person,
                                             const model::Storage* storage,
                                             const std::vector<std::string>& paths) const {
  std::vector<Ask> asks;
  for (const auto& p : paths) asks.push_back({p, ""});
  return AnswersForKinds(ctx, person, storage, asks);
}

base::Result<Verdict> Service::AnswerForRequest(const base::Context& ctx, const model::User* person,
                                                const model::Storage* storage, std::string_view path,
                                                std::string_view kind) const {
  if (person == nullptr || storage == nullptr || !o_.Store) return policyDenied();
  auto f = factsFor(ctx, person, *storage);
  if (!f) {
    warnDenied(person, storage, f.error());
    return policyDenied();
  }
  auto v = answer(ctx, *f, *person, *storage, acl::CleanRel(path), kind, true);
  if (!v) {
    if (base::Is(v.error(), ErrKindMismatch) || base::Is(v.error(), ErrNothingThere)) return base::Fail(v.error());
    warnDenied(person, storage, v.error());
    return policyDenied();
  }
  return *v;
}

// ---- audit and the carried policy -------------------------------------------------------

void Audit(const base::Context& ctx, db::Store* store, const AuditEvent& e) {
  if (store == nullptr) return;
  nlohmann::json meta = nlohmann::json::object();
  if (!e.Metadata.empty()) {
    auto parsed = nlohmann::json::parse(e.Metadata, nullptr, false);
    if (parsed.is_object()) meta = std::move(parsed);
  }
  if (!e.TargetName.empty()) meta["target_name"] = e.TargetName;
  if (e.TokenID) meta["token_id"] = *e.TokenID;
  model::AuditEntry row;
  row.UserID = e.ActorID;
  row.Action = e.Action;
  row.TargetType = e.TargetType;
  row.TargetID = e.TargetID;
  row.Metadata = meta.dump();
  row.IP = e.IP;
  row.CreatedAt = base::Now();
  auto [actx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(5));
  auto st = store->InsertAuditEntry(actx, row);
  cancel();
  if (!st) base::DefaultLogger().Warn("e2epolicy: audit row not written", {{"action", e.Action}, {"err", st.error()}});
}

base::Result<bool> CarryInstancePolicy(const base::Context& ctx, db::Store* store, bool multi_tenant, base::Time now) {
  if (!multi_tenant || store == nullptr) return false;
  auto marked = store->GetSetting(ctx, SettingPolicyCarried);
  if (marked) return false;
  if (!policyNoRow(marked.error()))
    return base::Fail(base::Wrapf(marked.error(), "e2epolicy: {}", SettingPolicyCarried));
  auto super = store->GetSupertenant(ctx);
  if (!super) {
    if (policyNoRow(super.error())) return false;
    return base::Fail(base::Wrap(super.error(), "e2epolicy: the supertenant"));
  }
  if (!*super) return false;
  auto v = store->GetSetting(ctx, SettingPolicy);
  if (!v && !policyNoRow(v.error())) return base::Fail(base::Wrapf(v.error(), "e2epolicy: {}", SettingPolicy));
  std::string word(base::TrimSpace(v ? *v : ""));
  bool carried = false;
  if (word == PolicyOff || word == PolicyAdmins || word == PolicyApproval) {
    const model::Provider& t = **super;
    auto e2e = store->GetProviderE2E(ctx, t.ID);
    if (!e2e) return base::Fail(base::Wrap(e2e.error(), "e2epolicy: the supertenant's policy"));
    if (KnownPolicy(e2e->Policy) == PolicyPermitted) {
      if (auto st = store->SetProviderE2EPolicy(ctx, t.ID, word); !st)
        return base::Fail(base::Wrap(st.error(), "e2epolicy: carry the policy"));
      base::DefaultLogger().Info("e2e policy: this install's policy now binds the platform's own tenant",
                                 {{"policy", word}, {"tenant_id", t.ID}, {"from", SettingPolicy}});
      Audit(ctx, store,
            AuditEvent{"e2e_policy.update", "e2e_policy", std::to_string(t.ID), t.Name, std::nullopt, std::nullopt, "",
                       nlohmann::json{{"before", PolicyPermitted}, {"after", word}, {"carried_from", SettingPolicy}}
                           .dump()});
      carried = true;
    }
  }
  if (auto st = store->UpsertSetting(ctx, SettingPolicyCarried, base::FormatRFC3339(now)); !st)
    return base::Fail(base::Wrapf(st.error(), "e2epolicy: {}", SettingPolicyCarried));
  return carried;
}

UseFunc UseRecorder(std::shared_ptr<db::Store> store) {
  return [store = std::move(store)](const base::Context& ctx, const model::E2ERequest& req,
                                    const model::User* person, const std::string& folder) {
    if (!store) return;
    std::string name;
    if (auto s = store->GetStorage(ctx, req.StorageID)) name = s->Name;
    nlohmann::json meta{{"storage_id", req.StorageID}, {"path", req.Path},           {"kind", req.Kind},
                        {"status", req.Status},        {"requester", req.Requester}, {"requester_id", req.UserID},
                        {"encrypted", name + "://" + folder}};
    if (req.ProviderID) meta["tenant_id"] = *req.ProviderID;
    std::optional<int64_t> actor;
    if (person != nullptr && person->ID > 0) actor = person->ID;
    Audit(ctx, store.get(),
          AuditEvent{"e2e_request.use", "e2e_request", std::to_string(req.ID), name + "://" + req.Path, actor,
                     std::nullopt, "", meta.dump()});
  };
}

}  // namespace tavmo::e2epolicy
