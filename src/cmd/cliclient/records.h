// What the file calls of the client answer: one entry as a file system
// sees it, search hits, a new share link, free space, and the server's
// queued operations with the transfers made of them. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "cmd/cliclient/remote_path.h"

namespace tavmo::cliclient {

// One entry of a listing as a file system sees it.
struct Stat {
  std::string Name;
  int64_t Size = 0;
  bool IsDir = false;
  base::Time ModTime{};  // the zero time when the server gave none
  std::string Mime;
};

struct SearchHit {
  int64_t ID = 0;
  int64_t StorageID = 0;
  std::string Storage;  // the storage's name, when the server gives it
  std::string Name;
  std::string Path;  // inside the storage
  std::string Type;
  int64_t Size = 0;
  std::string Snippet;
  std::string Matched;
};

struct SearchResult {
  std::vector<SearchHit> Results;
  bool Truncated = false;
  int64_t Total = 0;
  std::string Raw;
};

struct ShareResult {
  std::string URL;
  std::string Token;
  bool HasPin = false;
  std::string PIN;  // the PIN the server chose, shown once
  std::optional<base::Time> ExpiresAt;
  std::string Raw;
};

struct Space {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  bool Known = false;  // whether the server could tell
};

struct OpOutput {
  std::string Path;  // "storage://path"
};

// One queued operation of the server as the client reads it.
struct Op {
  int64_t ID = 0;  // 0 or less: no operation
  std::string Kind;
  std::string Status;
  int64_t Total = 0;
  int64_t Done = 0;
  int64_t Failed = 0;
  std::string Error;
  std::string Message;
  std::vector<OpOutput> Outputs;
  std::string ErrorCode;
  std::string ErrorText;
  // Bytes of the work, when the operation counts them (0: it does not).
  int64_t BytesTotal = 0;
  int64_t BytesDone = 0;
  // What a waiting operation waits for, in words.
  std::string WaitText;

  // "ok", "failed", "partial" and "cancelled" end an operation.
  bool Finished() const;
};

// An operation that ended otherwise than "ok", as the payload of its error.
struct OpError {
  struct Op Op;
  std::string Error() const;
};

// An operation followed as far as a wait went: the last state read and its
// raw answer, and why the wait ended when it was not an "ok" (an OpError
// for a finished one).
struct OpResult {
  std::optional<struct Op> Op;
  std::string Raw;
  base::Status Err;
};

// Where a move or copy puts its source.
struct Transfer {
  bool Into = false;      // the source keeps its name inside Folder
  RemotePath Folder;      // the folder that receives the source
  RemotePath To;          // where the source ends up
  std::optional<struct Op> Op;  // none for a rename in place
  std::string Raw;        // the last answer read
};

inline const base::Sentinel ErrTargetExists{"the target already exists"};
inline const base::Sentinel ErrNoSuchEntry{"no such file or folder"};

// A download that does not match the size the server listed.
struct SizeMismatchError {
  std::string Remote;
  int64_t Want = 0;
  int64_t Got = 0;
  std::string Error() const;
};

inline const base::Sentinel ErrRangeIgnored{"cliclient: the server ignored the requested range"};
// A ranged read at or past the end of the file.
inline const base::Sentinel ErrEOF{"EOF"};

}  // namespace tavmo::cliclient
