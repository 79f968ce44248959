// One queued file operation as the API shows it (a row of pending_ops),
// its kinds and statuses, and the path forms the queue compares.
//
// Op is a plain value; copies are independent. The path functions are pure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/time.h"
#include "access/writegate/writegate.h"
#include "lib/json/value.h"

namespace tavmo::ops {

// Kinds of operation (the kind column).
inline constexpr std::string_view KindCopy = "copy";
inline constexpr std::string_view KindMove = "move";
inline constexpr std::string_view KindDelete = "delete";
inline constexpr std::string_view KindRename = "rename";
inline constexpr std::string_view KindRestore = "restore";
inline constexpr std::string_view KindPurge = "purge";
inline constexpr std::string_view KindPluginAction = "plugin-action";
inline constexpr std::string_view KindUploadCommit = "upload-commit";
inline constexpr std::string_view KindArchiveCreate = "archive-create";
inline constexpr std::string_view KindArchiveExtract = "archive-extract";
inline constexpr std::string_view KindTrashEmpty = "trash-empty";
inline constexpr std::string_view KindThumbRepair = "thumb-repair";

// Statuses (the status column).
inline constexpr std::string_view StatusPending = "pending";
inline constexpr std::string_view StatusRunning = "running";
inline constexpr std::string_view StatusOK = "ok";
inline constexpr std::string_view StatusPartial = "partial";
inline constexpr std::string_view StatusFailed = "failed";
inline constexpr std::string_view StatusCancelled = "cancelled";
inline constexpr std::string_view StatusCancelling = "cancelling";

struct OpOutput {
  std::string Path;
};

struct OpOpen {
  std::string Path;
  std::string Action;
  std::string View;
};

struct Op {
  int64_t ID = 0;
  std::string Kind;
  int64_t StorageID = 0;
  int64_t DestStorageID = 0;
  std::vector<std::string> Sources;
  std::string Dest;
  int64_t Total = 0;
  int64_t Done = 0;
  int64_t BytesTotal = 0;
  int64_t BytesDone = 0;
  int64_t ObjectsTotal = 0;
  int64_t ObjectsDone = 0;
  int64_t Failed = 0;
  int64_t Skipped = 0;
  std::string Status;
  std::string Error;
  std::string ErrorCode;
  std::string ErrorEngine;
  std::map<std::string, std::string> ErrorParams;
  std::string ErrorText;
  base::Time CreatedAt{};
  std::optional<base::Time> StartedAt;
  std::optional<base::Time> FinishedAt;
  std::string Plugin;
  std::string Action;
  std::string Label;
  std::string Message;
  std::vector<OpOutput> Outputs;
  std::optional<OpOpen> Open;
  std::optional<int64_t> ActorID;
  bool Cancellable = false;
  std::string Summary;
  std::string WaitReason;
  std::string WaitText;
  std::optional<base::Time> WaitingSince;

  // Never serialised.
  tavmo::json::Value trash;      // decoded trash-emptying parameters
  tavmo::json::Value thumb;      // decoded thumbnail-repair parameters
  std::string tenant;     // tenant key of those two kinds
  bool resumed = false;   // the claimed row had been started before
  bool putBack = false;   // the runner put the row back to wait
  int64_t cursorIndex = -1;  // the next source to run, when the row holds one
  std::string cursorTarget;  // the target chosen for that source, if any
};

void to_json(nlohmann::ordered_json& j, const Op& op);
void to_json(nlohmann::ordered_json& j, const OpOutput& v);
void to_json(nlohmann::ordered_json& j, const OpOpen& v);

// Whether kind is one that finishes once started (rename, restore, purge).
bool finishesOnceStarted(std::string_view kind);
// The destination storage, or the source storage for rows holding 0.
inline int64_t destStorageOf(const Op& op) { return op.DestStorageID != 0 ? op.DestStorageID : op.StorageID; }
// A destination storage that is set and differs from the source storage.
inline bool isCross(const Op& op) { return op.DestStorageID != 0 && op.DestStorageID != op.StorageID; }

// "/" + p trimmed of "/", cleaned, trimmed again; "." is the root "".
std::string normOpPath(std::string_view p);
// normOpPath of p after everything up to the first "://".
std::string opRel(std::string_view p);
// The target of src under dest: src itself for an empty dest, dest for a
// dest without a trailing "/", else dest's folder joined with src's last
// segment.
std::string joinIntoDir(std::string_view dest, std::string_view src);

// The write-gate targets of a submission: source targets, destination
// targets.
struct TargetLists {
  std::vector<writegate::Target> Sources;
  std::vector<writegate::Target> Dests;
};
TargetLists Targets(std::string_view kind, const std::vector<std::string>& sources, std::string_view dest);

}  // namespace tavmo::ops
