#include "httpapi/handlers/chunkupload/chunkupload.h"

#include <nlohmann/json.hpp>

#include "backends/staging/staging.h"
#include "backends/storage/guards.h"
#include "base/strings.h"
#include "base/time.h"
#include "content/quota/quota.h"
#include "files/callerfs/files.h"
#include "files/callerfs/session.h"
#include "access/e2epolicy/e2epolicy.h"
#include "catalogue/db/store.h"
#include "signin/principal/principal.h"
#include "kit/syspath/syspath.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/fm/upload_kit.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/kit/uploads.h"
#include "httpapi/handlers/kit/write_gate.h"

namespace tavmo::handlers::chunkupload {

namespace {

constexpr int64_t kBeginBodyLimit = 1 << 20;

struct beginRequest {
  std::string path;
  std::string name;
  int64_t size = 0;
  std::string mime;
  std::string hash;
  int64_t chunk = 0;
};

// The begin body; nullopt when it is not an object of the right types.
std::optional<beginRequest> decodeBegin(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  beginRequest out;
  auto text = [&](const char* key, std::string& into) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  auto number = [&](const char* key, int64_t& into) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    into = it->get<int64_t>();
    return true;
  };
  std::string filename;
  if (!text("path", out.path) || !text("name", out.name) || !text("filename", filename) ||
      !text("mime", out.mime) || !text("hash", out.hash) || !number("size", out.size) ||
      !number("chunk_size", out.chunk)) {
    return std::nullopt;
  }
  if (out.name.empty()) out.name = filename;
  return out;
}

std::string stagedTime(base::Time t) { return base::FormatRFC3339Nano(t); }

// Answers an error of the service by its kind.
void writeServiceErr(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  if (base::Is(err, stagedupload::ErrNotFound)) return kit::WriteErrorText(w, 404, "upload not found");
  if (base::Is(err, stagedupload::ErrBadRequest)) return kit::WriteErrorText(w, 400, err.message());
  if (base::Is(err, stagedupload::ErrConflict)) return kit::WriteErrorText(w, 409, err.message());
  if (base::Is(err, stagedupload::ErrChunkTooLarge)) return kit::WriteErrorText(w, 413, "chunk too large");
  if (base::Is(err, stagedupload::ErrHashMismatch)) return kit::WriteErrorText(w, 422, err.message());
  if (base::Is(err, stagedupload::ErrUnavailable)) return kit::WriteErrorText(w, 503, err.message());
  if (base::Is(err, stagedupload::ErrSnapshotFailed)) return kit::WriteSnapshotFailed(w, r, err);
  if (base::Is(err, stagedupload::ErrIncomplete)) {
    auto gap = base::As<stagedupload::Incomplete>(err);
    kit::WriteJSON(w, 409, nlohmann::ordered_json{{"error", "upload incomplete"},
                                             {"offset", gap ? gap->Offset : 0},
                                             {"total_size", gap ? gap->Total : 0}});
    return;
  }
  if (base::Is(err, quota::kErrExceeded)) {
    kit::WriteError(w, r, 413, "quota_exceeded", {}, {"code", "QUOTA_EXCEEDED"});
    return;
  }
  if (base::Is(err, staging::ErrNotEnoughSpace)) {
    kit::WriteJSON(w, 507, nlohmann::ordered_json{{"code", "NO_DISK_SPACE"}, {"error", err.message()}});
    return;
  }
  writeStagingErr(w, err);
}

// The figures of a manifest every answer about progress carries.
void manifestFigures(nlohmann::ordered_json& out, const staging::Manifest& m) {
  out["offset"] = m.Offset();
  out["received"] = m.Received();
}

}  // namespace

void writeStagingErr(http::ResponseWriter& w, const base::Error& err) {
  int status = 500;
  nlohmann::ordered_json body{{"error", err.message()}};
  if (base::Is(err, staging::ErrUploadNotFound)) {
    status = 404;
  } else if (base::Is(err, staging::ErrInvalidUploadID) || base::Is(err, staging::ErrInvalidPart)) {
    status = 400;
  } else if (base::Is(err, staging::ErrShortPartBody)) {
    status = 400;
    body["code"] = "SHORT_CHUNK";
  } else if (base::Is(err, staging::ErrUploadIncomplete)) {
    status = 409;
  } else if (base::Is(err, staging::ErrNotEnoughSpace)) {
    status = 507;
  }
  kit::WriteJSON(w, status, body);
}

