#include "files/ops/op.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace tavmo::ops {

namespace {

void putTime(nlohmann::ordered_json& j, const char* key, const std::optional<base::Time>& t) {
  if (t && !base::IsZero(*t)) j[key] = base::FormatRFC3339Nano(*t);
}
void putText(nlohmann::ordered_json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void putInt(nlohmann::ordered_json& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const OpOutput& v) { j = nlohmann::ordered_json{{"path", v.Path}}; }

void to_json(nlohmann::ordered_json& j, const OpOpen& v) {
  j = nlohmann::ordered_json{{"path", v.Path}};
  putText(j, "action", v.Action);
  putText(j, "view", v.View);
}

void to_json(nlohmann::ordered_json& j, const Op& op) {
  j = nlohmann::ordered_json::object();
  j["id"] = op.ID;
  j["kind"] = op.Kind;
  j["storage_id"] = op.StorageID;
  putInt(j, "dest_storage_id", op.DestStorageID);
  if (op.Sources.empty()) {
    j["sources"] = nullptr;
  } else {
    j["sources"] = op.Sources;
  }
  putText(j, "dest", op.Dest);
  j["total"] = op.Total;
  j["done"] = op.Done;
  putInt(j, "bytes_total", op.BytesTotal);
  putInt(j, "bytes_done", op.BytesDone);
  putInt(j, "objects_total", op.ObjectsTotal);
  putInt(j, "objects_done", op.ObjectsDone);
  j["failed"] = op.Failed;
  putInt(j, "skipped", op.Skipped);
  j["status"] = op.Status;
  putText(j, "error", op.Error);
  putText(j, "error_code", op.ErrorCode);
  putText(j, "error_engine", op.ErrorEngine);
  if (!op.ErrorParams.empty()) j["error_params"] = op.ErrorParams;
  putText(j, "error_text", op.ErrorText);
  j["created_at"] = base::FormatRFC3339Nano(op.CreatedAt);
  putTime(j, "started_at", op.StartedAt);
  putTime(j, "finished_at", op.FinishedAt);
  putText(j, "plugin", op.Plugin);
  putText(j, "action", op.Action);
  putText(j, "label", op.Label);
  putText(j, "message", op.Message);
  if (!op.Outputs.empty()) j["outputs"] = op.Outputs;
  if (op.Open) j["open"] = *op.Open;
  if (op.ActorID && *op.ActorID != 0) j["actor_id"] = *op.ActorID;
  j["cancellable"] = op.Cancellable;
  putText(j, "summary", op.Summary);
  putText(j, "wait_reason", op.WaitReason);
  putText(j, "wait_text", op.WaitText);
  putTime(j, "waiting_since", op.WaitingSince);
}

bool finishesOnceStarted(std::string_view kind) {
  return kind == KindRename || kind == KindRestore || kind == KindPurge;
}

std::string normOpPath(std::string_view p) {
  std::string rooted = "/";
  rooted += base::Trim(p, "/");
  std::string clean = base::CleanPath(rooted);
  std::string out(base::Trim(clean, "/"));
  if (out == ".") out.clear();
  return out;
}

std::string opRel(std::string_view p) {
  size_t at = p.find("://");
  if (at != std::string_view::npos) p.remove_prefix(at + 3);
  return normOpPath(p);
}

std::string joinIntoDir(std::string_view dest, std::string_view src) {
  if (dest.empty()) return std::string(src);
  if (dest.back() != '/') return std::string(dest);
  std::string folder(base::TrimRight(dest, "/"));
  std::string last = base::PathBase(base::TrimRight(src, "/"));
  return base::JoinPath({folder, last});
}

TargetLists Targets(std::string_view kind, const std::vector<std::string>& sources, std::string_view dest) {
  TargetLists out;
  if (kind == KindUploadCommit || kind == KindRestore || kind == KindPurge) return out;
  bool rewritten = kind == KindMove || kind == KindDelete || kind == KindRename;
  for (const auto& s : sources) {
    std::string rel = opRel(s);
    out.Sources.push_back(rewritten ? writegate::Writes(rel) : writegate::Names(rel));
  }
  if (kind == KindCopy || kind == KindMove) {
    for (const auto& s : sources) {
      out.Dests.push_back(writegate::Names(opRel(dest)));
      out.Dests.push_back(writegate::Names(opRel(joinIntoDir(dest, s))));
    }
  } else if (kind == KindRename) {
    for (size_t i = 0; i < sources.size(); i++) out.Dests.push_back(writegate::Writes(opRel(dest)));
  }
  return out;
}

}  // namespace tavmo::ops
