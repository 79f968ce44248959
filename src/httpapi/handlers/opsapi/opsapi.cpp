#include "httpapi/handlers/opsapi/opsapi.h"

#include <charconv>
#include <map>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/e2e/e2e.h"
#include "edge/srvtext/reader.h"
#include "files/ops/service.h"
#include "files/trash/service.h"
#include "kit/tenant/tenant.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/filekit/paths.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/download_rules.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "files/callerfs/reach.h"

namespace tavmo::handlers::opsapi {

namespace {

constexpr int64_t kOpsBodyLimit = 8 * 1024 * 1024;
constexpr size_t kListedSources = 5;

void opsUnavailable(http::ResponseWriter& w) { kit::WriteErrorText(w, 503, "ops queue unavailable"); }

std::optional<int64_t> opsDecimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The texts at key of a JSON object, or nullopt when they are not texts.
std::optional<std::vector<std::string>> opsTexts(const nlohmann::json& j, const char* key) {
  std::vector<std::string> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return std::nullopt;
  for (const auto& v : *it) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

std::optional<std::string> opsText(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int64_t> opsInt(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return int64_t{0};
  if (!it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// The permission each source of kind needs ("" for a copy: editor level).
std::string_view opsSourcePerm(std::string_view kind) {
  if (kind == ops::KindMove) return "files.move";
  if (kind == ops::KindDelete) return "files.delete";
  return "";
}

// The request's context with the language the operation texts are in.
base::Context readerCtx(const http::Request& r) {
  std::string lang = r.QueryValue("lang");
  if (lang.empty()) lang = kit::RequestLang(r);
  return srvtext::WithReaderLang(r.Context(), lang);
}

nlohmann::ordered_json opJSON(const ops::Op& op) {
  nlohmann::ordered_json j;
  to_json(j, op);
  return j;
}

// An operation as the list shows it: five sources and how many there are.
nlohmann::ordered_json newOpListRow(const ops::Op& op) {
  nlohmann::ordered_json full = opJSON(op), out;
  for (auto it = full.begin(); it != full.end(); ++it) {
    if (it.key() != "sources") {
      out[it.key()] = it.value();
      continue;
    }
    nlohmann::ordered_json first = nlohmann::ordered_json::array();
    for (size_t i = 0; i < op.Sources.size() && i < kListedSources; i++) first.push_back(op.Sources[i]);
    out["sources"] = std::move(first);
    out["source_count"] = op.Sources.size();
    if (op.Sources.size() > kListedSources) out["sources_truncated"] = true;
    if (auto dir = commonSourceDir(op.Sources); !dir.empty()) out["source_dir"] = dir;
  }
  return out;
}

// The viewer of a request: its tenant's operations (all without a tenant
// scope), only its own for a caller held to a folder or not administering.
ops::Viewer opsViewer(const base::Context& ctx) {
  ops::Viewer v;
  if (auto scope = kit::ConfinedScope(ctx)) {
    v.StorageIDs = scope->StorageIDs;
    v.Tenant = "tenant:" + std::to_string(scope->ProviderID);
  } else {
    v.All = true;
  }
  if (filekit::CallerRoot(ctx) || !auth::CallerMayAdminister(ctx)) {
    v.Own = true;
    v.Actor = filekit::CurrentUserID(ctx);
  }
  return v;
}

// The in-memory twin of the listing's rule.
bool opsViewerSees(const ops::Viewer& v, const ops::Op& op) {
  if (v.Own && (v.Actor <= 0 || op.ActorID.value_or(0) != v.Actor)) return false;
  if (v.All) return true;
  if (!v.Tenant.empty() && (op.Kind == ops::KindTrashEmpty || op.Kind == ops::KindThumbRepair) && op.Dest == v.Tenant) {
    return true;
  }
  for (int64_t id : v.StorageIDs)
    if (id == op.StorageID || id == op.DestStorageID) return true;
  return false;
}

// Whether every path of op lies inside the caller's root.
bool opInCallerRoot(const base::Context& ctx, db::Store* store, const ops::Op& op) {
  auto root = filekit::CallerRoot(ctx);
  if (!root) return true;
  std::map<int64_t, std::string> names;
  auto within = [&](std::string_view path, int64_t storage_id) {
    auto sep = path.find("://");
    if (sep != std::string_view::npos && sep > 0) {
      return root->Within(path.substr(0, sep), base::Trim(path.substr(sep + 3), "/"));
    }
    auto it = names.find(storage_id);
    if (it == names.end()) it = names.emplace(storage_id, filekit::RootStorageName(ctx, store, storage_id)).first;
    return root->Within(it->second, base::Trim(path, "/"));
  };
  const int64_t dest = ops::destStorageOf(op);
  const std::string_view k = op.Kind;
  if (k == ops::KindCopy || k == ops::KindMove || k == ops::KindDelete || k == ops::KindRename ||
      k == ops::KindPluginAction || k == ops::KindArchiveCreate || k == ops::KindArchiveExtract) {
    for (const auto& s : op.Sources)
      if (!within(s, op.StorageID)) return false;
    if (k == ops::KindDelete || k == ops::KindPluginAction || op.Dest.empty()) return true;
    return within(op.Dest, dest);
  }
  if (k == ops::KindRestore) {
    if (store == nullptr) return false;
    for (const auto& s : op.Sources) {
      auto id = opsDecimal(s);
      if (!id) return false;
      auto node = store->GetNode(ctx, *id);
      if (!node) return false;
      auto [original, known] = trash::OriginalPath(&*node);
      if (!known || !within(original, node->StorageID)) return false;
    }
    return true;
  }
  if (k == ops::KindUploadCommit) {
    if (store == nullptr) return false;
    for (const auto& s : op.Sources) {
      auto up = store->GetStagedUpload(ctx, s);
      if (!up) {
        if (op.Status == ops::StatusPending || op.Status == ops::StatusRunning) return false;
        continue;
      }
      if (!within(up->StorageKey, up->StorageID)) return false;
    }
    return true;
  }
  return false;
}

void opsBadPath(http::ResponseWriter& w, std::string_view entry) {
  kit::WriteJSON(w, 400, nlohmann::ordered_json{{"code", "BAD_PATH"}, {"error", "bad path: " + std::string(entry)}});
}

bool opsBadEntry(std::string_view p) { return p.find("://") != std::string_view::npos || kit::PathHasDotDot(p); }

// The storage and clean paths of storage-qualified sources, or the
// refusal's text.
struct opsBatch {
  int64_t storage = 0;
  std::vector<std::string> paths;
  std::string err;
};

opsBatch resolveBatch(const base::Context& ctx, db::Store* store, const std::vector<std::string>& sources) {
  opsBatch out;
  for (const auto& src : sources) {
    auto [name, rest] = filekit::SplitAdapterPath(src);
    std::optional<model::Storage> st;
    if (name.empty()) {
      auto all = callerfs::TenantStorages(ctx, *store);
      if (!all || all->empty()) return {0, {}, "no storages configured"};
      st = all->front();
    } else {
      auto got = callerfs::TenantStorage(ctx, *store, name);
      if (!got) return {0, {}, "unknown adapter: " + name};
      st = std::move(*got);
    }
    if (out.paths.empty()) {
      out.storage = st->ID;
    } else if (st->ID != out.storage) {
      return {0, {}, "sources span multiple adapters"};
    }
    std::string clean(base::Trim(base::CleanPath("/" + rest), "/"));
    if (clean.empty() || clean == "." || kit::PathHasDotDot(clean)) return {0, {}, "bad source path"};
    out.paths.push_back(std::move(clean));
  }
  return out;
}

// The folder an exact destination or a folder destination lies in, for
// the encryption boundary.
std::string opsDestFolder(std::string_view dest) {
  std::string rel = bareRel(dest);
  if (dest.ends_with("/") || rel.empty()) return rel;
  std::string dir = base::PathDir(rel);
  return dir == "." ? std::string() : dir;
}

// The answer to a submission the queue refused: a folder into itself in
// the caller's words, a gate's own answer, else the refusal as it stands.
void refuseSubmission(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  if (base::Is(err, ops::ErrIntoItself)) return kit::WriteError(w, r, 400, "into_itself", {}, {"code", "INTO_ITSELF"});
  if (!kit::AnswerGate(w, r, err)) kit::WriteErrorText(w, 400, err.message());
}

}  // namespace

std::string badTransferName(std::string_view name) {
  if (name == "." || name == "..") return "name must not be . or ..";
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return "name must be a single path segment";
  }
  if (name.size() >= 256) return "name is longer than 255 bytes";
  return "";
}

std::string commonSourceDir(const std::vector<std::string>& sources) {
  std::vector<std::string> shared;
  bool first = true;
  for (const auto& s : sources) {
    std::string rel(base::Trim(s, "/"));
    std::vector<std::string> segs;
    if (auto cut = rel.rfind('/'); cut != std::string::npos) {
      for (auto seg : base::Split(rel.substr(0, cut), "/")) segs.emplace_back(seg);
    }
    if (first) {
      shared = std::move(segs);
      first = false;
    } else {
      size_t n = 0;
      while (n < shared.size() && n < segs.size() && shared[n] == segs[n]) n++;
      shared.resize(n);
    }
    if (shared.empty()) return "";
  }
  return base::Join(shared, "/");
}

std::string bareRel(std::string_view path) {
  if (auto sep = path.find("://"); sep != std::string_view::npos) {
    std::string_view rest = base::Trim(path.substr(sep + 3), "/");
    if (!rest.empty()) return std::string(rest);
  }
  return std::string(base::Trim(path, "/"));
}

std::string opLandsAt(std::string_view dest, std::string_view source) {
  if (!dest.ends_with("/")) return bareRel(dest);
  std::string folder = bareRel(dest);
  std::string leaf = base::PathBase(base::Trim(source, "/"));
  return std::string(base::Trim(folder.empty() ? leaf : folder + "/" + leaf, "/"));
}

bool Ops::opAllow(http::ResponseWriter& w, const http::Request& r, int64_t storage_id, std::string_view path,
                  std::string_view perm, std::string_view message) const {
  const base::Context& ctx = r.Context();
  if (!filekit::RootAllows(ctx, Store.get(), storage_id, path)) {
    kit::WriteErrorText(w, 403, "path outside confined root");
    return false;
  }
  if (filekit::RefuseUnavailableID(w, r, Store.get(), storage_id, path)) return false;
  if (!perm.empty()) {
    kit::PermVerdict v = kit::ACLCanID(ctx, ACL.get(), Store.get(), storage_id, path, perm);
    if (v) return true;
    if (!v.WritePerm(r, w)) kit::WriteErrorText(w, 403, message);
    return false;
  }
  if (!ACL) return true;
  auto st = Store->GetStorage(ctx, storage_id);
  auto set = st ? ACL->LoadSet(ctx, auth::UserFrom(ctx), *st) : base::Result<kit::SetPtr>(base::Fail("no storage"));
  if (set && *set && (*set)->Effective(kit::CleanRel(path)) >= kit::kLevelEditor) return true;
  kit::WriteErrorText(w, 403, message);
  return false;
}

bool Ops::refuseReadOnly(http::ResponseWriter& w, const http::Request& r, std::string_view kind, int64_t src,
                         int64_t dest) const {
  auto refuses = [&](int64_t id) {
    auto st = Store->GetStorage(r.Context(), id);
    if (!st || !st->ReadOnly) return false;
    kit::WriteError(w, r, 403, "read_only", {{"storage", st->Name}}, {"code", "READ_ONLY"});
    return true;
  };
  if ((kind == ops::KindMove || kind == ops::KindDelete) && refuses(src)) return true;
  return (kind == ops::KindCopy || kind == ops::KindMove) && refuses(dest);
}

bool Ops::gateOp(http::ResponseWriter& w, const http::Request& r, std::string_view kind, int64_t src, int64_t dest,
                 const std::vector<std::string>& sources, std::string_view target) const {
  ops::TargetLists t = ops::Targets(kind, sources, target);
  if (kit::Gate(w, r, ACL.get(), src, t.Sources)) return true;
  return !t.Dests.empty() && kit::Gate(w, r, ACL.get(), dest, t.Dests);
}

bool Ops::refuseDownloadLifts(http::ResponseWriter& w, const http::Request& r, int64_t src,
                              const std::vector<std::string>& sources, int64_t dest, std::string_view target) const {
  for (const auto& s : sources) {
    if (kit::RefuseDownloadLift(w, r, ACL.get(), Store.get(), StorageResolver, src, s, dest, opLandsAt(target, s))) {
      return true;
    }
  }
  return false;
}

std::optional<base::Context> Ops::refuseE2E(http::ResponseWriter& w, http::Request& r, std::string_view kind,
                                            int64_t src, const std::vector<std::string>& sources, int64_t dest,
                                            std::string_view target) const {
  const base::Context& ctx = r.Context();
  if (auto st = e2e::GuardTransfer(ctx, Store.get(), src, sources, dest, opsDestFolder(target)); !st) {
    kit::RefuseTransfer(w, r, st.error());
    return std::nullopt;
  }
  std::vector<std::string> settled;
  if (kind == ops::KindCopy) {
    if (E2EPolicy && !target.empty()) {
      for (const auto& s : sources) {
        auto v = E2EPolicy->CopyAt(w, r, src, s, dest, opLandsAt(target, s));
        if (v.refused) return std::nullopt;
        if (v.settled) settled.push_back(s);
      }
    }
  } else if (kind == ops::KindMove && !target.empty() && !target.ends_with("/")) {
    for (const auto& s : sources) {
      if (!E2EPolicy) {
        settled.push_back(s);
        continue;
      }
      auto v = E2EPolicy->RenameAt(w, r, src, s, dest, bareRel(target));
      if (v.refused) return std::nullopt;
      if (v.settled) settled.push_back(s);
    }
  }
  return ops::WithEncryptionSettled(ctx, std::move(settled));
}

void Ops::Submit(http::ResponseWriter& w, http::Request& r) const {
  auto [raw, read] = filekit::ConfinedBody(w, r, kOpsBodyLimit);
  if (!read) return;
  auto j = nlohmann::json::parse(raw, nullptr, false);
  std::optional<std::string> kind, dest;
  std::optional<int64_t> sid, did;
  std::optional<std::vector<std::string>> sources;
  if (j.is_object()) {
    kind = opsText(j, "kind");
    dest = opsText(j, "dest");
    sid = opsInt(j, "storage_id");
    did = opsInt(j, "dest_storage_id");
    sources = opsTexts(j, "sources");
  }
  if (!kind || !dest || !sid || !did || !sources) {
    kit::WriteBadJSON(w, r);
    return;
  }
  if (*kind != ops::KindCopy && *kind != ops::KindMove && *kind != ops::KindDelete) {
    kit::WriteError(w, r, 400, "bad_kind", {}, {"code", "BAD_KIND"});
    return;
  }
  if (!auth::AllowVerb(w, r, *kind == ops::KindDelete ? "delete" : "write")) return;
  if (!Service) return opsUnavailable(w);
  if (!kit::OwnsStorage(w, r, *sid, "storage")) return;
  if (*did != 0 && !kit::OwnsStorage(w, r, *did, "storage")) return;
  for (const auto& s : *sources)
    if (opsBadEntry(s)) return opsBadPath(w, s);
  if (opsBadEntry(*dest)) return opsBadPath(w, *dest);

  const int64_t destStorage = *did != 0 ? *did : *sid;
  std::vector<std::string> clean;
  for (const auto& s : *sources) clean.push_back(bareRel(s));
  const std::string cleanDest = bareRel(*dest);
  const bool hasDest = *kind != ops::KindDelete && !dest->empty();
  const base::Context& ctx = r.Context();
  for (const auto& s : clean) {
    if (!filekit::RootAllows(ctx, Store.get(), *sid, s)) return kit::WriteErrorText(w, 403, "path outside confined root");
  }
  if (hasDest && !filekit::RootAllows(ctx, Store.get(), destStorage, cleanDest)) {
    return kit::WriteErrorText(w, 403, "path outside confined root");
  }
  if (refuseReadOnly(w, r, *kind, *sid, destStorage)) return;
  if (gateOp(w, r, *kind, *sid, destStorage, *sources, *dest)) return;
  for (size_t i = 0; i < clean.size(); i++) {
    if (!opAllow(w, r, *sid, clean[i], opsSourcePerm(*kind), "insufficient permission: " + (*sources)[i])) return;
  }
  if (hasDest) {
    if (!opAllow(w, r, destStorage, cleanDest, *kind == ops::KindMove ? "files.move" : "files.create",
                 "insufficient permission (dest)")) {
      return;
    }
    if (refuseDownloadLifts(w, r, *sid, clean, destStorage, *dest)) return;
  }
  std::optional<base::Context> sctx = ctx;
  if (*kind != ops::KindDelete) {
    sctx = refuseE2E(w, r, *kind, *sid, clean, destStorage, *dest);
    if (!sctx) return;
  }
  auto op = Service->SubmitTo(*sctx, *kind, *sid, *did, *sources, *dest);
  if (!op) return refuseSubmission(w, r, op.error());
  kit::WriteJSON(w, 202, opJSON(*op));
}

void Ops::submitPerVerb(http::ResponseWriter& w, http::Request& r, std::string_view kind) const {
  if (!Service) return opsUnavailable(w);
  auto [raw, read] = filekit::ConfinedBody(w, r, kOpsBodyLimit);
  if (!read) return;
  auto j = nlohmann::json::parse(raw, nullptr, false);
  std::optional<std::vector<std::string>> sources;
  std::optional<std::string> rawTarget, name, sourceDir;
  if (j.is_object()) {
    sources = opsTexts(j, "source");
    rawTarget = opsText(j, "target");
    name = opsText(j, "name");
    sourceDir = opsText(j, "sourceDir");
  }
  if (!sources || !rawTarget || !name || !sourceDir) {
    kit::WriteBadJSON(w, r);
    return;
  }
  if (sources->empty()) {
    kit::WriteErrorText(w, 400, "missing source");
    return;
  }
  const base::Context& ctx = r.Context();
  opsBatch batch = resolveBatch(ctx, Store.get(), *sources);
  if (!batch.err.empty()) {
    kit::WriteErrorText(w, 400, batch.err);
    return;
  }
  const int64_t sid = batch.storage;
  if (kit::Gate(w, r, ACL.get(), sid, ops::Targets(kind, batch.paths, "").Sources)) return;
  for (const auto& s : batch.paths) {
    if (!opAllow(w, r, sid, s, opsSourcePerm(kind), "insufficient permission: " + s)) return;
  }

  std::string target;
  if (!rawTarget->empty()) {
    std::string_view rest = *rawTarget;
    if (auto sep = rest.find("://"); sep != std::string_view::npos) rest = rest.substr(sep + 3);
    rest = base::TrimLeft(rest, "/");
    if (kit::PathHasDotDot(rest)) {
      kit::WriteErrorText(w, 400, "bad target path");
      return;
    }
    target = rest.empty() ? "/" : std::string(rest);
    if (!target.ends_with("/")) target += "/";
  }
  if (!name->empty()) {
    if (kind == ops::KindDelete || batch.paths.size() != 1 || target.empty()) {
      kit::WriteErrorText(w, 400, "name needs a copy or move of exactly one source into a target");
      return;
    }
    if (auto bad = badTransferName(*name); !bad.empty()) {
      kit::WriteErrorText(w, 400, bad);
      return;
    }
    target = std::string(base::TrimLeft(std::string(base::TrimRight(target, "/")) + "/" + *name, "/"));
  }

  int64_t destSid = sid;
  if (kind != ops::KindDelete) {
    auto sep = rawTarget->find("://");
    if (sep != std::string::npos && sep > 0) {
      std::string storageName = rawTarget->substr(0, sep);
      auto st = callerfs::TenantStorage(ctx, *Store, storageName);
      if (!st) {
        kit::WriteErrorText(w, 400, "unknown adapter: " + storageName);
        return;
      }
      destSid = st->ID;
    }
  }
  if (refuseReadOnly(w, r, kind, sid, destSid)) return;
  if (kind != ops::KindDelete && !target.empty()) {
    if (!opAllow(w, r, destSid, base::Trim(target, "/"), kind == ops::KindMove ? "files.move" : "files.create",
                 "insufficient permission (dest)")) {
      return;
    }
    if (refuseDownloadLifts(w, r, sid, batch.paths, destSid, target)) return;
  }
  if (gateOp(w, r, kind, sid, destSid, batch.paths, target)) return;
  std::optional<base::Context> sctx = ctx;
  if (kind != ops::KindDelete) {
    sctx = refuseE2E(w, r, kind, sid, batch.paths, destSid, target);
    if (!sctx) return;
  }
  auto op = Service->SubmitTo(*sctx, kind, sid, destSid, batch.paths, target);
  if (!op) return refuseSubmission(w, r, op.error());
  kit::WriteJSON(w, 202, nlohmann::ordered_json{{"op", opJSON(*op)}});
}

void Ops::SubmitCopy(http::ResponseWriter& w, http::Request& r) const { submitPerVerb(w, r, ops::KindCopy); }
void Ops::SubmitMove(http::ResponseWriter& w, http::Request& r) const { submitPerVerb(w, r, ops::KindMove); }
void Ops::SubmitDelete(http::ResponseWriter& w, http::Request& r) const { submitPerVerb(w, r, ops::KindDelete); }

bool Ops::sees(const http::Request& r, const ops::Op& op) const {
  return opsViewerSees(opsViewer(r.Context()), op) && opInCallerRoot(r.Context(), Store.get(), op);
}

void Ops::List(http::ResponseWriter& w, http::Request& r) const {
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  if (!Service) {
    kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ops", rows}});
    return;
  }
  auto list = Service->ListFor(readerCtx(r), r.QueryValue("status"), opsViewer(r.Context()));
  if (!list) {
    kit::WriteErrorText(w, 500, list.error().message());
    return;
  }
  for (const auto& op : *list) {
    if (opInCallerRoot(r.Context(), Store.get(), op)) rows.push_back(newOpListRow(op));
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ops", std::move(rows)}});
}

std::optional<ops::Op> Ops::visible(http::ResponseWriter& w, http::Request& r) const {
  if (!Service) {
    opsUnavailable(w);
    return std::nullopt;
  }
  auto id = opsDecimal(r.PathValue("id"));
  if (!id) {
    kit::WriteErrorText(w, 400, "bad id");
    return std::nullopt;
  }
  auto op = Service->Get(readerCtx(r), *id);
  if (!op || !sees(r, *op)) {
    kit::WriteErrorText(w, 404, "unknown op");
    return std::nullopt;
  }
  return *op;
}

void Ops::Status(http::ResponseWriter& w, http::Request& r) const {
  auto op = visible(w, r);
  if (op) kit::WriteJSON(w, 200, opJSON(*op));
}

void Ops::Cancel(http::ResponseWriter& w, http::Request& r) const {
  auto op = visible(w, r);
  if (!op) return;
  auto cancelled = Service->Cancel(r.Context(), op->ID);
  if (!cancelled) {
    kit::WriteErrorText(w, 500, cancelled.error().message());
    return;
  }
  if (*cancelled) {
    auto now = Service->Get(readerCtx(r), op->ID);
    kit::WriteJSON(w, 200, nlohmann::ordered_json{{"op", opJSON(now ? *now : *op)}});
    return;
  }
  auto now = Service->Get(r.Context(), op->ID);
  if (now && (now->Status == ops::StatusPending || now->Status == ops::StatusRunning)) {
    kit::WriteError(w, r, 409, "not_cancellable", {}, {"code", "NOT_CANCELLABLE"});
    return;
  }
  kit::WriteError(w, r, 409, "finished", {}, {"code", "FINISHED"});
}

std::shared_ptr<Ops> NewOps(std::shared_ptr<ops::Service> service, std::shared_ptr<db::Store> store,
                            std::shared_ptr<kit::ACLResolver> acl, kit::StorageResolverFunc drivers) {
  auto o = std::make_shared<Ops>();
  o->Service = std::move(service);
  o->Store = std::move(store);
  o->ACL = std::move(acl);
  o->StorageResolver = std::move(drivers);
  return o;
}

void RegisterOps(routes::HandlerSet& set, const std::shared_ptr<Ops>& o) {
  using Op = void (Ops::*)(http::ResponseWriter&, http::Request&) const;
  for (auto [action, op] : {std::pair<const char*, Op>{"Ops.List", &Ops::List},
                            {"Ops.Submit", &Ops::Submit},
                            {"Ops.Status", &Ops::Status},
                            {"Ops.Cancel", &Ops::Cancel},
                            {"Ops.SubmitCopy", &Ops::SubmitCopy},
                            {"Ops.SubmitMove", &Ops::SubmitMove},
                            {"Ops.SubmitDelete", &Ops::SubmitDelete}}) {
    set.Set(action, [o, op](http::ResponseWriter& w, http::Request& r) { ((*o).*op)(w, r); });
  }
}

}  // namespace tavmo::handlers::opsapi