bool StagedUpload::enabled(http::ResponseWriter& w) const {
  if (!Service || !Service->Enabled()) {
    kit::WriteErrorText(w, 501, "staged uploads are not configured");
    return false;
  }
  if (!Files || !Files->StorageResolver || !Files->Store) {
    kit::WriteErrorText(w, 503, "no storage resolver");
    return false;
  }
  return true;
}

std::optional<model::StagedUpload> StagedUpload::authorize(http::ResponseWriter& w, http::Request& r) const {
  if (!enabled(w)) return std::nullopt;
  const base::Context& ctx = r.Context();
  auto row = Service->Owned(ctx, r.PathValue("id"), fm::CurrentUserID(ctx));
  if (!row) {
    if (base::Is(row.error(), stagedupload::ErrNotFound)) {
      kit::WriteErrorText(w, 404, "upload not found");
    } else {
      kit::WriteErrorText(w, 500, row.error().message());
    }
    return std::nullopt;
  }
  if (!kit::OwnsStorage(w, r, row->StorageID, "upload")) return std::nullopt;
  if (kit::Gate(w, r, ACL.get(), row->StorageID, {kit::GateTarget(row->StorageKey, syspath::VerbUpload)})) return std::nullopt;
  if (ACL) {
    auto st = Files->Store->GetStorage(ctx, row->StorageID);
    auto set = st ? ACL->LoadSet(ctx, auth::UserFrom(ctx), *st) : base::Result<kit::SetPtr>(base::Fail("no storage"));
    if (!set || !*set || (*set)->Effective(kit::CleanRel(row->StorageKey)) < kit::kLevelEditor) {
      kit::WriteErrorText(w, 403, "insufficient permission");
      return std::nullopt;
    }
  }
  if (filekit::CallerRoot(ctx)) {
    auto st = Files->Store->GetStorage(ctx, row->StorageID);
    if (!st || !filekit::RootAllowsIn(ctx, &*st, base::TrimLeft(row->StorageKey, "/"))) {
      kit::WriteErrorText(w, 403, "outside confinement root");
      return std::nullopt;
    }
  }
  return std::move(*row);
}

void StagedUpload::Begin(http::ResponseWriter& w, http::Request& r) const {
  if (!enabled(w)) return;
  const base::Context& ctx = r.Context();
  auto raw = http::ReadBody(r, kBeginBodyLimit);
  std::optional<beginRequest> in = raw ? decodeBegin(*raw) : std::nullopt;
  if (!in) {
    kit::WriteBadJSON(w, r);
    return;
  }
  auto dir = Files->resolveAdapterDir(w, r, in->path, "");
  if (!dir) return;
  const model::Storage& st = dir->storage;
  if (st.ReadOnly) {
    kit::WriteError(w, r, 403, "read_only");
    return;
  }

  storage::DriverPtr drv;
  auto driver = [&]() -> bool {
    if (drv) return true;
    auto d = Files->StorageResolver(st.ID);
    if (!d) {
      kit::WriteErrorText(w, 500, "no driver: " + d.error().message());
      return false;
    }
    drv = *d;
    return true;
  };

  auto name = kit::CheckUploadName(in->name);
  if (!name) {
    std::string_view last = in->name;
    if (auto cut = last.find_last_of("/\\"); cut != std::string_view::npos) last = last.substr(cut + 1);
    auto exists = [&](std::string_view n) {
      auto d = Files->StorageResolver(st.ID);
      return d && (*d)->Stat(ctx, fm::JoinRel(dir->folder, n)).has_value();
    };
    if (!kit::KeepsExistingName(name.error(), exists) || !exists(last)) {
      if (!kit::WriteNameRefusal(w, r, name.error())) kit::WriteErrorText(w, 400, name.error().message());
      return;
    }
    name = std::string(last);
  }
  if (in->size < 0) {
    kit::WriteErrorText(w, 400, "bad size");
    return;
  }
  if (!in->hash.empty()) {
    if (auto h = stagedupload::ParseDeclaredHash(in->hash); !h) {
      kit::WriteErrorText(w, 400, h.error().message());
      return;
    }
  }
  const std::string target = fm::JoinRel(dir->folder, *name);
  if (kit::Gate(w, r, ACL.get(), st.ID, {kit::GateTarget(target, syspath::VerbUpload)})) return;

  stagedupload::Service::BeginInput bi;
  bi.StorageID = st.ID;
  bi.Path = target;
  bi.UserID = fm::CurrentUserID(ctx);
  bi.Size = in->size;
  bi.Mime = in->mime;
  bi.Hash = in->hash;
  bi.Chunk = in->chunk;
  if (auto plan = Service->PlanChunk(bi); !plan) {
    kit::WriteErrorText(w, 400, plan.error().message());
    return;
  }

  if (!driver()) return;
  if (!storage::As<storage::Writer>(drv)) {
    kit::WriteErrorText(w, 501, "driver does not support write");
    return;
  }
  if (!judged(w, r, st, target, false)) return;

  auto row = Service->Begin(ctx, bi);
  if (!row) {
    if (base::Is(row.error(), quota::kErrExceeded) || base::Is(row.error(), staging::ErrNotEnoughSpace) ||
        base::Is(row.error(), stagedupload::ErrBadRequest)) {
      writeServiceErr(w, r, row.error());
    } else {
      kit::WriteErrorText(w, 500, row.error().message());
    }
    return;
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"id", row->ID},
                                           {"chunk_size", row->ChunkSize},
                                           {"chunkSize", row->ChunkSize},
                                           {"offset", 0},
                                           {"total_size", row->TotalSize},
                                           {"state", row->State},
                                           {"expires_at", stagedTime(row->ExpiresAt)}});
}

