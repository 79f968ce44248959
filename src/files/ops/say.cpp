#include "files/ops/say.h"

namespace tavmo::ops {

namespace {

struct batchWords {
  std::string_view kind, queued, done, exists, notFound, forbidden, other;
};

constexpr batchWords kBatchWords[] = {
    {"restore", "server.trash.restore.queued", "server.trash.restore.done", "server.trash.restore.failed.exists",
     "server.trash.restore.failed.not_found", "server.trash.restore.failed.forbidden",
     "server.trash.restore.failed.other"},
    {"purge", "server.trash.purge.queued", "server.trash.purge.done", "", "server.trash.purge.failed.not_found",
     "server.trash.purge.failed.forbidden", "server.trash.purge.failed.other"},
};

const batchWords* wordsOf(std::string_view kind) {
  for (const auto& w : kBatchWords)
    if (w.kind == kind) return &w;
  return nullptr;
}

std::string_view failedKey(const batchWords& w, std::string_view reason) {
  std::string_view key;
  if (reason == "exists") key = w.exists;
  if (reason == "not_found") key = w.notFound;
  if (reason == "forbidden") key = w.forbidden;
  return key.empty() ? w.other : key;
}

}  // namespace

std::string counted(std::string_view lang, std::string_view key, int64_t n, srvtext::Vars vars) {
  vars["count"] = srvtext::Number(lang, n);
  return srvtext::Plural(lang, key, n, vars);
}

std::string SayTrashBatch(std::string_view lang, std::string_view kind, bool queued, int64_t succeeded,
                          int64_t failed, std::string_view reason, std::string_view name) {
  const batchWords* w = wordsOf(kind);
  if (!w) return "";
  std::vector<std::string> clauses;
  if (!(succeeded <= 0 && failed != 0)) clauses.push_back(counted(lang, queued ? w->queued : w->done, succeeded));
  if (failed > 0) clauses.push_back(counted(lang, failedKey(*w, reason), failed, {{"name", std::string(name)}}));
  if (clauses.size() == 1) return clauses.front();
  return srvtext::Text(lang, "server.trash.clauses", {{"first", clauses[0]}, {"second", clauses[1]}});
}

std::string SayTrashEmpty(std::string_view lang, const Op* op) {
  if (!op) return "";
  const int64_t deleted = op->Done - op->Failed;
  const int64_t n = std::max<int64_t>(deleted, 0);
  const std::string& s = op->Status;
  if (s == StatusFailed) {
    if (op->Failed > 0)
      return counted(lang, deleted <= 0 ? "server.trash.empty.none" : "server.trash.empty.partly", op->Failed);
    return counted(lang, "server.trash.empty.stopped", n);
  }
  if (s == StatusPartial) return counted(lang, "server.trash.empty.partly", op->Failed);
  if (s == StatusPending) return srvtext::Text(lang, "server.trash.empty.queued");
  if (s == StatusRunning || s == StatusCancelling)
    return srvtext::Text(lang, "server.trash.empty.running",
                         {{"done", srvtext::Number(lang, op->Done)}, {"total", srvtext::Number(lang, op->Total)}});
  if (s == StatusCancelled) return counted(lang, "server.trash.empty.cancelled", n);
  if (deleted <= 0) return srvtext::Text(lang, "server.trash.empty.done_nothing");
  if (op->BytesDone <= 0) return counted(lang, "server.trash.empty.done_nosize", n);
  return counted(lang, "server.trash.empty.done", n, {{"size", srvtext::Bytes(lang, op->BytesDone)}});
}

std::string SayTrashEmptyPreview(std::string_view lang, int64_t rows, int64_t bytes) {
  if (rows <= 0) return srvtext::Text(lang, "server.trash.empty.confirm_nothing");
  if (bytes <= 0) return counted(lang, "server.trash.empty.confirm_nosize", rows);
  return counted(lang, "server.trash.empty.confirm", rows, {{"size", srvtext::Bytes(lang, bytes)}});
}

std::pair<std::string, std::string> rowReason(std::string_view text) {
  constexpr std::string_view kExists = "something already exists at this path: ";
  if (text.starts_with(kExists)) {
    std::string_view name = text.substr(kExists.size());
    if (auto cut = name.find("; "); cut != std::string_view::npos) name = name.substr(0, cut);
    return {"exists", std::string(name)};
  }
  if (text.find("not in the trash") != std::string_view::npos ||
      text.find("trash entry not found") != std::string_view::npos)
    return {"not_found", ""};
  return {"failed", ""};
}

std::pair<std::string, std::string> rowReasonOf(const Op& op) {
  if (op.ErrorCode.empty()) return rowReason(op.Error);
  if (op.ErrorCode == "name_taken") {
    auto it = op.ErrorParams.find("name");
    return {"exists", it == op.ErrorParams.end() ? "" : it->second};
  }
  if (op.ErrorCode == "not_in_trash") return {"not_found", ""};
  return {"failed", ""};
}

std::string sayRow(std::string_view lang, const Op& op) {
  if (op.Kind == KindTrashEmpty) return SayTrashEmpty(lang, &op);
  if (op.Kind != KindRestore && op.Kind != KindPurge) return "";
  const std::string& s = op.Status;
  if (s == StatusOK) return SayTrashBatch(lang, op.Kind, false, op.Done, 0, "", "");
  if (s == StatusPending || s == StatusRunning || s == StatusCancelling)
    return SayTrashBatch(lang, op.Kind, true, op.Total, 0, "", "");
  if (s == StatusFailed || s == StatusPartial) {
    int64_t failed = op.Failed > 0 ? op.Failed : std::max<int64_t>(op.Total - op.Done, 1);
    auto [reason, name] = rowReasonOf(op);
    return SayTrashBatch(lang, op.Kind, false, op.Done, failed, reason, name);
  }
  return "";
}

}  // namespace tavmo::ops