bool StagedUpload::judged(http::ResponseWriter& w, http::Request& r, const model::Storage& st,
                          const std::string& target, bool spend) const {
  std::unique_ptr<callerfs::Session> layer;
  if (Files->Layer) {
    if (auto who = principal::FromRequest(r.Context(), Files->Layer->ACL)) {
      callerfs::SessionOptions o;
      o.Origin = "manager";
      o.Parent = r.Context();
      o.SpendApprovals = spend;
      layer = std::make_unique<callerfs::Session>(Files->Layer, std::move(who), std::move(o));
    }
  }
  if (!layer) {
    kit::WriteErrorText(w, 503, "uploads are not available");
    return false;
  }
  // The folders of the path the transfer makes when they are missing.
  auto ok = layer->files().Writable(st.Name + "://" + target, true);
  if (ok) return true;
  // An approval the commit will spend is enough to begin.
  const auto* refused = base::As<e2epolicy::RefusedError>(ok.error());
  if (!spend && refused != nullptr && refused->Reason == e2epolicy::ReasonApprovalRequired && Files->Layer->E2EPolicy &&
      Files->Layer->E2EPolicy->CheckCreateApproved(r.Context(), auth::UserFrom(r.Context()), &st, target)) {
    return true;
  }
  if (!fm::WriteLayerRefusal(*Files, w, r, st, target, ok.error())) kit::WriteDriverErr(w, r, "write", ok.error());
  return false;
}

void StagedUpload::Put(http::ResponseWriter& w, http::Request& r) const {
  auto row = authorize(w, r);
  if (!row) return;
  auto m = Service->Put(r.Context(), *row, r.header.Get("Content-Range"), r.content_length, r.Body());
  if (!m) return writeServiceErr(w, r, m.error());
  nlohmann::ordered_json out{{"id", row->ID}};
  manifestFigures(out, *m);
  out["total_size"] = m->TotalSize;
  out["state"] = row->State;
  if (m->TotalSize > 0) out["expires_at"] = stagedTime(base::Now() + Service->TTL());
  kit::WriteJSON(w, 200, out);
}

void StagedUpload::Status(http::ResponseWriter& w, http::Request& r) const {
  auto row = authorize(w, r);
  if (!row) return;
  nlohmann::ordered_json out{{"id", row->ID}};
  auto m = Service->Manifest(row->ID);
  if (m) {
    manifestFigures(out, *m);
  } else {
    out["offset"] = row->ReceivedBytes;
    out["received"] = row->ReceivedBytes;
  }
  out["total_size"] = row->TotalSize;
  int64_t chunk = m ? m->ChunkSize : row->ChunkSize;
  out["chunk_size"] = chunk;
  out["chunkSize"] = chunk;
  out["state"] = row->State;
  out["path"] = row->StorageKey;
  out["expires_at"] = stagedTime(row->UpdatedAt + Service->TTL());
  if (!row->Error.empty()) out["error"] = row->Error;
  if (row->NodeID) {
    out["node_id"] = *row->NodeID;
    out["nodeId"] = *row->NodeID;
  }
  if (row->OpID) {
    out["op_id"] = *row->OpID;
    out["opId"] = *row->OpID;
  }
  if (m) {
    nlohmann::ordered_json parts = nlohmann::ordered_json::array();
    for (const auto& p : m->Parts) parts.push_back({{"n", p.N}, {"size", p.Size}, {"md5", p.MD5}});
    out["parts"] = std::move(parts);
    out["complete"] = m->Complete();
  }
  kit::WriteJSON(w, 200, out);
}

void StagedUpload::Commit(http::ResponseWriter& w, http::Request& r) const {
  auto row = authorize(w, r);
  if (!row) return;
  const base::Context& ctx = r.Context();
  auto m = Service->Committable(ctx, *row);
  if (!m) return writeServiceErr(w, r, m.error());
  if (!Service->IngestReady()) {
    kit::WriteErrorText(w, 503, "ops queue unavailable");
    return;
  }
  auto st = Files->Store->GetStorage(ctx, row->StorageID);
  if (!st) {
    kit::WriteErrorText(w, 404, "storage not found");
    return;
  }
  if (st->ReadOnly) {
    kit::WriteError(w, r, 403, "read_only");
    return;
  }
  auto drv = Files->StorageResolver(st->ID);
  if (!drv) {
    kit::WriteErrorText(w, 500, "no driver: " + drv.error().message());
    return;
  }
  // Judged again as it lands: what the caller may do there now holds.
  if (!judged(w, r, *st, std::string(base::Trim(row->StorageKey, "/")), true)) return;
  if (!kit::UploadExpectHolds(ctx, Files->Store.get(), Files->StorageResolver, st->ID, row->StorageKey,
                         r.QueryValue("expect"))) {
    kit::WritePreconditionFailed(w);
    return;
  }
  // A staged key file is judged whole, as the file manager's upload judges
  // one: it lands past the caller's file system.
  const std::string target(base::Trim(row->StorageKey, "/"));
  if (Files->E2EWrites && callerfs::IsKeyFile(target) &&
      Files->E2EWrites->RefuseKeyFile(w, r, st->ID, target, Service->StagedHead(row->ID, callerfs::kKeyFileHead))) {
    return;
  }
  base::Context cctx = ctx;
  if (r.QueryValue("e2e_convert") == "1" && Files->E2EConversion) {
    cctx = Files->E2EConversion(ctx, st->ID, row->StorageKey, true, Service->StagedHead(row->ID, 8));
  }
  auto done = Service->Commit(cctx, *row, *m);
  if (!done) {
    if (base::Is(done.error(), stagedupload::ErrSnapshotFailed) ||
        base::Is(done.error(), stagedupload::ErrUnavailable)) {
      writeServiceErr(w, r, done.error());
    } else {
      kit::WriteErrorText(w, 500, done.error().message());
    }
    return;
  }
  kit::WriteJSON(w, 202, nlohmann::ordered_json{{"id", row->ID},
                                           {"op_id", done->Op.ID},
                                           {"opId", done->Op.ID},
                                           {"node_id", done->Node.ID},
                                           {"nodeId", done->Node.ID},
                                           {"path", row->StorageKey},
                                           {"transfer_state", stagedupload::kTransferStaged}});
}

void StagedUpload::Abort(http::ResponseWriter& w, http::Request& r) const {
  auto row = authorize(w, r);
  if (!row) return;
  if (auto st = Service->Abort(r.Context(), *row); !st) {
    if (base::Is(st.error(), stagedupload::ErrConflict)) return kit::WriteErrorText(w, 409, st.error().message());
    kit::WriteErrorText(w, 500, st.error().message());
    return;
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

std::shared_ptr<StagedUpload> NewStagedUpload(std::shared_ptr<fm::Manager> files,
                                              std::shared_ptr<stagedupload::Service> service) {
  auto s = std::make_shared<StagedUpload>();
  if (files) s->ACL = files->ACL;
  s->Files = std::move(files);
  s->Service = std::move(service);
  return s;
}

void RegisterStagedUpload(routes::HandlerSet& set, const std::shared_ptr<StagedUpload>& s) {
  using Op = void (StagedUpload::*)(http::ResponseWriter&, http::Request&) const;
  for (auto [action, op] : {std::pair<const char*, Op>{"StagedUpload.Begin", &StagedUpload::Begin},
                            {"StagedUpload.Put", &StagedUpload::Put},
                            {"StagedUpload.Status", &StagedUpload::Status},
                            {"StagedUpload.Commit", &StagedUpload::Commit},
                            {"StagedUpload.Abort", &StagedUpload::Abort}}) {
    set.Set(action, [s, op](http::ResponseWriter& w, http::Request& r) { ((*s).*op)(w, r); });
  }
}

}  // namespace tavmo::handlers::chunkupload
